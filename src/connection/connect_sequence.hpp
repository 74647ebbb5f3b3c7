#pragma once
// The connect sequence of one connection: it races the remote attempt
// (relays), the local attempt (mDNS) and the direct candidates, each of which
// hands the channels it finds to the link, whose handshake then picks the path
// that answers. The connect ends with the link's CONNECTED, with the link
// closing, when every attempt finished without a channel, or at the connect
// timeout. Once connected, the rendezvous attempt may upgrade a relayed path.

#include "connection_dtls.hpp"
#include "connection_events.hpp"
#include "connection_options.hpp"
#include "direct_attempt.hpp"
#include "local_attempt.hpp"
#include "remote_attempt.hpp"
#include "rendezvous_attempt.hpp"

#include <rendezvous/rendezvous.hpp>
#include <util/logger.hpp>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace velto::context {
class Context;
}

namespace velto::connection {

class ConnectSequence : public std::enable_shared_from_this<ConnectSequence> {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;

    // What the sequence needs of its connection; the connection installs it,
    // holding itself weakly.
    struct Owner {
        std::function<bool()> connecting;            // the connection's state is CONNECTING
        std::function<void(ConnectionEvent)> notify; // tells the connection's listeners
        std::function<void()> stop;                  // stops the whole connection
    };

    ConnectSequence(boost::asio::io_context& io, context::Context& context, std::shared_ptr<log::Logger> logger,
                    const util::RandomId& connectionId, std::shared_ptr<ConnectionDtls> link,
                    std::shared_ptr<rendezvous::Rendezvous> rendezvous);
    // Makes the attempts; call once, right after construction.
    void init(Owner owner);

    // Starts every attempt and the connect timeout; the completion runs once.
    void start(ConnectionOptions& options, Completion completion);
    // Ends a pending connect with `ec`; with `notifyClosed` the listeners hear
    // CLOSED first. Nothing happens when no connect is pending.
    void complete(const boost::system::error_code& ec, bool notifyClosed);
    // The connection is up: a relayed path may be upgraded.
    void startRendezvous(int activeChannelType, bool enabled);
    void stop();

    // Channel ids count up from 1 over every path of the connection.
    uint8_t nextChannelId() { return ++channelIdCounter_; }

    DirectAttempt& direct() { return *direct_; }
    const LocalAttempt& local() const { return *local_; }
    RemoteAttempt& remote() { return *remote_; }
    const RemoteAttempt& remote() const { return *remote_; }

private:
    AttemptOwner attemptOwner();
    void addChannel(std::shared_ptr<Channel> channel);
    void checkProgress();
    void onTimeout();

    boost::asio::io_context& io_;
    context::Context& context_;
    std::shared_ptr<log::Logger> logger_;
    util::RandomId connectionId_;
    std::shared_ptr<ConnectionDtls> link_;
    std::shared_ptr<rendezvous::Rendezvous> rendezvous_;
    Owner owner_;
    std::shared_ptr<DirectAttempt> direct_;
    std::shared_ptr<LocalAttempt> local_;
    std::shared_ptr<RemoteAttempt> remote_;
    std::shared_ptr<RendezvousAttempt> rendezvousAttempt_;
    Completion completion_;
    boost::asio::steady_timer timer_;
    uint8_t channelIdCounter_ = 0;
};

} // namespace velto::connection
