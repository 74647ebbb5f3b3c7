#pragma once
// Times DTLS exchanges on the wire, the same way for our sides and for a
// reference: a packet socket on the loopback interface sees every UDP
// datagram to or from one port with the kernel's receive time, without being
// in their path (a relay would add its own hop to every round trip). The
// DTLS records in the datagrams tell where a handshake starts and ends and
// what it did: the cipher suite of the ServerHello, a HelloVerifyRequest
// (cookie), a CertificateRequest from the server and a non-empty Certificate
// from the client (mutual authentication). Needs CAP_NET_RAW. A sender that
// hands the kernel several datagrams as one segmented send (UDP_SEGMENT)
// puts them on loopback as one packet, cut into its datagrams only at the
// receiving socket: the capture reads the segment size the kernel gives
// with the packet and records each datagram of it.

#include "bench_cpus.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace velto_bench {

inline int64_t realtimeNs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct WireDatagram {
    int64_t ns = 0;       // kernel receive time, CLOCK_REALTIME
    bool toPort = false;  // sent to the watched port: from client to server
    uint16_t peerPort = 0;  // the other end's port, which tells the clients of one server apart
    uint16_t length = 0;  // UDP payload bytes
    std::vector<uint8_t> payload;  // whole for the first datagrams of a capture, else the first bytes
};

class WireCapture {
public:
    // Datagrams from number keepWhole on keep only their first 32 bytes.
    WireCapture(uint16_t port, int cpu, size_t keepWhole = 64) : keepWhole_(keepWhole)
    {
        // Raw, with the link header, since only such a socket is given the
        // segmentation header.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0) {
            why_ = std::string("no packet socket: ") + std::strerror(errno);
            return;
        }
        // Behind the link header: ip proto udp, not a fragment, source or
        // destination port = port.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kLinkHeader + 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kLinkHeader + 6),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
            BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, kLinkHeader),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, kLinkHeader),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 2, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_IND, kLinkHeader + 2),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
        int one = 1;
        int buffer = 64 << 20;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0 ||
            setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) != 0 ||
            setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            why_ = std::string("packet socket set-up failed: ") + std::strerror(errno);
            close(fd_);
            fd_ = -1;
            return;
        }
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        }
        port_ = port;
        thread_ = std::thread([this, cpu] {
            pthread_setname_np(pthread_self(), "bench_capture");
            pinThisThread(cpu);
            loop();
        });
    }
    ~WireCapture() { take(); }
    WireCapture(const WireCapture&) = delete;
    WireCapture& operator=(const WireCapture&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // Stops the capture once what was sent has arrived and returns it.
    std::vector<WireDatagram> take()
    {
        if (thread_.joinable()) {
            usleep(20000);
            stop_ = true;
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        return std::move(datagrams_);
    }

private:
    void loop()
    {
        uint8_t packet[65536];
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) {
                continue;
            }
            for (;;) {
                iovec io{packet, sizeof(packet)};
                msghdr message{};
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof(control);
                ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                record(packet, static_cast<size_t>(n), message);
            }
        }
    }
    // A packet as the socket gives it: the kernel's segmentation header,
    // the link header, then the IP packet.
    void record(const uint8_t* packet, size_t n, msghdr& message)
    {
        if (n < sizeof(SegmentationHeader) + kLinkHeader) {
            return;
        }
        SegmentationHeader vnet{};
        std::memcpy(&vnet, packet, sizeof(vnet));
        const uint8_t* ip = packet + sizeof(vnet) + kLinkHeader;
        n -= sizeof(vnet) + kLinkHeader;
        if (n < 28 || (ip[0] >> 4) != 4) {
            return;
        }
        size_t header = static_cast<size_t>(ip[0] & 0x0f) * 4;
        if (n < header + 8) {
            return;
        }
        const uint8_t* udp = ip + header;
        uint16_t source = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
        uint16_t destination = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
        int64_t ns = realtimeNs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof(t));
                ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        }
        const size_t total = n - header - 8;
        const bool segmented = (vnet.gsoType & ~kGsoEcn) == kGsoUdpL4 && vnet.gsoSize > 0;
        const size_t step = segmented ? vnet.gsoSize : total;
        size_t at = 0;
        do {
            const size_t length = std::min(step, total - at);
            WireDatagram d;
            d.toPort = destination == port_;
            d.peerPort = d.toPort ? source : destination;
            d.length = static_cast<uint16_t>(length);
            size_t keep = datagrams_.size() < keepWhole_ ? length : std::min<size_t>(length, 32);
            d.payload.assign(udp + 8 + at, udp + 8 + at + keep);
            d.ns = ns;
            datagrams_.push_back(std::move(d));
            at += length;
        } while (at < total);
    }

    // What PACKET_VNET_HDR puts in front of each packet (the kernel's
    // virtio_net_hdr, whose header does not compile as C++): how the sender
    // had the packet cut.
    struct SegmentationHeader {
        uint8_t flags;
        uint8_t gsoType;
        uint16_t headerLength;
        uint16_t gsoSize;  // each datagram's UDP payload, the last one's at most
        uint16_t checksumStart;
        uint16_t checksumOffset;
    };
    static_assert(sizeof(SegmentationHeader) == 10);
    static constexpr uint8_t kGsoUdpL4 = 5;  // a UDP send cut into datagrams of one size
    static constexpr uint8_t kGsoEcn = 0x80;
    // Loopback's link header, an Ethernet header of zeros.
    static constexpr uint32_t kLinkHeader = 14;

    int fd_ = -1;
    uint16_t port_ = 0;
    size_t keepWhole_;
    std::string why_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<WireDatagram> datagrams_;  // the capture thread's until take
};

