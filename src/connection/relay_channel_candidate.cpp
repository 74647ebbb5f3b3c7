#include "relay_channel_candidate.hpp"

#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

RelayChannelCandidate::RelayChannelCandidate(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
                                             ConnectionOptions options, context::Context& context,
                                             std::function<void()> onWaitingForAttach)
    : io_(io),
      logger_(std::move(logger)),
      options_(std::move(options)),
      context_(context),
      onWaitingForAttach_(std::move(onWaitingForAttach)),
      tracker_(logger_, "velto::connection::RelayChannelCandidate")
{
}

void RelayChannelCandidate::asyncCreateChannel(Completion completion)
{
    VELTO_LOG_TRACE(logger_, kModule, "connecting to {}.{}", options_.productId, options_.deviceId);
    VELTO_LOG_INFO(logger_, kModule, "Remote connect through relays is not available in this build");
    boost::asio::post(io_, [self = shared_from_this(), completion = std::move(completion)]() {
        completion(CommonError::not_implemented, {}, std::nullopt);
    });
}

void RelayChannelCandidate::stop()
{
    stopped_ = true;
}

} // namespace velto::connection
