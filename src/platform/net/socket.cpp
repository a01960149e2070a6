// The socket calls on POSIX and on Winsock. The OS-specific part is a handful of small functions
// at the top; connecting, listening and the waker are written once on top of them.
#include "platform/net/socket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h needs the types of winsock2.h first.
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/deadline.h"
#include "platform/platform.h"

namespace platform::net {
namespace {

// Nanoseconds left until the deadline (0 when it has passed).
uint64_t LeftNs(uint64_t deadline) {
    uint64_t now = MonotonicNs();
    return deadline > now ? deadline - now : 0;
}

#if defined(_WIN32)
// ---------------------------------------------------------------------------------------------
// Winsock

static_assert(std::is_same_v<Socket, SOCKET>);
using NativePoll = WSAPOLLFD;
using AddressLength = int;

// Winsock is started once, by whichever thread first needs a socket, and stays up for the life
// of the process (sockets may be open until its end).
bool Started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

bool SetNonBlocking(Socket socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

bool NotInherited(Socket socket) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0) != 0;
}

Socket NewSocket(int family, int type) {
    if (!Started()) return kNoSocket;
    // Overlapped, as socket() makes them; not inherited by child processes. The flag that says
    // so at creation needs Windows 7 SP1: SetHandleInformation does it on XP too, a moment later
    // (a process the host starts in between would inherit the socket, and keep only a copy).
    Socket socket = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) return kNoSocket;
    if (!NotInherited(socket) || !SetNonBlocking(socket)) {
        closesocket(socket);
        return kNoSocket;
    }
    return socket;
}

void SetOption(Socket socket, int level, int name, int value) {
    setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// An IPv4 address in dotted decimal, exactly as inet_pton takes it: four parts of 0..255, no
// leading zeros, nothing else. (inet_pton needs Vista; inet_addr would also take "10.1" or hex.)
bool DottedQuad(const char* text, in_addr* address) {
    unsigned char bytes[4];
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        unsigned value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
            if (digits > 0 && value == 0) return false;  // leading zero
            value = value * 10 + static_cast<unsigned>(*text - '0');
            if (value > 255) return false;
        }
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (*text != '\0') return false;
    std::memcpy(&address->s_addr, bytes, sizeof bytes);  // network order is the text's order
    return true;
}

// An address literal of the family, without the resolver (which may allocate and wait). IPv6
// goes through WSAStringToAddressA, which XP has; without an IPv6 stack it refuses, and the
// resolver gets the name as any other.
bool AddressLiteral(int family, const char* host, void* address) {
    if (family == AF_INET) return DottedQuad(host, static_cast<in_addr*>(address));
    if (std::strpbrk(host, "[]%") != nullptr) return false;  // only what inet_pton takes
    sockaddr_in6 v6{};
    INT length = sizeof v6;
    if (WSAStringToAddressA(const_cast<char*>(host), AF_INET6, nullptr,
                            reinterpret_cast<sockaddr*>(&v6), &length) != 0)
        return false;
    std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
    return true;
}

// A device server that vanishes without closing (power, cable) is noticed by keep-alive probes
// after ten idle seconds, five seconds apart (Windows fixes their number).
void KeepAlive(Socket socket) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = 10000;
    values.keepaliveinterval = 5000;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}

int SocketError(Socket socket) {
    int error = 0;
    int size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return -1;
    return error;
}

// select's time-out for a deadline: nullptr for none, else `span`, rounded up to whole
// microseconds so that a wait never ends before its deadline (and at most a day).
timeval* SelectTimeout(uint64_t deadline, timeval* span) {
    if (deadline == kNoDeadline) return nullptr;
    uint64_t us = (LeftNs(deadline) + 999) / 1000;
    us = std::min<uint64_t>(us, uint64_t{86400} * 1000000);
    span->tv_sec = static_cast<long>(us / 1000000);
    span->tv_usec = static_cast<long>(us % 1000000);
    return span;
}

