#include "serial/trace.h"

#include <array>
#include <atomic>
#include <thread>

#include "korva/zunpro.h"

namespace {

// Each port's open dialogue scope. `busy` keeps a scope from ending while a primitive reports to
// it, and keeps a second reporter (a client writing on the port in the middle of a dialogue) out
// of its line buffer: that one is simply not traced.
struct Slot {
    std::atomic<DialogueTrace*> scope{nullptr};
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
};

std::array<Slot, kPortCount> g_slots;

bool TraceOn() {
    return Settings.trace.load(std::memory_order_relaxed) != 0;
}

// Only the owner of a scope waits for the flag, and its holders log one line at most.
void Acquire(Slot& slot) {
    while (slot.busy.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
}

void Release(Slot& slot) {
    slot.busy.clear(std::memory_order_release);
}

// The port whose device `handle` is; kPortCount for none.
unsigned PortOf(ComHandle handle) {
    unsigned index = 0;
    while (index < kPortCount && Ports[index].device.load(std::memory_order_relaxed) != handle)
        ++index;
    return index;
}

bool IsLineEnd(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

// Writes `count` bytes as C string text: \r \n \" \\ and \xNN for the rest of what is not
// printable. `out` holds at least 4 * count + 1 bytes.
void Escape(const uint8_t* bytes, unsigned count, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        if (byte == '\r' || byte == '\n' || byte == '"' || byte == '\\') {
            *out++ = '\\';
            *out++ = byte == '\r' ? 'r' : byte == '\n' ? 'n' : static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            *out++ = static_cast<char>(byte);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 0x0F];
        }
    }
    *out = '\0';
}

template <typename Report>
void ReportTo(ComHandle handle, Report report) {
    if (!TraceOn() || handle == nullptr) return;
    const unsigned index = PortOf(handle);
    if (index == kPortCount) return;
    Slot& slot = g_slots[index];
    if (slot.busy.test_and_set(std::memory_order_acquire)) return;
    if (DialogueTrace* scope = slot.scope.load(std::memory_order_relaxed)) report(*scope);
    Release(slot);
}

}  // namespace

DialogueTrace::DialogueTrace(uint8_t index) : index_(index) {
    if (index >= kPortCount || !TraceOn()) return;
    Slot& slot = g_slots[index];
    Acquire(slot);
    if (slot.scope.load(std::memory_order_relaxed) == nullptr) {
        lastCommandMs_ = platform::ClockMs();
        slot.scope.store(this, std::memory_order_relaxed);
        open_ = true;
    }
    Release(slot);
}

DialogueTrace::~DialogueTrace() {
    if (!open_) return;
    Slot& slot = g_slots[index_];
    Acquire(slot);
    Flush();
    slot.scope.store(nullptr, std::memory_order_relaxed);
    Release(slot);
}

void DialogueTrace::Sent(const uint8_t* data, uint32_t count) {
    Flush();  // what came before this command is logged before it
    const uint64_t now = platform::ClockMs();
    for (uint32_t done = 0; done < count; done += kLineBytes) {
        const uint32_t piece = count - done < kLineBytes ? count - done : kLineBytes;
        Log("->", data + done, piece, now - lastCommandMs_);
    }
    lastCommandMs_ = now;
}

// A line is logged, with the time its first byte came, when its line feed comes, once it holds more
// than line ends (so that the CR LF in front of a verbose result code joins the line before it, the
// echo); the rest when the next command goes out or the dialogue ends.
void DialogueTrace::Received(const uint8_t* data, uint32_t count) {
    const uint64_t now = platform::ClockMs();
    for (uint32_t i = 0; i < count; ++i) {
        if (length_ == kLineBytes) Flush();
        if (length_ == 0) lineMs_ = now;
        line_[length_++] = data[i];
        if (data[i] != '\n') continue;
        for (unsigned j = 0; j < length_; ++j) {
            if (!IsLineEnd(line_[j])) {
                Flush();
                break;
            }
        }
    }
}

void DialogueTrace::Flush() {
    if (length_ == 0) return;
    Log("<-", line_, length_, lineMs_ - lastCommandMs_);
    length_ = 0;
}

void DialogueTrace::Log(const char* direction, const uint8_t* bytes, unsigned count,
                        uint64_t sinceMs) {
    char text[4 * kLineBytes + 1];
    Escape(bytes, count, text);
    // 32 bits of milliseconds: the format every host's C library knows (49 days suffice).
    err(kLog, "KORVA> TRACE COM%u %s \"%s\" +%u ms", index_ + 1u, direction, text,
        static_cast<uint32_t>(sinceMs));
}

void TraceSent(ComHandle handle, const void* data, uint32_t count) {
    ReportTo(handle,
             [&](DialogueTrace& scope) { scope.Sent(static_cast<const uint8_t*>(data), count); });
}

void TraceReceived(ComHandle handle, const void* data, uint32_t count) {
    ReportTo(handle, [&](DialogueTrace& scope) {
        scope.Received(static_cast<const uint8_t*>(data), count);
    });
}
