// A port's life and a line's life across threads: the map, and the one place that ends a line
// and gives a port back to the pool. Read this before changing who may touch a port when.
//
// THE PARTIES
//   host       the host's thread: VpiMain (gates, "$RESETAA", "NUL", "COM"), cold start
//   client     client drivers' threads: KORVA_Connect, KORVA_Disconnect and the data calls
//   supervisor the supervision thread: rings, answers, identification, carriers, lost devices
//   worker     the bring-up workers of MODEM_INIT_PARALLEL, on behalf of host or supervisor
//
// A PORT'S STATES (PortEntry flags)
//
//   state        marks                  who acts on it                  how it ends
//   closed       no device              host ("COM" opens), supervisor  opened: idle (after its
//                                       (reopens a lost device)         modem is initialised)
//   idle         device, no RSV/CON/RIN anyone, under the port lock     RSV, RIN or CON taken
//                countdown 0
//   reserved     RSV                    only the thread that set it     RSV cleared by it
//     dialling     RSV (KORVA_Connect)    its client thread             connected, or released
//     hanging up   RSV (KORVA_Disconnect) its client thread             idle
//     initialising RSV ("COM")            host or worker                idle (the lock is held
//                                                                     only to close, open and
//                                                                     reserve)
//   ringing      RIN, countdown n > 0   supervisor, under the lock      answered, or idle
//   identifying  CON, no connection yet supervisor, without the lock    connected, or idle
//   connected    CON, connection ref    its client's data calls (no     lost or hung up
//                                       lock); its ender (below)
//   lost         CON, entry detached    the ender alone, under the      idle
//                                       port lock
//
// A LINE is a connected port together with its connection entry (used + connected, naming the
// port). It ends in exactly one way, by its ender: the supervision (carrier lost, connect time
// limit, a lost device), KORVA_Disconnect, the host's "NUL" or the stop. Ending a line is:
//   1. DetachLine: the entry lets go of the port (connected cleared, port ' '), under the
//      connection mutex. From here on every new data call of the line gets "not connected" (6,
//      or 8 once the driver has stopped), and the entry stays allocated until its client's
//      KORVA_Disconnect frees it.
//   2. CutLine: every data call still inside the line returns at once, with what it has or with
//      6 (8 after the stop); CutLine returns when none is left. No call ever returns a byte of
//      the dialogue that follows, nor of the port's next line.
//   3. ReleasePort: the modem is hung up, the port's RSV/CON cleared, an answering modem reset
//      to auto-answer (ResetPassiveModems) and the connection reference set to none.
// "NUL" closes the device instead of 2 and 3; closing a device ends every call inside it. The
// stop cuts every line at once (its calls return 8), waits for the dials and disconnects under
// way to hang up their own modems, then hangs up the lines still up, before any device is let go.
// An incoming line's entry is its client's once it is handed over through the answer-call gate;
// one that no client ever used and whose gate has been given a newer reference is freed when
// its line ends (NoteHandOver, LineEnded), since nobody could disconnect it any more.
//
// INVARIANTS (tests/interleaving checks them after every round)
//   - a data call returns within its time-out, or at once when its line ends, never with a byte
//     that arrived after its line ended;
//   - every port whose line or dial ended returns to the pool: no RSV, CON or RIN left;
//   - every connection entry is freed by its client's disconnect, or as above;
//   - after the stop every modem is on-hook.
//
// LOCKS, in the order they are taken; a thread holds at most one port lock:
//   port lock        recursive, cross-process, at most 7500 ms. Held for every change of the
//                    port's flags and for the modem dialogues of the supervision and the reset,
//                    never across a client's data call or a dial (RSV keeps others away then).
//   connection mutex at most 7500 ms; held for table changes only, never across a dialogue.
//   device locks     inside the backends; never held across a wait another party must end.
//
// WAITS, and what ends each
//   LockPort, the connection mutex   the holder's release; bounded at 7500 ms
//   a data call's read or write      its time-out, CutLine (line ended), a close or the stop
//   CutLine's wait for the calls     the calls leaving, which the cut makes prompt
//   MMCloseCom's wait for its users  the users leaving: the close fails their calls and ends
//                                    their dialogue pauses (PauseOn)
//   a dialogue's pause (PauseOn)     its time, or the device's close
//   a dialogue's read                its read time-out, or the device's close; a dial's reply
//                                    read also the stop, at the next second
//   a dial's carrier poll            the dial time-out, a final result code, carrier, the stop
//                                    (at the next one-second look) or the device's close
//   the stop's wait for lines        the clients' disconnects; bounded at 10.5 s
//   the stop's wait for RSV          the dials' and disconnects' own hang-ups; bounded at 10 s
#pragma once

#include <cstdint>

#include "serial/serial.h"
#include "state/state.h"

// A client's data call on its line, from the checks to its end. Constructed with the
// connection reference, it makes the checks every data function makes (5, 8, 7, 6) and, when
// they pass, enters the line: the line cannot end without this call noticing.
class LineCall {
  public:
    explicit LineCall(uint32_t reference);
    ~LineCall();
    LineCall(const LineCall&) = delete;
    LineCall& operator=(const LineCall&) = delete;

    // KORVA_STATUS_OK when the call may use handle(); else the status to return.
    int32_t status() const { return status_; }
    ComHandle handle() const { return handle_; }
    // What a failed or cut serial operation reports: 8 once the driver has stopped, 6 when the
    // line has ended under the call, 9 otherwise.
    int32_t Failed() const;
    // True when the line ended under the call.
    bool Ended() const;

  private:
    uint16_t reference_;
    uint8_t port_ = kPortCount;
    bool entered_ = false;  // counted in the port's lineCalls
    int32_t status_;
    // The port's device, held by the count in lineCalls: a close waits for that count too, so
    // a data call pays for one count, not two (see DeviceUse).
    ComHandle handle_ = nullptr;
};

// Step 1: port `index`'s connection entry `reference` lets go of the port, if it still names
// it (a reference gone stale never ends somebody else's line). The caller holds the connection
// mutex, or the port lock when the mutex could not be had.
void DetachLine(uint8_t index, uint16_t reference);
// Step 2: ends the data calls inside port `index`'s line and returns when they have left.
void CutLine(uint8_t index);

// Step 3, and the end of every dial attempt and of every incoming call given up: how the modem
// is brought on-hook before the port goes back.
enum class HangUp {
    kNone,         // nothing was dialled, or the modem is no longer ours to talk to
    kFull,         // escape, "ATH0", DTR drop (HangUpModem)
    kAfterResult,  // the modem gave a final result code: HangUpIdleModem
};
// Gives port `index` back to the pool: the hang-up, `settleMs` of pause, `held` (kRSV and/or
// kCON) cleared, CON before RSV, the answering modem reset and the reference set to none. The
// caller owns the port: it holds the port lock, or the RSV it set.
void ReleasePort(uint8_t index, uint32_t held, HangUp hangUp, uint32_t settleMs = 0);

// For the stop: detaches and cuts every line, so that its calls return "stopped" at once.
void CutAllLines();