// A connect under way (WSAEWOULDBLOCK) has finished by the deadline and succeeded. This waits in
// select rather than WSAPoll: older WSAPoll does not report a refused connection at all.
bool ConnectCompletes(Socket socket, uint64_t deadline, ConnectFailure* failure) {
    *failure = ConnectFailure::kOther;
    for (;;) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval span{};
        timeval* timeout = SelectTimeout(deadline, &span);
        int ready = select(0, nullptr, &writable, &failed, timeout);
        if (ready < 0) return false;
        if (ready > 0) {
            const int error = SocketError(socket);
            if (FD_ISSET(socket, &writable) && error == 0) return true;
            if (error == WSAECONNREFUSED) *failure = ConnectFailure::kRefused;
            if (error == WSAETIMEDOUT) *failure = ConnectFailure::kNoAnswer;
            return false;
        }
        if (deadline == kNoDeadline || LeftNs(deadline) == 0) {
            *failure = ConnectFailure::kNoAnswer;
            return false;
        }
    }
}

bool StartConnect(Socket socket, const sockaddr* address, AddressLength length, uint64_t deadline,
                  ConnectFailure* failure) {
    *failure = ConnectFailure::kOther;
    if (connect(socket, address, length) == 0) return true;
    const int error = WSAGetLastError();
    if (error == WSAECONNREFUSED) *failure = ConnectFailure::kRefused;
    if (error != WSAEWOULDBLOCK) return false;
    return ConnectCompletes(socket, deadline, failure);
}

// The poll table answered by select, since WSAPoll needs Vista. Every socket is watched for
// errors (a failed connect shows there), as poll reports them unasked; a closed connection shows
// as readable, where recv then gets 0.
int NativeWait(NativePoll* fds, std::size_t count, uint64_t deadline) {
    static_assert(kMaxPoll <= FD_SETSIZE);
    for (;;) {
        fd_set readable;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (std::size_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (fds[i].events & POLLIN) FD_SET(fds[i].fd, &readable);
            if (fds[i].events & POLLOUT) FD_SET(fds[i].fd, &writable);
            FD_SET(fds[i].fd, &failed);
        }
        timeval span{};
        timeval* timeout = SelectTimeout(deadline, &span);
        int ready = select(0, &readable, &writable, &failed, timeout);
        if (ready == SOCKET_ERROR) return -1;
        if (ready > 0) {
            int marked = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (FD_ISSET(fds[i].fd, &readable)) fds[i].revents |= POLLIN;
                if (FD_ISSET(fds[i].fd, &writable)) fds[i].revents |= POLLOUT;
                if (FD_ISSET(fds[i].fd, &failed)) fds[i].revents |= POLLERR;
                if (fds[i].revents != 0) ++marked;
            }
            return marked;
        }
        if (deadline != kNoDeadline && LeftNs(deadline) == 0) return 0;
    }
}

Socket NativeAccept(Socket listener) {
    Socket socket = accept(listener, nullptr, nullptr);
    if (socket == INVALID_SOCKET) return kNoSocket;
    if (!NotInherited(socket) || !SetNonBlocking(socket)) {
        closesocket(socket);
        return kNoSocket;
    }
    return socket;
}

std::ptrdiff_t Outcome(int result) {
    if (result >= 0) return result;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

std::ptrdiff_t NativeReceive(Socket socket, void* buffer, std::size_t size) {
    int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    return Outcome(recv(socket, static_cast<char*>(buffer), length, 0));
}

std::ptrdiff_t NativeSend(Socket socket, const void* data, std::size_t size) {
    int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    return Outcome(send(socket, static_cast<const char*>(data), length, 0));
}

std::ptrdiff_t NativeReceivePieces(Socket socket, const Piece* pieces, std::size_t count) {
    static_assert(sizeof(Piece) == sizeof(WSABUF) &&
                  offsetof(Piece, data) == offsetof(WSABUF, buf));
    DWORD got = 0;
    DWORD flags = 0;
    auto* buffers = reinterpret_cast<WSABUF*>(const_cast<Piece*>(pieces));
    const int result =
        WSARecv(socket, buffers, static_cast<DWORD>(count), &got, &flags, nullptr, nullptr);
    return result == 0 ? static_cast<std::ptrdiff_t>(got) : Outcome(SOCKET_ERROR);
}

void NativeShutdown(Socket socket) {
    shutdown(socket, SD_BOTH);
}

void NativeClose(Socket socket) {
    closesocket(socket);
}

#else
// ---------------------------------------------------------------------------------------------
// POSIX

using NativePoll = pollfd;
using AddressLength = socklen_t;

Socket NewSocket(int family, int type) {
    return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void SetOption(Socket socket, int level, int name, int value) {
    setsockopt(socket, level, name, &value, sizeof value);
}

bool AddressLiteral(int family, const char* host, void* address) {
    return inet_pton(family, host, address) == 1;
}

// A device server that vanishes without closing (power, cable) is noticed within about half a
// minute, idle (keep-alive) or with data unacknowledged (user time-out).
void KeepAlive(Socket socket) {
    SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    SetOption(socket, IPPROTO_TCP, TCP_KEEPCNT, 3);
    SetOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, 30000);
}

int NativeWait(NativePoll* fds, std::size_t count, uint64_t deadline) {
    for (;;) {
        timespec span{};
        timespec* timeout = nullptr;
        if (deadline != kNoDeadline) {
            uint64_t left = LeftNs(deadline);
            span.tv_sec = static_cast<time_t>(left / 1000000000u);
            span.tv_nsec = static_cast<long>(left % 1000000000u);
            timeout = &span;
        }
        int ready = ppoll(fds, static_cast<nfds_t>(count), timeout, nullptr);
        if (ready >= 0) return ready;
        if (errno != EINTR) return -1;
    }
}

ConnectFailure FailureOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectFailure::kRefused;
        case ETIMEDOUT:
            return ConnectFailure::kNoAnswer;
        default:
            return ConnectFailure::kOther;
    }
}