// ---- what the DTLS records say --------------------------------------------

enum : uint8_t {
    kDtlsChangeCipherSpec = 20,
    kDtlsAlert = 21,
    kDtlsHandshake = 22,
    kDtlsApplicationData = 23,
};

struct DtlsRecord {
    uint8_t type = 0;
    uint16_t epoch = 0;
    const uint8_t* body = nullptr;
    size_t length = 0;
};

// The DTLS records of a datagram whose records start at offset (ours carry
// a 16-byte connection header first); none for anything else.
inline std::vector<DtlsRecord> dtlsRecords(const WireDatagram& d, size_t offset)
{
    std::vector<DtlsRecord> records;
    const std::vector<uint8_t>& p = d.payload;
    size_t at = offset;
    while (at + 13 <= p.size()) {
        uint8_t type = p[at];
        if (type < kDtlsChangeCipherSpec || type > kDtlsApplicationData || p[at + 1] != 0xFE) {
            break;
        }
        size_t length = static_cast<size_t>((p[at + 11] << 8) | p[at + 12]);
        DtlsRecord r;
        r.type = type;
        r.epoch = static_cast<uint16_t>((p[at + 3] << 8) | p[at + 4]);
        r.body = p.data() + at + 13;
        r.length = std::min(length, p.size() - at - 13);
        records.push_back(r);
        at += 13 + length;
    }
    return records;
}

// The first record type of a datagram, also when only its first bytes were kept.
inline int firstRecordType(const WireDatagram& d, size_t offset)
{
    if (d.payload.size() < offset + 3 || d.payload[offset + 1] != 0xFE) {
        return -1;
    }
    return d.payload[offset];
}

inline std::string cipherSuiteName(uint16_t suite)
{
    switch (suite) {
        case 0xC0AC: return "ECDHE-ECDSA-AES128-CCM";
        case 0xC0AD: return "ECDHE-ECDSA-AES256-CCM";
        case 0xC0AE: return "ECDHE-ECDSA-AES128-CCM8";
        case 0xC0AF: return "ECDHE-ECDSA-AES256-CCM8";
        case 0xC02B: return "ECDHE-ECDSA-AES128-GCM-SHA256";
        case 0xC02C: return "ECDHE-ECDSA-AES256-GCM-SHA384";
        case 0xC023: return "ECDHE-ECDSA-AES128-SHA256";
        case 0xC024: return "ECDHE-ECDSA-AES256-SHA384";
        case 0xCCA9: return "ECDHE-ECDSA-CHACHA20-POLY1305";
        default: {
            char buffer[16];
            std::snprintf(buffer, sizeof(buffer), "0x%04X", suite);
            return buffer;
        }
    }
}

