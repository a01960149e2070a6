// A port's device is never closed under a call inside it: the parameter change "NUL" and the stop
// end a client's read that waits without a time-out, and the descriptor or connection that the
// read used can never be reused under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/lifecycle.h"
#include "korva/korva.h"
#include "korva/vpi.h"
#include "korva/zunpro.h"
#include "platform/posix/serial_posix.h"
#include "rfc2217_server.h"
#include "serial/serial.h"
#include "support/driver_test.h"
#include "support/eventually.h"
#include "support/forwarding_device.h"
#include "support/modem_port.h"
#include "support/pty_pair.h"
#include "support/supervision_fixture.h"
#include "supervision/supervision.h"

namespace {

constexpr uint8_t kPort = 2;  // COM3
constexpr uint16_t kLine = 0;

// The port's line as a connected outgoing call, without dialling (the backends under test have
// no carrier to dial with).
void ConnectLine(uint8_t index) {
    PortEntry& port = Ports[index];
    port.flags.fetch_or(kOPN | kCON);
    port.connectionRef = kLine;
    Connections[kLine].flags = kConnUsed | kConnOutgoing | kConnConnected;
    Connections[kLine].port = index;
}

// A client thread waiting in KORVA_Receive without a time-out.
class WaitingReader {
  public:
    WaitingReader() {
        EXPECT_EQ(KORVA_Timeout(kLine, 0), KORVA_STATUS_OK);
        thread_ = std::thread([this] {
            status_ = KORVA_Receive(kLine, buffer_, sizeof buffer_ - 1, &received_);
            done_ = true;
        });
    }
    ~WaitingReader() {
        if (thread_.joinable()) thread_.join();
    }
    WaitingReader(const WaitingReader&) = delete;
    WaitingReader& operator=(const WaitingReader&) = delete;

    bool Done() const { return done_.load(); }
    // Ends the call: a reader that is still waiting gets its bytes from `unblock`.
    void Finish(const std::function<void()>& unblock) {
        if (!done_) unblock();
        thread_.join();
    }
    int32_t Status() const { return status_; }
    std::string Bytes() const { return std::string(buffer_, static_cast<size_t>(received_)); }

  private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    int32_t status_ = -1;
    int32_t received_ = 0;
    char buffer_[64] = {};
};

// Waits until the reader holds the port's device (it is then inside its read, or about to be).
bool InsideTheDevice(uint8_t index) {
    return Eventually([index] {
        return Ports[index].deviceUsers.load() + Ports[index].lineCalls.load() > 0;
    });
}

int32_t ChangeParams(const char* parameter) {
    KorvaRequest request{};
    request.function = KORVA_FN_CHANGE_PARAMS;
    request.block = const_cast<char*>(parameter);
    return ChangeVpiParams(&request);
}

// Stands in front of the port's device and notes when a read has come back out of it, which is
// before the reader's use of the port ends (the client call itself returns a little later).
class WatchedDevice final : public ForwardingDevice {
  public:
    using ForwardingDevice::ForwardingDevice;
    bool Read(void* buffer, uint32_t count, uint32_t* received) override {
        const bool result = inner()->Read(buffer, count, received);
        readReturned = true;
        return result;
    }

    std::atomic<bool> readReturned{false};
};

enum class Backend { kTty, kNetwork };

const auto kBothBackends = ::testing::Values(Backend::kTty, Backend::kNetwork);

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::kTty ? "Tty" : "Rfc2217";
}

// COM3 on a pseudo-terminal whose master end plays the modem: directly (a tty), or behind the
// RFC 2217 server (a network serial port).
class NulUnderAReadTest : public DriverTest, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(InitTables(), 0);
        if (GetParam() == Backend::kTty) {
            dirs_.Link(3, pty_.SlavePath());
        } else {
            serverDevice_ = platform::OpenTtyDevice(pty_.SlavePath().c_str());
            ASSERT_NE(serverDevice_, nullptr);
            server_ = std::make_unique<modemsim::Rfc2217Server>(serverDevice_);
            ASSERT_TRUE(server_->Start());
            dirs_.WriteEntry(3, "rfc2217://127.0.0.1:" + std::to_string(server_->Port()) + "\n");
        }
        DefineModemPort(kPort, Direction::kOut);
        platform::SerialDevice* device = MMOpenCom(Ports[kPort]);
        ASSERT_NE(device, nullptr);
        watched_ = std::make_unique<WatchedDevice>(device);
        Ports[kPort].device = watched_.get();
        ConnectLine(kPort);
        Settings.ready = 1;
    }
    void TearDown() override {
        if (Ports[kPort].device.load() != nullptr) MMCloseCom(kPort);
        if (server_) server_->Stop();
        if (serverDevice_ != nullptr) serverDevice_->Close();
        DriverTest::TearDown();
    }

    PtyPair pty_;
    SerialDirs dirs_;
    platform::SerialDevice* serverDevice_ = nullptr;
    std::unique_ptr<modemsim::Rfc2217Server> server_;
    std::unique_ptr<WatchedDevice> watched_;
};

