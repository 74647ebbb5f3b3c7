#pragma once
// Sends the datagrams queued on a UDP socket during one turn of its thread
// together: one sendmmsg for the lot, in which each run of equal-size
// datagrams to one peer goes as a single UDP_SEGMENT message that the kernel
// cuts back into those datagrams (velto_udp_batch_plan lays the messages
// out; the sender only carries its plan out). Where the kernel refuses
// segmentation the sender falls back to plain messages in one sendmmsg, and
// where it has no sendmmsg to one sendmsg per datagram; the choice is kept
// for the socket.
// What reaches the wire is the same in every mode: the same datagrams, in
// the same order.

#include <udp_batch/velto_udp_batch_plan.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velto::util {

class UdpBatchSender {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;

    enum class Mode : int { SEGMENTS = 0, MESSAGES = 1, SINGLE = 2 };
    enum class Flush : int { DONE = 0, WOULD_BLOCK = 1 };

    // The system calls the sender makes, replaceable so that a test can make
    // the kernel refuse one way of sending.
    struct SystemCalls {
        int (*sendmmsg)(int fd, mmsghdr* messages, unsigned int count, int flags);
        ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
    };
    static SystemCalls systemCalls();

    UdpBatchSender();
    UdpBatchSender(const UdpBatchSender&) = delete;
    UdpBatchSender& operator=(const UdpBatchSender&) = delete;

    // A sent datagram's handler and its outcome.
    struct Done {
        Handler handler;
        boost::system::error_code result;
    };

    // The bytes stay the caller's and must stay valid until the handler runs.
    void queue(std::span<const uint8_t> bytes, const boost::asio::ip::udp::endpoint& to, Handler handler);
    bool empty() const { return queued_.empty(); }

    // Sends what is queued and then calls each sent datagram's handler with
    // its outcome, in queue order. A handler may queue more; that waits for
    // the next flush. WOULD_BLOCK: the socket's buffer filled up, and the
    // datagrams not yet sent stay queued, first in line, for a flush once the
    // socket is writable.
    Flush flush(int fd);
    // The same, but the handlers are appended to `done`, for the caller to
    // run later, instead of run.
    Flush flush(int fd, std::vector<Done>& done);
    // Calls every queued handler with ec and forgets the datagrams (the
    // socket is gone).
    void fail(const boost::system::error_code& ec);

    Mode mode() const { return mode_; }
    void setSystemCalls(SystemCalls calls) { calls_ = calls; }

private:
    struct Entry {
        const uint8_t* data;
        std::size_t size;
        sockaddr_in6 to;
        socklen_t toLength;
        Handler handler;
    };
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };

    void plan(std::span<Entry> entries, bool segments);
    void buildHeaders(std::span<Entry> entries);
    // Sends messages_ from `next` on; returns the index of the first entry not
    // sent because the socket would block, or entries.size().
    std::size_t sendPlanned(int fd, std::span<Entry> entries, std::vector<boost::system::error_code>& results);
    bool sendSingly(int fd, std::span<Entry> entries, std::size_t first, std::size_t count,
                    std::vector<boost::system::error_code>& results, std::size_t& blockedAt);
    ssize_t sendOne(int fd, const Entry& entry);

    Mode mode_;
    SystemCalls calls_;
    std::vector<Entry> queued_;
    std::vector<Entry> sending_;
    std::vector<boost::system::error_code> results_;
    std::vector<velto_udp_batch_datagram> datagrams_;
    std::vector<velto_udp_batch_message> messages_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> iov_;
    std::vector<Control> control_;
};

} // namespace velto::util
