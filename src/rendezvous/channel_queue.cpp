/*
 * Pairs pushed channels with waiting handlers in arrival order. push() and asyncPop() post their
 * work to the strand and then call deliver(), which hands over at most one channel. The queue must
 * be owned by a shared_ptr, as the posted work keeps it alive.
 */
#include "channel_queue.hpp"

#include <util/common_error.hpp>

#include <boost/asio/post.hpp>

namespace velto::rendezvous {

ChannelQueue::ChannelQueue(boost::asio::io_context& io) : io_(io), strand_(boost::asio::make_strand(io)) {}

void ChannelQueue::push(std::shared_ptr<Channel> channel)
{
    boost::asio::post(strand_, [self = shared_from_this(), channel = std::move(channel)]() mutable {
        if (self->stopped_) {
            return;
        }
        self->channels_.push_back(std::move(channel));
        self->deliver();
    });
}

void ChannelQueue::asyncPop(Handler handler)
{
    boost::asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        if (self->stopped_) {
            handler(CommonError::stopped, nullptr);
            return;
        }
        self->handlers_.push_back(std::move(handler));
        self->deliver();
    });
}

// One pair per call is enough: each call follows a single addition, so at least one of the two
// deques is empty afterwards.
void ChannelQueue::deliver()
{
    if (handlers_.empty() || channels_.empty()) {
        return;
    }
    auto handler = std::move(handlers_.front());
    handlers_.pop_front();
    auto channel = std::move(channels_.front());
    channels_.pop_front();
    handler({}, std::move(channel));
}

void ChannelQueue::stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    for (auto& handler : handlers_) {
        // Posted, so no waiting handler runs inside stop().
        boost::asio::post(io_, [handler = std::move(handler)]() { handler(CommonError::stopped, nullptr); });
    }
    handlers_.clear();
    channels_.clear();
}

} // namespace velto::rendezvous
