/*
 * Gets relay channels to a device for a connect. start checks the options, fills in a default
 * server URL when none is set and asks the candidate for channels; its answer goes through
 * addRelayChannels, which passes the channels to the owner and ends in finish. Refusals inside
 * start set or keep error_ and post finish to the io_context, so the owner's progress call comes
 * after start has returned, not from within it.
 */
#include "remote_attempt.hpp"

#include "connection_error.hpp"

#include <context/context.hpp>
#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

RemoteAttempt::RemoteAttempt(boost::asio::io_context& io, context::Context& context,
                             std::shared_ptr<log::Logger> logger, AttemptOwner owner,
                             std::function<void()> waitingForAttach)
    : io_(io),
      context_(context),
      logger_(std::move(logger)),
      owner_(std::move(owner)),
      waitingForAttach_(std::move(waitingForAttach)),
      error_(ConnectionError::no_value)
{
}

void RemoteAttempt::start(ConnectionOptions& options)
{
    finished_ = false;
    std::weak_ptr<RemoteAttempt> weak = weak_from_this();
    auto finishLater = [weak]() {
        if (auto self = weak.lock()) {
            self->finish();
        }
    };
    // With remote off the check is skipped and error_ keeps its value, no_value on a first start.
    // Otherwise the check gets error_ by reference to report into.
    if (!options.remote || !checkDeviceIds(options, logger_, error_)) {
        boost::asio::post(io_, finishLater);
        return;
    }
    // One of the two is enough; the attempt is refused only when both are empty.
    if (options.serverKey.empty() && options.serverConnectToken.empty()) {
        VELTO_LOG_INFO(logger_, kModule,
                       "Remote connect not attempted. Server connect token or server key was not provided.");
        error_ = CommonError::invalid_state;
        boost::asio::post(io_, finishLater);
        return;
    }
    if (options.serverUrl.empty()) {
        // The credentials go to this host: a product id must not be able to name another one.
        if (!isHostNameLabel(options.productId)) {
            VELTO_LOG_ERROR(logger_, kModule,
                            "The product id cannot be part of the default server URL; set a server URL");
            error_ = CommonError::invalid_argument;
            boost::asio::post(io_, finishLater);
            return;
        }
        // Must be set before the candidate is built, because the candidate is given these options.
        options.serverUrl = "https://" + options.productId + kDefaultServerDomain;
        VELTO_LOG_TRACE(logger_, kModule, "Empty server URL, using default: {}", options.serverUrl);
    }
    // Stands until addRelayChannels overwrites it with the candidate's result, success included.
    error_ = CommonError::operation_in_progress;
    // The attempt owns the candidate, so a strong pointer kept in this callback would make a cycle
    // and neither would be freed.
    candidate_ = std::make_shared<RelayChannelCandidate>(io_, logger_, options, &context_, [weak]() {
        if (auto self = weak.lock()) {
            self->waitingForAttach_();
        }
    });
    candidate_->asyncCreateChannel([self = shared_from_this()](const boost::system::error_code& ec,
                                                               std::vector<std::shared_ptr<ClientRelay>> channels,
                                                               std::optional<StunServerInfo> stunServer) {
        self->addRelayChannels(ec, std::move(channels), std::move(stunServer));
    });
}

void RemoteAttempt::addRelayChannels(const boost::system::error_code& ec,
                                     std::vector<std::shared_ptr<ClientRelay>> channels,
                                     std::optional<StunServerInfo> stunServer)
{
    error_ = ec;
    if (stunServer) {
        stunServer_ = *stunServer;
    }
    // Null entries are skipped. The rest are kept here too, for closeChannels and stop.
    for (auto& channel : channels) {
        if (!channel) {
            continue;
        }
        relayChannels_.push_back(channel);
        owner_.addChannel(channel);
    }
    finish();
}

void RemoteAttempt::finish()
{
    // Set before progress, so that an owner asking finished() from that call gets true.
    finished_ = true;
    owner_.progress();
}

void RemoteAttempt::closeChannels()
{
    for (auto& relay : relayChannels_) {
        relay->asyncClose([](const boost::system::error_code&) {});
    }
}

void RemoteAttempt::stop()
{
    for (auto& relay : relayChannels_) {
        relay->stop();
    }
    if (candidate_) {
        candidate_->stop();
    }
}

} // namespace velto::connection
