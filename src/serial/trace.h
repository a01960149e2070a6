// The trace of the modem dialogue: with "TRACE = Y" or the "$TRACE" gate on, every command the
// driver writes to a modem and every line the modem sends back is logged once, at level 32:
//
//     KORVA> TRACE COM3 -> "ATDT5551234\r" +0 ms
//     KORVA> TRACE COM3 <- "ATDT5551234\r\r\n" +12 ms
//     KORVA> TRACE COM3 <- "BUSY\r\n" +4210 ms
//
// "->" is written, "<-" read (an echo, a result code, or what a purge threw away); the bytes are
// shown with \r, \n, \" , \\ and \xNN escapes; the number is the driver time in milliseconds since
// the last command went out on that port (for a command, since the one before it, which shows the
// dialogue's pauses). Only I/O inside a dialogue is traced: the procedures that talk to a modem
// open a DialogueTrace for their port, and the data of a connected line, which runs outside one,
// never reaches the log.
#pragma once

#include <cstdint>

#include "serial/serial.h"

// Marks the I/O on port `index` as modem dialogue while it lives. Scopes nest (a dial's hang-up
// runs inside the dial's); the outermost one holds the trace's state. Does nothing while the trace
// is off, and allocates nothing either way.
class DialogueTrace {
  public:
    explicit DialogueTrace(uint8_t index);
    ~DialogueTrace();
    DialogueTrace(const DialogueTrace&) = delete;
    DialogueTrace& operator=(const DialogueTrace&) = delete;

    // What the serial primitives report while the scope is open.
    void Sent(const uint8_t* data, uint32_t count);
    void Received(const uint8_t* data, uint32_t count);

  private:
    static constexpr unsigned kLineBytes = 96;  // a longer line is logged in pieces

    void Flush();
    void Log(const char* direction, const uint8_t* bytes, unsigned count, uint64_t sinceMs);

    uint8_t index_;
    bool open_ = false;              // this is the port's outermost scope
    uint8_t line_[kLineBytes] = {};  // a received line not logged yet
    unsigned length_ = 0;
    uint64_t lastCommandMs_ = 0;  // driver time the last command went out
    uint64_t lineMs_ = 0;         // driver time the line's first byte came
};

// Called by the serial primitives for every write and read; cheap while the trace is off.
void TraceSent(ComHandle handle, const void* data, uint32_t count);
void TraceReceived(ComHandle handle, const void* data, uint32_t count);