bool StartConnect(Socket socket, const sockaddr* address, AddressLength length, uint64_t deadline,
                  ConnectFailure* failure) {
    if (connect(socket, address, length) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) {
        *failure = FailureOf(errno);
        return false;
    }
    if ((Wait(socket, kWritable, deadline) & (kWritable | kBroken)) == 0) {
        *failure = ConnectFailure::kNoAnswer;
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) return true;
    *failure = FailureOf(error);
    return false;
}

Socket NativeAccept(Socket listener) {
    for (;;) {
        Socket socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0 || errno != EINTR) return socket < 0 ? kNoSocket : socket;
    }
}

std::ptrdiff_t Outcome(ssize_t result) {
    if (result >= 0) return result;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
}

std::ptrdiff_t NativeReceive(Socket socket, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = recv(socket, buffer, size, MSG_DONTWAIT);
        if (got >= 0 || errno != EINTR) return Outcome(got);
    }
}

std::ptrdiff_t NativeSend(Socket socket, const void* data, std::size_t size) {
    for (;;) {
        ssize_t sent = send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return Outcome(sent);
    }
}

std::ptrdiff_t NativeReceivePieces(Socket socket, const Piece* pieces, std::size_t count) {
    static_assert(sizeof(Piece) == sizeof(iovec) &&
                  offsetof(Piece, data) == offsetof(iovec, iov_base) &&
                  offsetof(Piece, size) == offsetof(iovec, iov_len));
    msghdr message{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): recvmsg writes where they point
    message.msg_iov = reinterpret_cast<iovec*>(const_cast<Piece*>(pieces));
    message.msg_iovlen = count;
    for (;;) {
        ssize_t got = recvmsg(socket, &message, MSG_DONTWAIT);
        if (got >= 0 || errno != EINTR) return Outcome(got);
    }
}

void NativeShutdown(Socket socket) {
    shutdown(socket, SHUT_RDWR);
}

void NativeClose(Socket socket) {
    close(socket);
}

#endif
// ---------------------------------------------------------------------------------------------

// A non-blocking connect bounded by the deadline; the socket or kNoSocket.
Socket ConnectTo(const sockaddr* address, AddressLength length, uint64_t deadline,
                 ConnectFailure* failure) {
    *failure = ConnectFailure::kOther;
    Socket socket = NewSocket(address->sa_family, SOCK_STREAM);
    if (socket == kNoSocket) return kNoSocket;
    if (!StartConnect(socket, address, length, deadline, failure)) {
        NativeClose(socket);
        return kNoSocket;
    }
    // Modem dialogues are short exchanges: no waiting to fill segments.
    SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    KeepAlive(socket);
    return socket;
}

}  // namespace

uint64_t DeadlineAfterMs(uint64_t ms) {
    if (ms >= kNoDeadline / 1000000u) return kNoDeadline;
    return DeadlineAfterNs(ms * 1000000u);
}

