// Blocking loopback sockets for the benchmarks' peers (servers and mail programs on threads
// of their own, so that only the code measured runs in the event loop).
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

inline bool WriteFull(int Fd, const char* Buf, size_t N) {
    while (N > 0) {
        const ssize_t R = ::write(Fd, Buf, N);
        if (R <= 0) return false;
        Buf += R;
        N -= size_t(R);
    }
    return true;
}

inline void NoDelay(int Fd) {
    int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

// A listening socket on a free loopback port (Port set to it).
inline int Listen(int& Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(Fd, 16);
    socklen_t L = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    return Fd;
}

// A connection to the loopback Port without Nagle's delay; -1 when refused.
inline int Connect(int Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(uint16_t(Port));
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        return -1;
    }
    NoDelay(Fd);
    return Fd;
}

} // namespace bench
