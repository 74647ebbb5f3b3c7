/*
 * Looks for a device on the local network through mDNS and turns the addresses of a matching
 * answer into direct channels for the owner. A start arms the timeout, opens the query and waits
 * for one item after another until one is accepted. The timeout, a match and the early exits meet
 * in one finishing step, which settles the error before it tells the owner. Callbacks hold the
 * attempt weakly, so a pending wait does not keep it alive.
 */
#include "local_attempt.hpp"

#include "connection_error.hpp"

#include <context/context.hpp>
#include <rendezvous/p2p_channel.hpp>
#include <util/common_error.hpp>
#include <util/util.hpp>

#include <boost/asio/post.hpp>

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

LocalAttempt::LocalAttempt(boost::asio::io_context& io, context::Context& context,
                           std::shared_ptr<log::Logger> logger, AttemptOwner owner)
    : io_(io),
      context_(context),
      logger_(std::move(logger)),
      owner_(std::move(owner)),
      timer_(io),
      error_(ConnectionError::no_value)
{
}

void LocalAttempt::start(const ConnectionOptions& options)
{
    options_ = options;
    finished_ = false;
    std::weak_ptr<LocalAttempt> weak = weak_from_this();
    auto finishLater = [weak]() {
        if (auto self = weak.lock()) {
            self->finish();
        }
    };
    // With local connect off the id check is skipped, so on a first start error_ stays no_value.
    // Posting keeps the owner from being called back inside start.
    if (!options_.local || !checkDeviceIds(options_, logger_, error_)) {
        boost::asio::post(io_, finishLater);
        return;
    }
    // Stands for "no answer yet" until a channel sets ok or finish turns it into not_found.
    error_ = CommonError::operation_in_progress;
    timer_.expires_at(util::deadlineAfter(options_.mdnsTimeout));
    timer_.async_wait([finishLater](const boost::system::error_code& ec) {
        // Cancelling the timer in finish or stop completes this wait with operation_aborted, which
        // must not count as a timeout.
        if (ec != boost::asio::error::operation_aborted) {
            finishLater();
        }
    });
    startQuery();
    waitForResult();
}

void LocalAttempt::startQuery()
{
    if (stopped_) {
        return;
    }
    // A scan asks for the whole service type and leaves the choice to handleResult; otherwise the
    // subtype names one device, as in "pr-a-de-b._sub._velto._udp.local." for product pr-a and
    // device de-b.
    std::string service = options_.scanLocalConnect
                              ? std::string("_velto._udp.local.")
                              : options_.productId + "-" + options_.deviceId + "._sub._velto._udp.local.";
    if (auto mdns = context_.getMdnsClient()) {
        query_ = mdns->query(service);
    }
}

void LocalAttempt::waitForResult()
{
    std::weak_ptr<LocalAttempt> weak = weak_from_this();
    // Without a query no item can arrive, so the attempt ends now instead of at the timeout.
    if (!query_) {
        boost::asio::post(io_, [weak]() {
            if (auto self = weak.lock()) {
                self->finish();
            }
        });
        return;
    }
    if (stopped_) {
        return;
    }
    query_->asyncWaitForItem([weak](const boost::system::error_code& ec, const mdns::VeltoMdnsServiceItem& item) {
        auto self = weak.lock();
        // A failed wait ends the loop without finishing; the timer still does that.
        if (ec || !self || self->finished_) {
            return;
        }
        if (self->handleResult(item)) {
            self->finish();
        } else {
            self->waitForResult();
        }
    });
}

bool LocalAttempt::handleResult(const mdns::VeltoMdnsServiceItem& item)
{
    if (item.getAction() != mdns::VeltoMdnsServiceItem::ADDED &&
        item.getAction() != mdns::VeltoMdnsServiceItem::UPDATED) {
        return false;
    }
    auto txt = item.getTxtItems();
    auto value = [&txt](const char* key) {
        auto it = txt.find(key);
        return it == txt.end() ? std::string() : it->second;
    };
    if (value("productid") != options_.productId || value("deviceid") != options_.deviceId) {
        return false;
    }
    auto addresses = item.getAddresses();
    for (const auto& address : addresses) {
        boost::asio::ip::udp::endpoint endpoint(address, item.getPort());
        VELTO_LOG_TRACE(logger_, kModule, "adding candidate: {}:{}", address.to_string(), item.getPort());
        addChannel(context_.getUdpSocket(), endpoint);
        // The Wi-Fi socket, when there is one, gets its own channel to the same endpoint, so two
        // addresses can give four channels.
        if (auto wifi = context_.getAndroidWifiUdpSocket()) {
            addChannel(wifi, endpoint);
        }
        error_ = CommonError::ok;
    }
    // A match without addresses keeps the loop waiting for a later item.
    return !addresses.empty();
}

void LocalAttempt::addChannel(const std::shared_ptr<rendezvous::P2pSocket>& socket,
                              const boost::asio::ip::udp::endpoint& endpoint)
{
    if (!socket) {
        return;
    }
    owner_.addChannel(std::make_shared<rendezvous::P2pChannel>(io_, socket, endpoint));
}

void LocalAttempt::finish()
{
    // Reached from the timer, the first matching answer or at once; only the first counts.
    if (finished_) {
        return;
    }
    finished_ = true;
    timer_.cancel();
    if (query_) {
        query_->stop();
    }
    if (error_ == make_error_code(CommonError::operation_in_progress)) {
        error_ = ConnectionError::not_found;
    }
    owner_.progress();
}

void LocalAttempt::stop()
{
    // Never cleared again, so startQuery opens no query after a stop. Unlike finish, stop does not
    // report progress to the owner.
    stopped_ = true;
    if (query_) {
        query_->stop();
    }
    timer_.cancel();
}

} // namespace velto::connection
