// The driver's serial procedures and modem dialogue over the Win32 backend, on a port whose far
// end is the scripted Hayes modem of tests/platform/wine_loopback.py --modem (its answers, its
// control lines and its history are described there). The port's number comes in
// KORVA_TEST_MODEM_COM; without it these tests skip.
//
// A pseudo-terminal has no modem lines: the hang-up's DTR drop cannot reach the far end (the
// driver goes on whatever EscapeCommFunction reports) and there is no DCD to watch, so neither
// is checked here; the DTR and RTS control wine reports is compared only as the driver sets it
// for every port (enabled). Linux's pty driver keeps 8 data bits without parity whatever it is
// given, so data bits and parity come back only for 8N lines. Wine keeps neither fParity nor
// the error character (it reports 0 and 0xFF), so those are not compared either.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/serial_win32.h"
#include "serial/modem.h"
#include "serial/serial.h"
#include "support/driver_test.h"

namespace {

constexpr uint8_t kPortIndex = 4;  // any port entry: the device is lent to it for the hang-up
constexpr uint32_t kEscapeGuardMs = 1500;
constexpr uint32_t kOpenReadTimeoutMs = 1000;  // what ComOpen sets

// Read time-outs in the driver's 10 ms units that last `realMs` real milliseconds under the
// time scale in force (set by main, so asked for when a test runs). The modem answers as soon
// as it has read a command; the bound is only how long a modem that says nothing is waited for.
int32_t UnitsForRealMs(double realMs) {
    return static_cast<int32_t>(realMs / platform::TimeScale() / 10) + 1;
}
int32_t ReplyWait() {
    return UnitsForRealMs(1000);
}
int32_t ControlWait() {
    return UnitsForRealMs(10000);
}

// The real milliseconds the backend gives the device for a time-out of the driver's.
DWORD RealMs(uint32_t driverMs) {
    const uint64_t real = platform::ScaledMs(driverMs);
    return real == 0 ? 1 : static_cast<DWORD>(real);
}

struct Received {
    long long gapUs;  // -1 for the first
    std::string command;
};

class ModemPortTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        const char* number = std::getenv("KORVA_TEST_MODEM_COM");
        if (number == nullptr || *number == '\0')
            GTEST_SKIP() << "KORVA_TEST_MODEM_COM names no port with the scripted modem";
        // Above COM9 the driver's names take the device namespace.
        name_ = std::string("//./COM") + number;
    }
    void TearDown() override {
        Ports[kPortIndex].device = nullptr;
        if (handle_ != nullptr) {
            EXPECT_EQ(ComClose(handle_), 0);
        }
        DriverTest::TearDown();
    }

    // Opens the port as the driver does for a port entry with these line settings.
    void Open(uint32_t baud, uint16_t data, uint16_t stop, uint16_t parity) {
        if (handle_ != nullptr) {
            ASSERT_EQ(ComClose(handle_), 0);
            handle_ = nullptr;
        }
        ASSERT_EQ(ComOpen(name_.c_str(), baud, data, stop, parity, kOptions, &handle_), 0) << name_;
        raw_ = platform::CommHandleOf(handle_);
        ASSERT_NE(raw_, INVALID_HANDLE_VALUE);
    }
    // Open with 9600 8N1 and a modem fresh from a reset.
    void OpenWithFreshModem() {
        Open(9600, 8, platform::kOneStopBit, platform::kNoParity);
        ASSERT_EQ(Exchange("#RESET\r", "#READY\r\n"), "#READY\r\n");
    }

    // Writes `text` and reads until the input ends with `end` (or nothing more comes).
    std::string Exchange(const std::string& text, const std::string& end) {
        EXPECT_EQ(ComWriteAll(text.data(), static_cast<uint32_t>(text.size()), handle_), 0);
        return ReadUntil(end);
    }
    std::string ReadUntil(const std::string& end) {
        ComSetReadTimeout(handle_, ControlWait());
        std::string got;
        char byte = 0;
        while (!got.ends_with(end) && ComRead(handle_, &byte, 1, nullptr) == 0)
            got += byte;
        return got;
    }
    // What the modem received since its reset.
    std::vector<Received> History() {
        std::istringstream lines(Exchange("#HISTORY\r", "#END\r\n"));
        std::vector<Received> history;
        std::string line;
        while (std::getline(lines, line) && line != "#END\r") {
            Received entry;
            std::istringstream fields(line);
            fields >> entry.gapUs >> entry.command;
            history.push_back(entry);
        }
        return history;
    }
    std::vector<std::string> Commands() {
        std::vector<std::string> commands;
        for (const Received& entry : History())
            commands.push_back(entry.command);
        return commands;
    }
    // Waits (real time, bounded) until the input queue holds `count` bytes; the count there.
    uint32_t WaitForQueued(uint32_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint32_t queued = 0;
        while (handle_->ClearError(&queued) && queued < count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return queued;
    }
    uint32_t Queued() {
        uint32_t queued = 0;
        EXPECT_TRUE(handle_->ClearError(&queued));
        return queued;
    }

    static constexpr uint16_t kOptions = 0x0303;  // every port entry's DTR/RTS option word
    std::string name_;
    ComHandle handle_ = nullptr;
    HANDLE raw_ = INVALID_HANDLE_VALUE;
};

