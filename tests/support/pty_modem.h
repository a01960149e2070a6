// A Hayes modem with modem lines on the master end of a pseudo-terminal, for the tests that run
// the tty backend end to end: the program runs with the ptylines preload (tools/ptylines), so the
// driver's end (the slave) has DCD, DSR, CTS and RI, which this modem raises and drops, and
// DTR and RTS, which the test reads through PtyLine.
//
// Its dialogue: every byte is echoed; a line "AT...D..." answers CONNECT (raising DCD first when
// the dial is to bring a carrier), "AT...H..." drops DCD and answers OK, any other "AT" line
// answers OK. Nothing else (no registers, no data mode): the tests script the rest.
//
// The tests of this kind belong to suites named "PtyLines*", which ctest runs with the preload
// (tests/CMakeLists.txt); without it they are skipped, or fail when KORVA_PTYLINES_REQUIRED is
// set, as it is under ctest.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ptylines.h"
#include "support/pty_pair.h"

// Skips the test without the preload, or fails it when the run asks for the preload.
#define KORVA_REQUIRE_PTYLINES()                                                           \
    do {                                                                                   \
        if (!ptylines_preloaded()) {                                                       \
            if (std::getenv("KORVA_PTYLINES_REQUIRED") != nullptr)                         \
                FAIL() << "the ptylines preload is missing: LD_PRELOAD must name "         \
                          "libkorva_ptylines_preload.so";                                  \
            GTEST_SKIP() << "pseudo-terminals without modem lines: run with "              \
                            "LD_PRELOAD=libkorva_ptylines_preload.so (ctest does)";        \
        }                                                                                  \
        ASSERT_EQ(ptylines_attach(), 0) << "the ptylines table: " << std::strerror(errno); \
    } while (0)

// A pseudo-terminal whose slot in the lines table is this test's, all lines low.
class PtyLine {
  public:
    PtyLine() {
        number_ = ptylines_number(pty_.SlavePath().c_str());
        EXPECT_GE(number_, 0) << pty_.SlavePath();
        EXPECT_EQ(ptylines_reset(number_), 0);
    }
    PtyPair& Pty() { return pty_; }
    int Number() const { return number_; }
    void Raise(unsigned lines) { ASSERT_EQ(ptylines_raise(number_, lines), 0); }
    void Drop(unsigned lines) { ASSERT_EQ(ptylines_drop(number_, lines), 0); }
    unsigned Lines() const { return ptylines_lines(number_); }
    bool Up(unsigned line) const { return (Lines() & line) != 0; }
    unsigned Drops(unsigned line) const { return ptylines_drops(number_, line); }
    unsigned Changes(unsigned line) const { return ptylines_changes(number_, line); }
    // Waits for `line` to fall once more than `seen` times; the bound only turns a hang into a
    // failure.
    bool WaitDrop(unsigned line, unsigned seen) const {
        return ptylines_wait_drop(number_, line, seen, kPtySafetyMs) == 0;
    }

  private:
    PtyPair pty_;
    int number_ = -1;
};

class PtyModem {
  public:
    enum class Dial { kCarrier, kNoCarrier };

    explicit PtyModem(PtyLine& line) : line_(line) {
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyModem() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        close(stop_);
    }
    PtyModem(const PtyModem&) = delete;
    PtyModem& operator=(const PtyModem&) = delete;

    void SetDial(Dial dial) {
        std::lock_guard<std::mutex> guard(mutex_);
        dial_ = dial;
    }
    // A call comes in: RI up and "RING" said.
    void Ring() {
        line_.Raise(PTYLINES_RI);
        Say("\r\nRING\r\n");
    }
    std::vector<std::string> Commands() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return commands_;
    }

  private:
    void Say(const std::string& text) {
        std::lock_guard<std::mutex> guard(writing_);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(line_.Pty().Master(), text.data() + done, text.size() - done);
            if (n <= 0) return;  // the driver's end is gone
            done += static_cast<std::size_t>(n);
        }
    }

    // Whether the command line has the basic command `letter` ("&D2" is not D).
    static bool Has(const std::string& line, std::size_t at, char letter) {
        for (std::size_t i = at + 2; i < line.size(); ++i)
            if (line[i] == letter && line[i - 1] != '&') return true;
        return false;
    }

    void Answer(const std::string& command) {
        std::string upper;
        for (char c : command)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        Dial dial;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            commands_.push_back(command);
            dial = dial_;
        }
        // What comes before "AT" (an escape's "+++") is no part of the command.
        const std::size_t at = upper.find("AT");
        if (at == std::string::npos) return;
        if (Has(upper, at, 'D')) {
            if (dial == Dial::kCarrier) line_.Raise(PTYLINES_DCD);
            Say("\r\nCONNECT 2400\r\n");
        } else {
            if (Has(upper, at, 'H')) line_.Drop(PTYLINES_DCD);
            Say("\r\nOK\r\n");
        }
    }

    void Run() {
        std::string command;
        for (;;) {
            pollfd waits[2] = {{line_.Pty().Master(), POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) return;
            char bytes[256];
            ssize_t n = read(line_.Pty().Master(), bytes, sizeof bytes);
            if (n <= 0) {
                // The slave is closed (EIO) until the driver opens it again: wait for the stop
                // or for the next open, without spinning.
                pollfd stop{stop_, POLLIN, 0};
                if (poll(&stop, 1, 1) > 0) return;
                continue;
            }
            Say(std::string(bytes, static_cast<std::size_t>(n)));  // echo
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == '\r') {
                    Answer(command);
                    command.clear();
                } else if (bytes[i] != '\n') {
                    command += bytes[i];
                }
            }
        }
    }

    PtyLine& line_;
    int stop_ = -1;
    mutable std::mutex mutex_;
    std::mutex writing_;
    Dial dial_ = Dial::kCarrier;
    std::vector<std::string> commands_;
    std::thread thread_;
};
