/*
 * Sends to and receives from the mDNS group over a single UDP socket that serves every interface
 * for one address family. Opening it records the interface names, binds, joins the group on each
 * interface and asks for packet information. A multicast send walks the interfaces that have an
 * address of the family, points the socket at one and moves on from the completion callback. A
 * receive waits until the socket is readable and then uses recvmsg, which returns the arrival
 * interface along with the data. Pending callbacks share ownership of the object, but the caller's
 * data and buffers must outlive them.
 */
#include "mdns_socket_linux.hpp"

#include <util/common_error.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace velto::mdns {

namespace {

const char* kModule = "MdnsSocketLinux";
// Room for the ancillary data of one datagram; recvMsg refuses a datagram whose ancillary data did
// not fit.
constexpr size_t CONTROL_BUFFER_SIZE = 1024;

// Any value but 1 gives the IPv4 group, so the family has to be checked before construction, as
// create() does.
boost::asio::ip::udp::endpoint groupEndpoint(int family)
{
    if (family == 1) {
        return {boost::asio::ip::make_address_v6("ff02::fb"), MDNS_PORT};
    }
    return {boost::asio::ip::make_address_v4("224.0.0.251"), MDNS_PORT};
}

} // namespace

std::string MdnsInterface::toString() const
{
    return "Interface index: " + std::to_string(index) + " name: " + name;
}

std::ostream& operator<<(std::ostream& os, const MdnsInterface& interface)
{
    return os << interface.toString();
}

std::shared_ptr<MdnsSocket> MdnsSocket::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                               int family)
{
    return MdnsSocketLinux::create(io, std::move(logger), family);
}

MdnsSocketLinux::MdnsSocketLinux(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, int family)
    : ioContext_(io), socket_(io), logger_(std::move(logger)), family_(family), multicastEndpoint_(groupEndpoint(family))
{
}

std::shared_ptr<MdnsSocket> MdnsSocketLinux::create(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                                    int family)
{
    if (family != 0 && family != 1) {
        return nullptr;
    }
    // The constructor only stores its arguments. If open() fails halfway, the object is dropped
    // here and its destruction closes the descriptor.
    auto socket = std::make_shared<MdnsSocketLinux>(io, std::move(logger), family);
    if (!socket->open()) {
        return nullptr;
    }
    return socket;
}

// getifaddrs gives an entry for each address, not for each interface, so entries are merged by
// index: an interface with one IPv4 and two IPv6 addresses becomes a single item with both flags
// set. One without an IP address is listed too, with both flags false. The result is empty if the
// listing fails.
std::vector<MdnsSocketLinux::AdapterInfo> MdnsSocketLinux::getAdapters()
{
    std::vector<AdapterInfo> adapters;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr) {
            continue;
        }
        uint32_t index = if_nametoindex(ifa->ifa_name);
        // if_nametoindex returns 0 on failure, for instance when the interface has gone since the
        // list was made.
        if (index == 0) {
            continue;
        }
        // Looked up anew for each entry, because push_back may move the elements and leave an
        // older pointer dangling.
        AdapterInfo* info = nullptr;
        for (auto& a : adapters) {
            if (a.index == index) {
                info = &a;
            }
        }
        if (info == nullptr) {
            adapters.push_back(AdapterInfo{ifa->ifa_name, index, false, false});
            info = &adapters.back();
        }
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
            info->ipv4Enabled = true;
        } else if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6) {
            info->ipv6Enabled = true;
        }
    }
    freeifaddrs(list);
    return adapters;
}

// The flags are requirements, not choices: (false, false) gives every interface, (true, false)
// those with an IPv4 address, and (true, true) only those that have both. The set is ordered by
// index, so sends go out in that order.
std::set<MdnsInterface> MdnsSocketLinux::getInterfaces(bool v4, bool v6) const
{
    std::set<MdnsInterface> interfaces;
    for (const auto& a : getAdapters()) {
        if ((v4 && !a.ipv4Enabled) || (v6 && !a.ipv6Enabled)) {
            continue;
        }
        interfaces.insert(MdnsInterface{static_cast<int32_t>(a.index), a.adapterName});
    }
    return interfaces;
}

// Looks only at the names collected in open(), so an interface that appeared later reads as
// "unknown" while its index is still right.
std::string MdnsSocketLinux::getInterfaceName(int32_t index) const
{
    auto it = interfaceNames_.find(index);
    return it == interfaceNames_.end() ? std::string("unknown") : it->second;
}

bool MdnsSocketLinux::open()
{
    for (const auto& interface : getInterfaces(false, false)) {
        interfaceNames_.emplace(interface.index, interface.name);
    }
    return openSocket(family_ == 0 ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6());
}