// ---------------------------------------------------------------------------------------------
// ComOpen: the settings the system holds for the handle are those the driver meant to set.

class ComOpenWin32Test : public ModemPortTest {};

TEST_F(ComOpenWin32Test, TheSystemHoldsTheLineSettingsAndTimeOutsOfTheDriver) {
    struct Line {
        uint32_t baud;
        uint16_t data;
        uint16_t stop;
        uint16_t parity;
    };
    const Line lines[] = {
        {2400, 8, platform::kOneStopBit, platform::kNoParity},
        {9600, 7, platform::kOneStopBit, platform::kEvenParity},
        {19200, 8, platform::kTwoStopBits, platform::kOddParity},
        {1200, 7, platform::kTwoStopBits, platform::kMarkParity},
        {38400, 8, platform::kOneStopBit, platform::kSpaceParity},
        {57600, 8, platform::kTwoStopBits, platform::kNoParity},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(testing::Message()
                     << line.baud << " baud, " << line.data << " data, stop code " << line.stop
                     << ", parity code " << line.parity);
        Open(line.baud, line.data, line.stop, line.parity);
        platform::Dcb meant;
        ApplyLineSettings(meant, line.baud, line.data, line.stop, line.parity, kOptions);

        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(raw_, &dcb));
        EXPECT_EQ(dcb.BaudRate, line.baud);
        EXPECT_EQ(dcb.StopBits, line.stop);
        // Linux's pty driver keeps 8 data bits and no parity whatever it is given, so only
        // those come back through a pty.
        if (line.data == 8 && line.parity == platform::kNoParity) {
            EXPECT_EQ(dcb.ByteSize, line.data);
            EXPECT_EQ(dcb.Parity, line.parity);
        }
        EXPECT_EQ(dcb.fBinary != 0, meant.fBinary);
        EXPECT_EQ(dcb.fOutxCtsFlow != 0, meant.fOutxCtsFlow);
        EXPECT_EQ(dcb.fOutxDsrFlow != 0, meant.fOutxDsrFlow);
        EXPECT_EQ(dcb.fOutX != 0, meant.fOutX);
        EXPECT_EQ(dcb.fInX != 0, meant.fInX);
        EXPECT_EQ(dcb.fDtrControl, meant.fDtrControl);
        EXPECT_EQ(dcb.fRtsControl, meant.fRtsControl);
        EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
        EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));

        // The device gets the scaled read time-out and nothing else; the driver sees its own.
        COMMTIMEOUTS timeouts{};
        ASSERT_TRUE(GetCommTimeouts(raw_, &timeouts));
        EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, RealMs(kOpenReadTimeoutMs));
        EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
        platform::CommTimeouts driver;
        ASSERT_TRUE(handle_->GetTimeouts(driver));
        EXPECT_EQ(driver.readTotalTimeoutConstant, kOpenReadTimeoutMs);
        // A new read time-out: the previous one comes back in 10 ms units, the device gets the
        // new one scaled.
        EXPECT_EQ(ComSetReadTimeout(handle_, 50), static_cast<int32_t>(kOpenReadTimeoutMs / 10));
        ASSERT_TRUE(GetCommTimeouts(raw_, &timeouts));
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, RealMs(500));
        EXPECT_EQ(ComSetReadTimeout(handle_, 50), 50);
    }
}

