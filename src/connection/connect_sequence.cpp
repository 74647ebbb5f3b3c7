/*
 * Runs a connect as three attempts, direct, local and remote, against one timer, and reports the
 * outcome once through the stored completion. Channels the attempts find get an id and go to the
 * link. Each progress call checks whether all three have ended without a channel, which fails the
 * connect before the timer does. The object must be owned by a shared_ptr, and init must run
 * before start, startRendezvous or stop, because it creates the attempts they use.
 */
#include "connect_sequence.hpp"

#include "connection_error.hpp"

#include <util/common_error.hpp>

namespace velto::connection {

namespace {
constexpr const char* kModule = "connection";
}

ConnectSequence::ConnectSequence(boost::asio::io_context& io, context::Context& context,
                                 std::shared_ptr<log::Logger> logger, const util::RandomId& connectionId,
                                 std::shared_ptr<ConnectionDtls> link,
                                 std::shared_ptr<rendezvous::Rendezvous> rendezvous)
    : io_(io),
      context_(context),
      logger_(std::move(logger)),
      connectionId_(connectionId),
      link_(std::move(link)),
      rendezvous_(std::move(rendezvous)),
      timer_(io)
{
}

// The sequence owns the attempts that receive these functions, so a strong pointer here could form
// a cycle.
AttemptOwner ConnectSequence::attemptOwner()
{
    std::weak_ptr<ConnectSequence> weak = weak_from_this();
    return AttemptOwner{[weak](std::shared_ptr<Channel> channel) {
                            if (auto self = weak.lock()) {
                                self->addChannel(std::move(channel));
                            }
                        },
                        [weak]() {
                            if (auto self = weak.lock()) {
                                self->checkProgress();
                            }
                        }};
}

// Kept out of the constructor because weak_from_this is still empty there.
void ConnectSequence::init(Owner owner)
{
    owner_ = std::move(owner);
    std::weak_ptr<ConnectSequence> weak = weak_from_this();
    direct_ = std::make_shared<DirectAttempt>(io_, context_, connectionId_, logger_, attemptOwner(), [weak]() {
        auto self = weak.lock();
        return self && self->owner_.connecting();
    });
    local_ = std::make_shared<LocalAttempt>(io_, context_, logger_, attemptOwner());
    remote_ = std::make_shared<RemoteAttempt>(io_, context_, logger_, attemptOwner(), [weak]() {
        if (auto self = weak.lock()) {
            self->owner_.notify(ConnectionEvent::WAITING_FOR_ATTACH);
        }
    });
    rendezvousAttempt_ =
        std::make_shared<RendezvousAttempt>(logger_, rendezvous_, [weak](std::shared_ptr<Channel> channel) {
            if (auto self = weak.lock()) {
                // Unlike addChannel, this makes the new channel the link's active one. The id is
                // set before the link sees the channel.
                channel->setChannelId(self->nextChannelId());
                self->link_->setActiveChannel(std::move(channel));
            }
        });
}

void ConnectSequence::addChannel(std::shared_ptr<Channel> channel)
{
    channel->setChannelId(nextChannelId());
    link_->addChannel(std::move(channel));
}

void ConnectSequence::start(ConnectionOptions& options, Completion completion)
{
    // The completion and the timer are in place before the attempts start, so an attempt that
    // reports at once finds both.
    completion_ = std::move(completion);
    timer_.expires_at(util::deadlineAfter(options.connectTimeout));
    std::weak_ptr<ConnectSequence> weak = weak_from_this();
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec == boost::asio::error::operation_aborted || !self) {
            return;
        }
        self->onTimeout();
    });
    remote_->start(options);
    local_->start(options);
    direct_->start();
}

void ConnectSequence::complete(const boost::system::error_code& ec, bool notifyClosed)
{
    if (!completion_) {
        return;
    }
    // Emptied before anything is called, so a nested or later complete returns early and the
    // caller hears one result.
    auto completion = std::exchange(completion_, nullptr);
    timer_.cancel();
    if (notifyClosed) {
        owner_.notify(ConnectionEvent::CLOSED);
    }
    completion(ec);
}

void ConnectSequence::checkProgress()
{
    // One running attempt is enough to wait: with direct and local ended and remote still busy,
    // nothing is decided.
    if (!direct_->done() || !local_->finished() || !remote_->finished()) {
        return;
    }
    direct_->settle();
    // If the link has a channel, the connect can still succeed and is left running.
    if (owner_.connecting() && link_->isChannelsEmpty()) {
        // Keeps the object alive, since the completion may drop the last other reference before
        // owner_.stop() is reached.
        auto self = shared_from_this();
        complete(ConnectionError::no_channels, true);
        owner_.stop();
    }
}

void ConnectSequence::onTimeout()
{
    // Completing before owner_.stop() makes timeout the reported result; whatever the stop sets
    // off finds completion_ empty.
    if (completion_) {
        VELTO_LOG_TRACE(logger_, kModule, "General Catch all Connect Timeout occured.");
        complete(CommonError::timeout, true);
    }
    owner_.stop();
}

void ConnectSequence::startRendezvous(int activeChannelType, bool enabled)
{
    rendezvousAttempt_->start(activeChannelType, enabled, remote_->stunServer());
}

// Does not run completion_; a caller still waiting for a result gets it only through complete.
void ConnectSequence::stop()
{
    local_->stop();
    timer_.cancel();
    direct_->stop();
    remote_->stop();
}

} // namespace velto::connection
