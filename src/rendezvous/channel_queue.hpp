#pragma once
// An asynchronous first-in first-out queue of channels on a strand: each
// waiting pop takes one pushed channel.

#include <connection/channel.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>

namespace velto::rendezvous {

class ChannelQueue : public std::enable_shared_from_this<ChannelQueue> {
public:
    using Handler = std::function<void(const boost::system::error_code&, std::shared_ptr<Channel>)>;

    explicit ChannelQueue(boost::asio::io_context& io);

    void push(std::shared_ptr<Channel> channel);
    // After stop the handler gets "Stopped" and no channel.
    void asyncPop(Handler handler);
    void stop();

private:
    void deliver();

    std::deque<Handler> handlers_;
    std::deque<std::shared_ptr<Channel>> channels_;
    boost::asio::io_context& io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    bool stopped_ = false;
};

} // namespace velto::rendezvous