bool MdnsSocketLinux::openSocket(const boost::asio::ip::udp& protocol)
{
    boost::system::error_code ec;
    socket_.open(protocol, ec);
    if (ec) {
        VELTO_LOG_ERROR(logger_, kModule, "Could not open socket {}", ec.message());
        return false;
    }
    int fd = socket_.native_handle();
    int one = 1;
    // Both options must be set before bind, so that the mDNS port can be shared with other sockets
    // on the host that allow it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        VELTO_LOG_ERROR(logger_, kModule, "Failed to set reuse address option {}", std::strerror(errno));
        return false;
    }
    // IPv4 traffic belongs to the IPv4 socket; without this the IPv6 socket
    // would take the IPv4 group's packets too, as mapped addresses.
    if (family_ == 1 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot set option IPV6_V6ONLY {}", std::strerror(errno));
        return false;
    }
    boost::asio::ip::udp::endpoint any =
        family_ == 0 ? boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), MDNS_PORT)
                     : boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), MDNS_PORT);
    socket_.bind(any, ec);
    if (ec) {
        VELTO_LOG_ERROR(logger_, kModule, "Cannot bind to ep {}", ec.message());
        return false;
    }
    // The result of each join is ignored: an interface that refuses the membership must not keep
    // the others from working. Interfaces without an address of this family are tried as well.
    for (const auto& interface : getInterfaces(false, false)) {
        joinGroup(interface);
    }
    // Without this option the kernel attaches no packet information, and recvMsg could not tell on
    // which interface a datagram arrived. A failure therefore fails the whole open.
    int rc = family_ == 0 ? setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one))
                          : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    if (rc != 0) {
        if (family_ == 0) {
            VELTO_LOG_ERROR(logger_, kModule, "Cannot set option IP_PKTINFO {}", std::strerror(errno));
        } else {
            VELTO_LOG_ERROR(logger_, kModule, "Cannot set option IPV6_PKTINFO {}", std::strerror(errno));
        }
        return false;
    }
    return true;
}

// Membership belongs to the pair of socket and interface, so this runs once for each index. A
// second join on the same interface is refused by the kernel, which shows up here as a trace line
// and false.
bool MdnsSocketLinux::joinGroup(const MdnsInterface& interface)
{
    int fd = socket_.native_handle();
    if (family_ == 0) {
        struct ip_mreqn request;
        std::memset(&request, 0, sizeof(request));
        inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
        request.imr_ifindex = interface.index;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
            VELTO_LOG_TRACE(logger_, kModule, "cannot join group v4 {}", errno);
            return false;
        }
        return true;
    }
    struct ipv6_mreq request;
    std::memset(&request, 0, sizeof(request));
    inet_pton(AF_INET6, "ff02::fb", &request.ipv6mr_multiaddr);
    request.ipv6mr_interface = static_cast<unsigned>(interface.index);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) != 0) {
        VELTO_LOG_TRACE(logger_, kModule, "cannot join group v6 {}", errno);
        return false;
    }
    return true;
}

// The choice is a state of the socket, not of a packet: it holds for every later multicast send
// until it is changed. Callers must check the result, because a send after a failure would leave
// through the interface chosen before.
bool MdnsSocketLinux::setMulticastInterface(const MdnsInterface& interface)
{
    int fd = socket_.native_handle();
    if (family_ == 0) {
        struct ip_mreqn request;
        std::memset(&request, 0, sizeof(request));
        request.imr_ifindex = interface.index;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) != 0) {
            VELTO_LOG_TRACE(logger_, kModule, "unable to set IP_MULTICAST_IF on interface: {}", interface.toString());
            return false;
        }
        return true;
    }
    unsigned index = static_cast<unsigned>(interface.index);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
        VELTO_LOG_TRACE(logger_, kModule, "unable to set IPV6_MULTICAST_IF on interface: {}", interface.toString());
        return false;
    }
    return true;
}

// Cancels the pending operations, whose callbacks then run with an error. The descriptor itself
// stays open until the object is destroyed, which cannot happen before those callbacks have let go
// of it.
void MdnsSocketLinux::close()
{
    boost::system::error_code ec;
    socket_.cancel(ec);
}

void MdnsSocketLinux::setAndroidWifiNetworkHandle(uint64_t)
{
    // There is no network binding on this platform; joining the group once
    // more on the default interface is all that is left to do.
    joinGroup(MdnsInterface{0, ""});
}

void MdnsSocketLinux::asyncSendMulticastAllInterfaces(std::span<const uint8_t> data, SendHandler callback)
{
    // The interfaces are listed afresh for each send, and only those with an address of the
    // socket's family are used.
    asyncSendMulticastAllInterfaces(data, getInterfaces(family_ == 0, family_ == 1), std::move(callback));
}

// Sends to one interface and calls itself with the rest from the completion callback. One at a
// time is needed because the outgoing interface is set on the shared socket. With interfaces 2 and
// 3 the calls see {2, 3}, {3} and {}, and the empty set runs the caller's callback, once for the
// whole walk.
void MdnsSocketLinux::asyncSendMulticastAllInterfaces(std::span<const uint8_t> data,
                                                      std::set<MdnsInterface> interfaces, SendHandler callback)
{
    auto self = shared_from_this();
    if (interfaces.empty()) {
        callback();
        return;
    }
    // Copied, since the erase below destroys the element.
    MdnsInterface first = *interfaces.begin();
    interfaces.erase(interfaces.begin());
    asyncSendMulticastOneInterface(data, first,
                                   [self, data, interfaces = std::move(interfaces), callback = std::move(callback)]() {
                                       self->asyncSendMulticastAllInterfaces(data, interfaces, callback);
                                   });
}

