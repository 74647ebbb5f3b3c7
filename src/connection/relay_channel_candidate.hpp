#pragma once
// The remote attempt of a connect: asks the load balancer for relay nodes and
// connects relay channels to them. This build has no relay client, so the
// attempt ends at once with CommonError::not_implemented and no channels.

#include <client_relay/client_relay.hpp>
#include "connection_options.hpp"

#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto {

namespace context {
class Context;
}

struct StunServerInfo {
    std::string host;
    uint16_t port = 3478;
};

namespace connection {

class RelayChannelCandidate : public std::enable_shared_from_this<RelayChannelCandidate> {
public:
    using Completion = std::function<void(const boost::system::error_code&, std::vector<std::shared_ptr<ClientRelay>>,
                                          std::optional<StunServerInfo>)>;

    RelayChannelCandidate(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger, ConnectionOptions options,
                          context::Context& context, std::function<void()> onWaitingForAttach);

    // Completes once, never inside the call.
    void asyncCreateChannel(Completion completion);
    void stop();

private:
    boost::asio::io_context& io_;
    std::shared_ptr<log::Logger> logger_;
    ConnectionOptions options_;
    context::Context& context_;
    std::function<void()> onWaitingForAttach_;
    util::ObjectTracker tracker_;
    bool stopped_ = false;
};

} // namespace connection
} // namespace velto