// ---------------------------------------------------------------------------------------------
// Reads with a time-out and without, and the purge of the input.

class ComReadWin32Test : public ModemPortTest {
  protected:
    void SetUp() override {
        ModemPortTest::SetUp();
        if (!IsSkipped()) OpenWithFreshModem();
    }
    // The modem echoes what it gets in command mode: `text` comes back (and holds no "AT").
    void Echoed(const char* text) {
        ASSERT_EQ(ComWriteAll(text, static_cast<uint32_t>(std::strlen(text)), handle_), 0);
        ASSERT_EQ(WaitForQueued(static_cast<uint32_t>(std::strlen(text))), std::strlen(text));
    }
    COMMTIMEOUTS RawTimeouts() {
        COMMTIMEOUTS timeouts{};
        EXPECT_TRUE(GetCommTimeouts(raw_, &timeouts));
        return timeouts;
    }
};

TEST_F(ComReadWin32Test, ALimitedReadEndsWithWhatArrivedAndFailsOnNothing) {
    ComSetReadTimeout(handle_, 50);
    EXPECT_EQ(RawTimeouts().ReadTotalTimeoutConstant, RealMs(500));

    Echoed("abc");
    char buffer[16] = {};
    uint32_t received = 99;
    EXPECT_EQ(ComRead(handle_, buffer, sizeof buffer, &received), 0);
    EXPECT_EQ(std::string(buffer, received), "abc");
    EXPECT_EQ(ComRead(handle_, buffer, sizeof buffer, &received), 7);
    EXPECT_EQ(received, 0u);

    Echoed("xy");
    EXPECT_EQ(ComReadAll(buffer, 3, handle_), 1);  // two of three
    Echoed("xyz");
    EXPECT_EQ(ComReadAll(buffer, 3, handle_), 0);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

// Without a limit the device waits in slices of 100 real ms; a read goes on across them until
// every byte asked for has come.
TEST_F(ComReadWin32Test, AnUnlimitedReadWaitsAcrossItsSlicesForEveryByte) {
    ComSetReadTimeout(handle_, 0);
    EXPECT_EQ(RawTimeouts().ReadTotalTimeoutConstant, 100u);
    platform::CommTimeouts driver;
    ASSERT_TRUE(handle_->GetTimeouts(driver));
    EXPECT_EQ(driver.readTotalTimeoutConstant, 0u);

    const char request[] = "#SEND 350 world\r";
    ASSERT_EQ(ComWriteAll(request, sizeof request - 1, handle_), 0);
    Echoed("hello");
    char buffer[10] = {};
    EXPECT_EQ(ComReadAll(buffer, sizeof buffer, handle_), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "helloworld");
}

// The port's close interrupts the device and waits for the reader inside it: the read without
// a limit must end (aborted by the system, or at the end of its slice) and fail.
TEST_F(ComReadWin32Test, ClosingThePortEndsAnUnlimitedReadInsideIt) {
    Ports[kPortIndex].device = handle_;
    std::atomic<int> result{-1};
    std::thread reader([&result] {
        DeviceUse use(kPortIndex);
        ComSetReadTimeout(use.handle(), 0);
        char byte = 0;
        result = ComRead(use.handle(), &byte, 1, nullptr);
    });
    // Closed with the reader inside (or, if it has not come in yet, before it finds a device).
    while (Ports[kPortIndex].deviceUsers.load() == 0 && result.load() == -1)
        std::this_thread::yield();
    EXPECT_EQ(MMCloseCom(kPortIndex), 0);
    handle_ = nullptr;
    reader.join();
    EXPECT_EQ(result.load(), 7);
    EXPECT_EQ(Ports[kPortIndex].device.load(), nullptr);
}

TEST_F(ComReadWin32Test, APurgeDropsWhatCameBeforeItAndKeepsWhatComesAfter) {
    ComSetReadTimeout(handle_, ReplyWait());
    // More than one of the purge's blocks.
    const std::string stale(1500, 'x');
    Echoed(stale.c_str());
    EXPECT_EQ(ComPurgeInput(handle_), 0);
    EXPECT_EQ(Queued(), 0u);
    // The purge's own short time-out does not stay.
    platform::CommTimeouts driver;
    ASSERT_TRUE(handle_->GetTimeouts(driver));
    EXPECT_EQ(driver.readTotalTimeoutConstant, static_cast<uint32_t>(ReplyWait()) * 10);
    EXPECT_EQ(RawTimeouts().ReadTotalTimeoutConstant, RealMs(ReplyWait() * 10));

    ASSERT_EQ(ComWriteAll("fresh", 5, handle_), 0);
    char buffer[5] = {};
    EXPECT_EQ(ComReadAll(buffer, sizeof buffer, handle_), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "fresh");

    // With nothing there a purge returns at once and leaves the time-out alone.
    EXPECT_EQ(ComPurgeInput(handle_), 0);
    ASSERT_TRUE(handle_->GetTimeouts(driver));
    EXPECT_EQ(driver.readTotalTimeoutConstant, static_cast<uint32_t>(ReplyWait()) * 10);
}

// ---------------------------------------------------------------------------------------------
// ModemCommand against the modem: what it answers, and what the driver makes of it.

class ModemCommandWin32Test : public ModemPortTest {
  protected:
    void SetUp() override {
        ModemPortTest::SetUp();
        if (!IsSkipped()) Open(9600, 8, platform::kOneStopBit, platform::kNoParity);
    }
};

TEST_F(ModemCommandWin32Test, Replies) {
    struct Before {
        const char* command;
        const char* answer;  // all the modem sends back for it
    };
    struct Case {
        const char* name;
        std::vector<Before> before;  // brings the modem into the state of the case
        const char* command;
        uint8_t mode;
        int result;
    };
    const Before quiet{"ATQ1\r", "ATQ1\r"};
    const Before connected{"ATDT5551001\r", "ATDT5551001\r\r\nCONNECT 9600\r\n"};
    const Case cases[] = {
        {"OK", {}, "AT\r", 1, kModemAccepted},
        {"ERROR", {}, "ATX9\r", 1, kModemRejected},
        {"echo, no result code", {quiet}, "AT\r", 1, kModemAccepted},
        {"silent modem", {quiet, {"ATE0\r", "ATE0\r"}}, "AT\r", 1, kModemRejected},
        {"not a dial in mode 0", {}, "ATZ\r", 0, kModemRejected},
        {"dial, CONNECT 9600", {}, "ATDT5551001\r", 0, kModemAccepted},
        {"dial, BUSY", {}, "ATDT5551002\r", 0, kModemRejected},
        {"dial, NO CARRIER", {}, "ATDT5559999\r", 0, kModemRejected},
        {"dial, silence", {}, "ATDT5551003\r", 0, kModemRejected},
        {"escape in command mode, echoed", {}, "+++", 0, kModemAccepted},
        {"escape online, answered OK", {connected}, "+++", 0, kModemAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Exchange("#RESET\r", "#READY\r\n"), "#READY\r\n");
        std::vector<std::string> expected;
        for (const Before& before : c.before) {
            ASSERT_EQ(Exchange(before.command, before.answer), before.answer);
            expected.push_back(std::string(before.command, std::strcspn(before.command, "\r")));
        }
        ComSetReadTimeout(handle_, ReplyWait());
        EXPECT_EQ(ModemCommand(c.command, c.mode, handle_), c.result);
        // The modem answers each command in one piece, so nothing can still be on its way: the
        // driver has left the input empty.
        EXPECT_EQ(Queued(), 0u);
        expected.push_back(std::string(c.command, std::strcspn(c.command, "\r")));
        EXPECT_EQ(Commands(), expected);
    }
}

TEST_F(ModemCommandWin32Test, AnEscapedModemTakesCommandsAgain) {
    ASSERT_EQ(Exchange("#RESET\r", "#READY\r\n"), "#READY\r\n");
    ComSetReadTimeout(handle_, ReplyWait());
    ASSERT_EQ(ModemCommand("ATDT5551001\r", 0, handle_), kModemAccepted);
    // Online the modem echoes nothing: an "AT" now is data, and its echo never comes.
    EXPECT_EQ(ModemCommand("AT\r", 1, handle_), kModemRejected);
    ComSetReadTimeout(handle_, ReplyWait());
    EXPECT_EQ(ModemCommand("+++", 0, handle_), kModemAccepted);
    EXPECT_EQ(ModemCommand("AT\r", 1, handle_), kModemAccepted);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"ATDT5551001", "+++", "AT"}));
}