// The resolver may allocate and may wait for DNS beyond the deadline; an address literal never
// reaches it.
Socket Connect(const char* host, uint16_t port, uint64_t deadline, ConnectFailure* failure) {
    ConnectFailure ignored = ConnectFailure::kNone;
    if (failure == nullptr) failure = &ignored;
    *failure = ConnectFailure::kOther;
#if defined(_WIN32)
    if (!Started()) return kNoSocket;
#endif
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (AddressLiteral(AF_INET, host, &v4.sin_addr))
        return ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, deadline, failure);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (AddressLiteral(AF_INET6, host, &v6.sin6_addr))
        return ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, deadline, failure);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) {
        *failure = ConnectFailure::kUnknownHost;
        return kNoSocket;
    }
    Socket socket = kNoSocket;
    for (addrinfo* entry = list; entry != nullptr && socket == kNoSocket; entry = entry->ai_next) {
        if (MonotonicNs() >= deadline) {
            *failure = ConnectFailure::kNoAnswer;
            break;
        }
        socket = ConnectTo(entry->ai_addr, static_cast<AddressLength>(entry->ai_addrlen), deadline,
                           failure);
    }
    freeaddrinfo(list);
    return socket;
}

Socket ListenLoopback(uint16_t port, uint16_t* boundPort) {
    Socket socket = NewSocket(AF_INET, SOCK_STREAM);
    if (socket == kNoSocket) return kNoSocket;
#if !defined(_WIN32)
    // A fixed port can be taken again while old connections linger. (On Windows the option
    // would let another program take the port from us, and lingering needs no leave there.)
    SetOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket, 4) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        NativeClose(socket);
        return kNoSocket;
    }
    *boundPort = ntohs(address.sin_port);
    return socket;
}

Socket Accept(Socket listener) {
    Socket socket = NativeAccept(listener);
    if (socket != kNoSocket) SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    return socket;
}

int Poll(PollEntry* entries, std::size_t count, uint64_t deadline) {
    if (count > kMaxPoll) return -1;
    NativePoll fds[kMaxPoll] = {};
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].socket;
        fds[i].events = static_cast<short>(((entries[i].want & kReadable) ? POLLIN : 0) |
                                           ((entries[i].want & kWritable) ? POLLOUT : 0));
    }
    int ready = NativeWait(fds, count, deadline);
    for (std::size_t i = 0; i < count; ++i) {
        int got = ready > 0 ? fds[i].revents : 0;
        entries[i].ready = ((got & POLLIN) ? kReadable : 0u) | ((got & POLLOUT) ? kWritable : 0u) |
                           ((got & (POLLERR | POLLHUP | POLLNVAL)) ? kBroken : 0u);
    }
    return ready;
}

unsigned Wait(Socket socket, unsigned want, uint64_t deadline) {
    PollEntry entry{socket, want, 0};
    int ready = Poll(&entry, 1, deadline);
    if (ready < 0) return kBroken;
    return entry.ready;
}

std::ptrdiff_t Receive(Socket socket, void* buffer, std::size_t size) {
    return NativeReceive(socket, buffer, size);
}

std::ptrdiff_t Send(Socket socket, const void* data, std::size_t size) {
    return NativeSend(socket, data, size);
}

std::ptrdiff_t ReceivePieces(Socket socket, const Piece* pieces, std::size_t count) {
    return NativeReceivePieces(socket, pieces, count < kMaxPieces ? count : kMaxPieces);
}

void Shutdown(Socket socket) {
    NativeShutdown(socket);
}

void Close(Socket socket) {
    NativeClose(socket);
}

// A UDP socket on the loopback, connected to itself: what is sent to it makes it readable. It
// serves on both systems, where a pipe would not do with Winsock.
Socket OpenWaker() {
    Socket socket = NewSocket(AF_INET, SOCK_DGRAM);
    if (socket == kNoSocket) return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        NativeClose(socket);
        return kNoSocket;
    }
    return socket;
}

void Wake(Socket waker) {
    const char byte = 0;
    NativeSend(waker, &byte, 1);
}

void Drain(Socket waker) {
    char scratch[64];
    while (NativeReceive(waker, scratch, sizeof scratch) > 0) {
    }
}

}  // namespace platform::net