TEST_P(NulUnderAReadTest, EndsTheReadBeforeThePortIsClosedAndTheNextComReopensIt) {
    WaitingReader reader;
    ASSERT_TRUE(InsideTheDevice(kPort));

    EXPECT_EQ(ChangeParams("NUL"), 0);
    // The read came out of the device inside the parameter change, before the device closed.
    EXPECT_TRUE(watched_->readReturned);
    // The file opened next takes the lowest free descriptor: the tty's, once it is closed.
    const std::string planted = dirs_.MapDir() + "/planted";
    std::ofstream(planted) << "planted\n";
    const int file = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);

    reader.Finish([&] { pty_.Send("unblock"); });
    // Its line ended with the close: "not connected", as for any call after the end.
    EXPECT_EQ(reader.Status(), KORVA_STATUS_NOT_CONNECTED);
    EXPECT_EQ(reader.Bytes(), "");
    close(file);

    // The port opens again, and what the modem sends now reaches the new device, not an old
    // read. (The server takes one client at a time: the old one must have gone.)
    if (server_) {
        ASSERT_TRUE(Eventually([&] { return !server_->HasClient(); }));
    }
    EXPECT_EQ(ChangeParams("COM"), 0);
    DeviceUse use(kPort);
    ASSERT_NE(use.handle(), nullptr);
    ComPurgeInput(use.handle());
    ComSetReadTimeout(use.handle(), 100);
    pty_.Send("fresh");
    char reply[16] = {};
    uint32_t got = 0;
    ASSERT_EQ(ComRead(use.handle(), reply, 5, &got), 0);
    EXPECT_EQ(std::string(reply, got), "fresh");
}

INSTANTIATE_TEST_SUITE_P(Backends, NulUnderAReadTest, kBothBackends, BackendName);

// The line ends under a client's read that waits without a time-out, by its own client's
// disconnect from another thread or by the supervision finding the carrier gone (a pty has no
// carrier). The read returns at once with "not connected" and nothing of the hang-up dialogue
// that follows: the ender neither waits for it nor shares the modem's replies with it.
using LineEndUnderAReadTest = NulUnderAReadTest;