void MdnsSocketLinux::asyncSendMulticastOneInterface(std::span<const uint8_t> data, MdnsInterface interface,
                                                     SendHandler callback)
{
    VELTO_LOG_TRACE(logger_, kModule, "Sending mDNS packet size: {} on interface: {}", data.size(),
                    interface.toString());
    // If the interface cannot be selected, nothing is sent and the callback runs at once, before
    // this method returns. The walk over all interfaces thus passes over it and goes on to the
    // next.
    if (!setMulticastInterface(interface)) {
        callback();
        return;
    }
    auto self = shared_from_this();
    // The outcome is not passed on: the callback means that the attempt has ended and the data is
    // no longer needed, not that the packet was sent.
    socket_.async_send_to(boost::asio::buffer(data.data(), data.size()), multicastEndpoint_,
                          [self, callback = std::move(callback)](const boost::system::error_code&, size_t) {
                              callback();
                          });
}

// The multicast interface plays no part here; routing picks the way to the endpoint. The data must
// stay valid until the callback, as asio keeps only a view of it.
void MdnsSocketLinux::asyncSendUnicast(std::span<const uint8_t> data, const boost::asio::ip::udp::endpoint& endpoint,
                                       SendHandler callback)
{
    VELTO_LOG_TRACE(logger_, kModule, "Sending unicast mDNS packet size: {} to ep: {}:{}", data.size(),
                    endpoint.address().to_string(), endpoint.port());
    auto self = shared_from_this();
    socket_.async_send_to(boost::asio::buffer(data.data(), data.size()), endpoint,
                          [self, callback = std::move(callback)](const boost::system::error_code&, size_t) {
                              callback();
                          });
}

// Asio's own receive calls do not return ancillary data, so this only waits for readability and
// leaves the reading to recvMsg. Each call delivers at most one datagram and one callback; the
// caller starts the next receive. On an error the count is 0.
void MdnsSocketLinux::asyncRecv(std::span<uint8_t> buffer, MdnsInterface& interface,
                                boost::asio::ip::udp::endpoint& sender, RecvHandler callback)
{
    auto self = shared_from_this();
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                       [self, buffer, &interface, &sender, callback = std::move(callback)](
                           const boost::system::error_code& ec) {
                           if (ec) {
                               callback(ec, 0);
                               return;
                           }
                           uint64_t count = 0;
                           if (self->recvMsg(buffer, interface, sender, count)) {
                               callback(boost::system::error_code(), count);
                           } else {
                               callback(make_error_code(CommonError::operation_failed), 0);
                           }
                       });
}

bool MdnsSocketLinux::recvMsg(std::span<uint8_t> buffer, MdnsInterface& interface,
                              boost::asio::ip::udp::endpoint& sender, uint64_t& count)
{
    struct sockaddr_storage from;
    std::memset(&from, 0, sizeof(from));
    // Aligned for cmsghdr, because the CMSG macros read headers straight from this buffer.
    alignas(struct cmsghdr) uint8_t control[CONTROL_BUFFER_SIZE];
    struct iovec iov;
    iov.iov_base = buffer.data();
    iov.iov_len = buffer.size();
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_DONTWAIT keeps the io_context thread from blocking if the datagram is gone despite the
    // wakeup. MSG_TRUNC makes recvmsg return the full length: a datagram of 2000 bytes in a buffer
    // of 1500 gives n = 2000, which the check below refuses.
    ssize_t n = recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        VELTO_LOG_ERROR(logger_, kModule, "recvmsg failed {}", errno);
        return false;
    }
    // A datagram longer than the buffer is never delivered cut short.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > buffer.size()) {
        VELTO_LOG_ERROR(logger_, kModule, "recvmsg failed {}", EMSGSIZE);
        return false;
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        VELTO_LOG_ERROR(logger_, kModule, "too much ancilliary data");
        return false;
    }
    // address_v4 takes an integer in host order and address_v6 takes bytes in network order, so
    // only the IPv4 address is swapped. Both ports are.
    if (from.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(&from);
        sender = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)),
                                                ntohs(in->sin_port));
    } else if (from.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&from);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        sender = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), ntohs(in6->sin6_port));
    }
    // The contents are copied out with memcpy, as CMSG_DATA need not be aligned for the structure.
    // If no packet information is found in either loop, the caller's interface keeps its old
    // value.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            interface = MdnsInterface{info.ipi_ifindex, getInterfaceName(info.ipi_ifindex)};
        }
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            int32_t index = static_cast<int32_t>(info.ipi6_ifindex);
            interface = MdnsInterface{index, getInterfaceName(index)};
        }
    }
    count = static_cast<uint64_t>(n);
    VELTO_LOG_TRACE(logger_, kModule, "Received mDNS packet size: {} on interface: {} from: {}:{}", count,
                    interface.toString(), sender.address().to_string(), sender.port());
    return true;
}

} // namespace velto::mdns
