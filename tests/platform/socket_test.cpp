// The socket calls on a loopback connection, the same on POSIX and on Winsock (where Poll is
// answered by select, which every supported Windows has).
#include "platform/net/socket.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace platform::net;

// A listener and a connection to it: the client's end and the server's end.
class LoopbackPair : public ::testing::Test {
  protected:
    void SetUp() override {
        uint16_t port = 0;
        listener_ = ListenLoopback(0, &port);
        ASSERT_NE(listener_, kNoSocket);
        port_ = port;
        client_ = Connect("127.0.0.1", port, DeadlineAfterMs(60000));
        ASSERT_NE(client_, kNoSocket);
        ASSERT_EQ(Wait(listener_, kReadable, DeadlineAfterMs(60000)), kReadable);
        server_ = Accept(listener_);
        ASSERT_NE(server_, kNoSocket);
    }
    void TearDown() override {
        for (Socket socket : {client_, server_, listener_})
            if (socket != kNoSocket) Close(socket);
    }

    Socket listener_ = kNoSocket;
    Socket client_ = kNoSocket;
    Socket server_ = kNoSocket;
    uint16_t port_ = 0;
};

TEST_F(LoopbackPair, PollReportsWhatEachSocketIsReadyFor) {
    // Nothing sent yet: the server's end is not readable, the client's end is writable.
    PollEntry idle[] = {{server_, kReadable, 0}, {client_, kWritable, 0}};
    ASSERT_EQ(Poll(idle, 2, DeadlineAfterMs(60000)), 1);
    EXPECT_EQ(idle[0].ready, 0u);
    EXPECT_EQ(idle[1].ready, kWritable);

    // Data sent: readable, and Receive takes it.
    ASSERT_EQ(Send(client_, "AT\r", 3), 3);
    PollEntry data[] = {{client_, kReadable, 0}, {server_, kReadable, 0}};
    ASSERT_EQ(Poll(data, 2, DeadlineAfterMs(60000)), 1);
    EXPECT_EQ(data[0].ready, 0u);
    EXPECT_NE(data[1].ready & kReadable, 0u);
    char buffer[8] = {};
    ASSERT_EQ(Receive(server_, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::memcmp(buffer, "AT\r", 3), 0);
    EXPECT_EQ(Receive(server_, buffer, sizeof buffer), kWouldBlock);
}

TEST_F(LoopbackPair, PollEndsAtItsDeadlineWithNothingReady) {
    PollEntry entries[] = {{server_, kReadable, 0}, {client_, kReadable, 0}};
    EXPECT_EQ(Poll(entries, 2, DeadlineAfterMs(0)), 0);
    EXPECT_EQ(Poll(entries, 2, DeadlineAfterMs(30)), 0);
    EXPECT_EQ(entries[0].ready, 0u);
    EXPECT_EQ(entries[1].ready, 0u);
}

TEST_F(LoopbackPair, APeerThatClosesShowsAsTheEndOfTheStream) {
    Close(client_);
    client_ = kNoSocket;
    ASSERT_NE(Wait(server_, kReadable, DeadlineAfterMs(60000)) & (kReadable | kBroken), 0u);
    char buffer[4];
    EXPECT_EQ(Receive(server_, buffer, sizeof buffer), 0);
}

TEST_F(LoopbackPair, AWakerEndsAPollThatIncludesIt) {
    Socket waker = OpenWaker();
    ASSERT_NE(waker, kNoSocket);
    Wake(waker);
    PollEntry entries[] = {{server_, kReadable, 0}, {waker, kReadable, 0}};
    ASSERT_EQ(Poll(entries, 2, DeadlineAfterMs(60000)), 1);
    EXPECT_EQ(entries[1].ready, kReadable);
    Drain(waker);
    EXPECT_EQ(Poll(entries, 2, DeadlineAfterMs(0)), 0);
    Close(waker);
}

TEST(SocketConnect, ARefusedPortGivesNoSocket) {
    uint16_t port = 0;
    Socket listener = ListenLoopback(0, &port);
    ASSERT_NE(listener, kNoSocket);
    Close(listener);  // the port is free again: nobody listens there
    EXPECT_EQ(Connect("127.0.0.1", port, DeadlineAfterMs(60000)), kNoSocket);
}

}  // namespace