struct HandshakeOnWire {
    bool complete = false;
    double ms = 0;  // first ClientHello to the client's first application data
    int datagrams = 0;
    bool cookie = false;             // HelloVerifyRequest
    bool certificateRequest = false;  // the server asked for the client's certificate
    bool clientCertificate = false;   // and the client sent one
    std::string suite = "?";

    std::string describe() const
    {
        return suite + (certificateRequest && clientCertificate ? ", mutual (client certificate asked for and sent)"
                                                               : ", server authenticated only") +
               (cookie ? ", cookie exchange" : ", no cookie");
    }
};

inline HandshakeOnWire analyseHandshake(const std::vector<WireDatagram>& datagrams, size_t offset)
{
    HandshakeOnWire h;
    int64_t start = -1;
    for (const WireDatagram& d : datagrams) {
        for (const DtlsRecord& r : dtlsRecords(d, offset)) {
            if (r.type == kDtlsHandshake && r.epoch == 0) {
                // Every handshake fragment in the record: type(1) length(3) seq(2) offset(3) fragment length(3).
                size_t at = 0;
                while (at + 12 <= r.length) {
                    uint8_t type = r.body[at];
                    size_t fragment = static_cast<size_t>((r.body[at + 9] << 16) | (r.body[at + 10] << 8) |
                                                          r.body[at + 11]);
                    const uint8_t* body = r.body + at + 12;
                    size_t bodyLength = std::min(fragment, r.length - at - 12);
                    if (type == 1 && d.toPort && start < 0) {
                        start = d.ns;
                    } else if (type == 3 && !d.toPort) {
                        h.cookie = true;
                    } else if (type == 13 && !d.toPort) {
                        h.certificateRequest = true;
                    } else if (type == 11 && d.toPort && bodyLength > 3) {
                        h.clientCertificate = true;
                    } else if (type == 2 && !d.toPort && bodyLength >= 35 &&
                               static_cast<size_t>(35 + body[34] + 2) <= bodyLength) {
                        size_t suiteAt = 35 + body[34];
                        h.suite = cipherSuiteName(static_cast<uint16_t>((body[suiteAt] << 8) | body[suiteAt + 1]));
                    }
                    at += 12 + fragment;
                }
            }
            if (r.type == kDtlsApplicationData && d.toPort && start >= 0 && !h.complete) {
                h.complete = true;
                h.ms = static_cast<double>(d.ns - start) / 1e6;
            }
        }
        if (start >= 0 && !h.complete) {
            h.datagrams++;
        }
    }
    return h;
}

// Request round trips on the wire between two moments: from the first
// application datagram to the server to the last one back, and how many
// datagrams went each way in between.
struct ExchangeOnWire {
    double seconds = 0;
    int64_t firstNs = 0;  // the first data datagram to the server
    int64_t lastNs = 0;   // the last one back
    int toServer = 0;
    int toClient = 0;
};

inline ExchangeOnWire analyseExchange(const std::vector<WireDatagram>& datagrams, size_t offset, int64_t fromNs,
                                      int64_t toNs)
{
    ExchangeOnWire e;
    int64_t first = -1;
    int64_t last = -1;
    for (const WireDatagram& d : datagrams) {
        if (d.ns < fromNs || d.ns > toNs || firstRecordType(d, offset) != kDtlsApplicationData) {
            continue;
        }
        if (d.toPort) {
            e.toServer++;
            if (first < 0) {
                first = d.ns;
            }
        } else if (first >= 0) {
            e.toClient++;
            last = d.ns;
        }
    }
    if (first >= 0 && last > first) {
        e.seconds = static_cast<double>(last - first) / 1e9;
        e.firstNs = first;
        e.lastNs = last;
    }
    return e;
}

}  // namespace velto_bench
