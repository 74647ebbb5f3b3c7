#pragma once
// A UDP socket of the tests bound to a free loopback port, its address filled
// in; receives give up after two seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <vector>

inline int loopbackSocket(sockaddr_in* bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t length = sizeof(*bound);
    getsockname(fd, (sockaddr*)bound, &length);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// The datagrams waiting at the socket, in arrival order, at most `most`:
// the first within `firstMs`, each next within `nextMs` of the one before.
inline std::vector<std::vector<uint8_t>> receiveDatagrams(int fd, size_t most, int firstMs, int nextMs)
{
    std::vector<std::vector<uint8_t>> out;
    pollfd p{fd, POLLIN, 0};
    while (out.size() < most && poll(&p, 1, out.empty() ? firstMs : nextMs) > 0) {
        uint8_t buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            break;
        }
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}
