// The connection table: allocation and release of entries under the connection mutex.
#include "korva/zunpro.h"
#include "pool/pool.h"
#include "state/state.h"

namespace {

constexpr uint32_t kIncomingKind = 2;

// Takes the first free entry; its reference, or kNoReference when every entry is used. The
// port is stored before the flags, so an entry never reads connected with another port than its
// own.
uint16_t TakeFreeEntry(int kind, uint8_t port, uint8_t vpi, uint8_t plc) {
    uint32_t direction =
        (static_cast<uint32_t>(kind) & 0xFFu) == kIncomingKind ? kConnIncoming : kConnOutgoing;
    for (uint16_t reference = 0; reference < kConnectionCount; ++reference) {
        ConnectionEntry& entry = Connections[reference];
        if ((entry.flags.load() & kConnUsed) != 0) continue;
        entry.port.store(port);
        entry.vpi = vpi;
        entry.plc = plc;
        entry.handOver.store(kHandOverNone);
        entry.flags.store(kConnUsed | kConnConnected | direction);
        return reference;
    }
    return kNoReference;
}

}  // namespace

int AddConnection(int kind, uint8_t port, uint8_t vpi, uint8_t plc, uint16_t* reference) {
    *reference = kNoReference;
    {
        ConnectionLock lock("AddConnection()");
        if (lock.result() != platform::kWaitObject0)
            err(kLog, "KORVA> AddConnection() sem req failed rc %u", lock.result());
        // Without the mutex two threads could take the same free entry, so nothing is taken:
        // the caller hangs up as it does for a full table. The wait's own message tells why;
        // "all connections used" would be untrue.
        if (!lock.held()) return 1;
        *reference = TakeFreeEntry(kind, port, vpi, plc);
    }
    if (*reference == kNoReference) {
        err(kLog, "KORVA> AddConnection() ERROR all connections used!");
        return 1;
    }
    return 0;
}

void DeleteConnection(uint16_t reference) {
    if (reference >= kConnectionCount) return;  // names no entry
    ConnectionLock lock("DeleteConnection()");
    if (lock.result() != platform::kWaitObject0)
        err(kLog, "KORVA> DeleteConnection() sem req failed rc %u", lock.result());
    // The entry is freed even when the mutex was not obtained: only its owner frees it, and
    // leaving it used would lose it for good. Two plain stores are safe without the mutex: the
    // port goes first and the flags last, so AddConnection can take the entry only after the
    // port was cleared and its own port store cannot be overwritten.
    ConnectionEntry& entry = Connections[reference];
    entry.port.store(kNoPort);
    entry.flags.store(0);
}

Claim ClaimForDisconnect(uint16_t reference) {
    if (reference >= kConnectionCount) return Claim::kNotUsed;
    std::atomic<uint32_t>& flags = Connections[reference].flags;
    uint32_t seen = flags.load();
    do {
        if ((seen & kConnUsed) == 0) return Claim::kNotUsed;
        if ((seen & kConnDisconnecting) != 0) return Claim::kAlreadyClaimed;
    } while (!flags.compare_exchange_weak(seen, seen | kConnDisconnecting));
    return Claim::kClaimed;
}

void DeleteClaimedConnection(uint16_t reference) {
    if (reference >= kConnectionCount) return;
    ConnectionLock lock("DeleteConnection()");
    if (lock.result() != platform::kWaitObject0)
        err(kLog, "KORVA> DeleteConnection() sem req failed rc %u", lock.result());
    // Freed even without the mutex, as by DeleteConnection. The claim keeps the entry from
    // being freed or taken by anyone else, so an entry that no longer carries it is not the one
    // claimed and is left alone. Others may still clear its connected bit meanwhile (the
    // supervision, a parameter change), hence the exchange rather than a plain store.
    ConnectionEntry& entry = Connections[reference];
    uint32_t seen = entry.flags.load();
    if ((seen & kConnDisconnecting) == 0) return;
    entry.port.store(kNoPort);
    while ((seen & kConnDisconnecting) != 0 && !entry.flags.compare_exchange_weak(seen, 0)) {
    }
}

// An incoming connection is handed over by writing its reference into the destination's
// answer-call gate. A reference that is overwritten there before its client read it can never be
// learnt again: once its line has ended too, nobody will ever disconnect it, and the entry would
// be lost to the table for good. So the entry remembers its gate until its client first uses the
// reference, and an entry whose gate has moved on to a newer reference is freed as soon as its
// line has ended. A client that did read the old reference and uses it late gets 7, as for any
// freed entry.
namespace {

// Frees a superseded entry whose line has ended; the connection mutex held, or not to be had.
void FreeIfAbandoned(uint16_t reference) {
    ConnectionEntry& entry = Connections[reference];
    const uint32_t flags = entry.flags.load();
    if ((flags & kConnUsed) == 0 || (flags & (kConnConnected | kConnDisconnecting)) != 0) return;
    uint8_t expected = kHandOverSuperseded;
    // The client's first use clears the mark: whoever changes it first decides.
    if (!entry.handOver.compare_exchange_strong(expected, kHandOverNone)) return;
    if (Diagnose())
        err(kLog, "KORVA> CheckIncomingCalls() cr %u never taken from its gate, freed", reference);
    entry.port.store(kNoPort);
    entry.flags.store(0);
}

}  // namespace

void NoteHandOver(uint16_t reference, uint32_t gate) {
    if (reference >= kConnectionCount) return;
    ConnectionLock lock("AddConnection()");
    for (uint16_t other = 0; other < kConnectionCount; ++other) {
        ConnectionEntry& entry = Connections[other];
        if (other == reference || entry.gate != gate) continue;
        uint8_t expected = kHandOverUntaken;
        if (entry.handOver.compare_exchange_strong(expected, kHandOverSuperseded))
            FreeIfAbandoned(other);
    }
    ConnectionEntry& entry = Connections[reference];
    entry.gate = gate;
    entry.handOver.store(kHandOverUntaken);
}

void LineEnded(uint16_t reference) {
    if (reference < kConnectionCount) FreeIfAbandoned(reference);
}