TEST_P(LineEndUnderAReadTest, EndsTheReadBeforeTheModemHearsTheHangUp) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool entryFreed;
    };
    const Case cases[] = {
        {"disconnect", [] { EXPECT_EQ(KORVA_Disconnect(kLine), KORVA_STATUS_OK); }, true},
        {"carrier lost", [] { CheckConnections(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectLine(kPort);
        WaitingReader reader;
        ASSERT_TRUE(InsideTheDevice(kPort));
        std::atomic<bool> ended{false};
        std::thread ender([&] {
            c.end();
            ended = true;
        });
        const bool readerDone = Eventually([&] { return reader.Done(); });
        EXPECT_TRUE(readerDone) << "the read still waits while its line is being ended";
        // The ender's hang-up waits for replies the pty never gives; it ends by its time-outs.
        EXPECT_TRUE(Eventually([&] { return ended.load(); }));
        reader.Finish([&] { pty_.Send(std::string(63, 'x')); });
        ender.join();
        EXPECT_EQ(reader.Status(), KORVA_STATUS_NOT_CONNECTED);
        EXPECT_EQ(reader.Bytes(), "");
        EXPECT_EQ(Ports[kPort].flags & (kCON | kRSV), 0u);
        EXPECT_EQ(Connections[kLine].flags.load() & kConnConnected, 0u);
        EXPECT_EQ((Connections[kLine].flags.load() & kConnUsed) == 0, c.entryFreed);
        // The modem heard the hang-up: the escape, "ATH0".
        const std::string heard = pty_.Drain();
        EXPECT_NE(heard.find("+++"), std::string::npos) << heard;
        EXPECT_NE(heard.find("ATH0"), std::string::npos) << heard;
        Connections[kLine].flags = 0;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LineEndUnderAReadTest, kBothBackends, BackendName);

// The stop with a line up, on both backends: the waiting read returns "stopped" and the modem
// hears the hang-up ("ATH0") before the device is let go; for a network port that is before its
// connection closes, since the device server may keep the line up otherwise.
using StopOnABackendTest = NulUnderAReadTest;

TEST_P(StopOnABackendTest, HangsTheLineUpBeforeTheDeviceGoes) {
    // No cycle runs: a pty has no carrier, and the supervision would end the line as lost.
    ZunHostSetStepMode(1);
    uint8_t client = 0;
    ASSERT_EQ(ZunMkClient("KORVA_CLIENT", 1, 0, &client), 0);
    HostClientId = client;
    ASSERT_EQ(StartTasks(), 0);
    WaitingReader reader;
    ASSERT_TRUE(InsideTheDevice(kPort));
    pty_.Drain();

    ZunHostRequestStop();
    EXPECT_TRUE(Eventually([] { return StopFlag.load() == 1; }));
    EXPECT_TRUE(platform::WaitThreadsEnded(60000));
    reader.Finish([&] { pty_.Send(std::string(63, 'x')); });
    EXPECT_EQ(reader.Status(), KORVA_STATUS_STOPPED);
    std::string heard;
    EXPECT_TRUE(Eventually(
        [&] {
            heard += pty_.Drain();
            return heard.find("ATH0") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << heard;
    EXPECT_EQ(Ports[kPort].flags.load() & kCON, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StopOnABackendTest, kBothBackends, BackendName);

// A NULL buffer with a non-zero count is refused as a failed call (9) before any backend sees
// it: the receive leaves the waiting input for the next read, the send puts nothing on the line.
using NullBufferTest = NulUnderAReadTest;

TEST_P(NullBufferTest, IsRefusedWithoutTouchingTheLine) {
    EXPECT_EQ(KORVA_Timeout(kLine, 100), KORVA_STATUS_OK);
    pty_.Send("waiting");
    ASSERT_TRUE(Eventually([this] {
        uint32_t queued = 0;
        return watched_->ClearError(&queued) && queued >= 7;
    }));
    int32_t received = -1;
    EXPECT_EQ(KORVA_Receive(kLine, nullptr, 7, &received), KORVA_STATUS_IO_FAILED);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(KORVA_Send(kLine, nullptr, 4), KORVA_STATUS_IO_FAILED);
    // Nothing asked for, nothing touched: a NULL buffer with a count of 0 is not a fault.
    EXPECT_EQ(KORVA_Send(kLine, nullptr, 0), KORVA_STATUS_OK);

    char buffer[8] = {};
    ASSERT_EQ(KORVA_Receive(kLine, buffer, 7, &received), KORVA_STATUS_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "waiting");
    ASSERT_EQ(KORVA_Send(kLine, "sent", 4), KORVA_STATUS_OK);
    EXPECT_EQ(pty_.Receive(4), "sent");
}

INSTANTIATE_TEST_SUITE_P(Backends, NullBufferTest, kBothBackends, BackendName);

// The stop: a client that still waits on its line after the host's stop request is woken and
// gets a failure, rather than waiting for the life of the process.
class StopUnderAReadTest : public SupervisionTest {};

TEST_F(StopUnderAReadTest, EndsAReadWithoutTimeOut) {
    AddPort(3, Direction::kOut);
    Ports[kPort].device = MMOpenCom(Ports[kPort]);
    ASSERT_NE(Ports[kPort].device.load(), nullptr);
    StartSupervision();
    ConnectLine(kPort);

    WaitingReader reader;
    ASSERT_TRUE(InsideTheDevice(kPort));
    StopSupervision();

    EXPECT_TRUE(WaitUntil([&] { return reader.Done(); }));
    reader.Finish([] {});
    EXPECT_EQ(reader.Status(), KORVA_STATUS_STOPPED);
    EXPECT_EQ(KORVA_Receive(kLine, nullptr, 0, nullptr), KORVA_STATUS_STOPPED);
}

}  // namespace
