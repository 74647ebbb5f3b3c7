#pragma once

#include "coap_connection.hpp"
#include "coap_request.hpp"

#include <coap/velto_coap_client.h>
#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velto::coap {

// Owns one client engine and drives it on the I/O context's thread: runs its
// event loop after every change, hands the carrier every datagram the engine
// has ready (up to kSendsAtOnce not yet completed) and keeps one timer for
// the engine's next deadline.
class CoapClientImpl : public std::enable_shared_from_this<CoapClientImpl> {
public:
    // Monotonic milliseconds; the engine sees them truncated to 32 bits.
    using Clock = std::function<uint64_t()>;

    CoapClientImpl(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                   std::shared_ptr<CoapConnection> connection);
    ~CoapClientImpl();
    CoapClientImpl(const CoapClientImpl&) = delete;
    CoapClientImpl& operator=(const CoapClientImpl&) = delete;

    void init();

    std::shared_ptr<CoapRequest> createRequest(int method, const std::string& path);
    void handlePacket(std::span<const uint8_t> packet);
    void setMaxResponseSize(uint64_t bytes);
    void setAckTimeout(uint32_t milliseconds);
    void stop();

    void execute(const std::shared_ptr<CoapRequest>& request, CoapRequest::CompletionHandler handler);
    bool isStopped() const { return stopped_; }
    velto_coap_client* engine() { return engine_.get(); }

    // Replaces the steady clock, so tests can run the client in virtual time.
    void setClock(Clock clock) { clock_ = std::move(clock); }

private:
    void processEvents();
    void runEvents();
    enum class Sent { DATAGRAM, NOTHING, CARRIER_FULL };
    // Writes the next datagram into a free send buffer and hands it to the
    // carrier. NOTHING: none was written (a request that did not fit ended),
    // and the events are to be looked at again.
    Sent sendNext();
    void sendCompleted(size_t buffer);
    void handleWait();
    void handleTimer(const boost::system::error_code& ec);
    void postProcessEvents();
    static void notifyEvent(void* userData);
    uint32_t now() const;

    boost::asio::io_context& io_;
    std::weak_ptr<CoapConnection> connection_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<velto_coap_client> engine_;
    bool stopped_ = false;
    // An explicit flag rather than a far-future "no timer" deadline: a 32-bit
    // sentinel deadline falls into the past once the client idles long enough,
    // and then no earlier deadline would ever be armed.
    bool timerArmed_ = false;
    uint32_t armedDeadline_ = 0;
    // Datagrams with the carrier whose completion has not run, each in a
    // buffer of its own, which the carrier may read until then. All that a
    // turn finds ready goes to the carrier in that turn, so that it can put
    // them on the wire together (one system call and one wake-up of the
    // peer for the lot), up to this many at once.
    static constexpr size_t kSendsAtOnce = 16;
    using SendBuffer = std::array<uint8_t, 1500>;
    std::vector<std::unique_ptr<SendBuffer>> sendBuffers_;  // made as they are first needed
    std::vector<size_t> freeSendBuffers_;
    // Set while an owner call into the engine runs (execute, stop), and
    // while the events are run: the engine's notifications then need no post.
    bool ownerCall_ = false;
    bool inEvents_ = false;
    bool notified_ = false;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
    Clock clock_;
};

} // namespace velto::coap