// ---------------------------------------------------------------------------------------------
// HangUpModem: the escape, the guard time, "ATH0", whatever state the modem is in.

class HangUpWin32Test : public ModemPortTest {
  protected:
    void SetUp() override {
        ModemPortTest::SetUp();
        if (IsSkipped()) return;
        OpenWithFreshModem();
        Ports[kPortIndex].device = handle_;
        Settings.modemCommandTimeout = ReplyWait();
    }
};

TEST_F(HangUpWin32Test, TheModemHearsTheEscapeThenATH0AfterTheGuardTime) {
    struct Case {
        const char* name;
        const char* dial;  // a dial that connects before the hang-up, or none
    };
    const Case cases[] = {{"idle modem", nullptr}, {"connected modem", "ATDT5551001\r"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Exchange("#RESET\r", "#READY\r\n"), "#READY\r\n");
        std::vector<std::string> expected;
        if (c.dial != nullptr) {
            ComSetReadTimeout(handle_, ReplyWait());
            ASSERT_EQ(ModemCommand(c.dial, 0, handle_), kModemAccepted);
            expected.push_back(std::string(c.dial, std::strlen(c.dial) - 1));
        }
        Ports[kPortIndex].device = handle_;
        HangUpModem(kPortIndex);
        EXPECT_EQ(Queued(), 0u);

        expected.insert(expected.end(), {"+++", "ATH0"});
        std::vector<Received> history = History();
        std::vector<std::string> commands;
        for (const Received& entry : history)
            commands.push_back(entry.command);
        ASSERT_EQ(commands, expected);
        // The modem answered the escape (echo or "OK") before the driver began its pause, and
        // read "ATH0" after the pause had ended; so the gap is a lower bound of the pause.
        const Received& hangUp = history.back();
        EXPECT_GE(static_cast<uint64_t>(hangUp.gapUs) * 1000, platform::ScaledNs(kEscapeGuardMs))
            << hangUp.gapUs << " us";

        // On hook and in command mode: it echoes and answers again.
        ComSetReadTimeout(handle_, ReplyWait());
        EXPECT_EQ(ModemCommand("AT\r", 1, handle_), kModemAccepted);
    }
}

}  // namespace
