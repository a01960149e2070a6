// TCP sockets for the network serial port and for the tools and tests that serve one: the few
// calls they need, the same on POSIX sockets and on Winsock.
//
// Every socket made here is non-blocking: sends and receives never wait, and waiting is done in
// Wait or Poll, bounded by a deadline on MonotonicNs (kNoDeadline: none). No call allocates,
// except that resolving a host name goes through the system's resolver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::net {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kNoSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// A deadline `ms` real milliseconds from now.
uint64_t DeadlineAfterMs(uint64_t ms);

// Why a connection was not made.
enum class ConnectFailure {
    kNone,
    kRefused,      // the host answered that nothing listens on the port
    kNoAnswer,     // nothing came back before the deadline
    kUnknownHost,  // the name did not resolve
    kOther,        // any other error (unreachable network, no socket, ...)
};

// Connects to host:port, trying an address literal (IPv4, or IPv6 without brackets) first and
// then the resolver's addresses in turn; the connection is made before the deadline or not at
// all. The socket has Nagle's delay off and keep-alive on. kNoSocket on failure, with the reason
// in *failure when given (of several addresses, the last one's).
Socket Connect(const char* host, uint16_t port, uint64_t deadline,
               ConnectFailure* failure = nullptr);

// Listens on 127.0.0.1:port (0: a free port the system chooses); *boundPort is the port taken.
Socket ListenLoopback(uint16_t port, uint16_t* boundPort);
// Takes a waiting connection from a listener, with Nagle's delay off; kNoSocket if none waits.
Socket Accept(Socket listener);

// What a wait asks for and what it found.
enum : unsigned {
    kReadable = 1u,  // data, a connection to accept, or the end of the stream
    kWritable = 2u,
    kBroken = 4u,  // error or hang-up; also reported when the wait itself failed
};

struct PollEntry {
    Socket socket;
    unsigned want;   // kReadable and/or kWritable
    unsigned ready;  // set by Poll
};

// Waits until some entry is ready or the deadline passes; up to kMaxPoll entries. Returns the
// number of entries ready (0 at the deadline), -1 when the wait failed.
inline constexpr std::size_t kMaxPoll = 8;
int Poll(PollEntry* entries, std::size_t count, uint64_t deadline);
// One socket: what it is ready for, 0 at the deadline.
unsigned Wait(Socket socket, unsigned want, uint64_t deadline);

// Results of Receive and Send besides a byte count.
inline constexpr std::ptrdiff_t kWouldBlock = -1;  // nothing to take, or no room to send
inline constexpr std::ptrdiff_t kFailed = -2;      // the connection failed

// Takes what has arrived, up to `size` bytes: the count, 0 when the peer has closed, kWouldBlock
// or kFailed.
std::ptrdiff_t Receive(Socket socket, void* buffer, std::size_t size);
// Sends what fits without waiting: the count (never 0 for a non-empty send), kWouldBlock or
// kFailed. A closed peer is an error, never a signal.
std::ptrdiff_t Send(Socket socket, const void* data, std::size_t size);

// A piece of a scattered receive, laid out as the system's own (struct iovec
// on POSIX, WSABUF on Winsock), so that an array of them goes to the system as it is.
#if defined(_WIN32)
struct Piece {
    unsigned long size;
    char* data;
};
#else
struct Piece {
    void* data;
    std::size_t size;
};
#endif
inline Piece MakePiece(const void* data, std::size_t size) {
    Piece piece{};
    piece.data = static_cast<decltype(piece.data)>(const_cast<void*>(data));
    piece.size = static_cast<decltype(piece.size)>(size);
    return piece;
}
// Pieces one call takes at most (the least IOV_MAX of the systems).
inline constexpr std::size_t kMaxPieces = 1024;

// Receive into several pieces in one call: what arrived, in order, filling them one after another.
std::ptrdiff_t ReceivePieces(Socket socket, const Piece* pieces, std::size_t count);

// Ends both directions, which wakes a thread waiting on the socket; the socket stays open.
void Shutdown(Socket socket);
void Close(Socket socket);

// A socket that another thread makes readable with Wake, to end a Poll that includes it.
// Drain takes the wake-ups so that the next Poll waits again.
Socket OpenWaker();
void Wake(Socket waker);
void Drain(Socket waker);

}  // namespace platform::net
