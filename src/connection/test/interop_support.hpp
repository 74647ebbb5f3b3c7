#pragma once
// Test plumbing for running a DTLS link against OpenSSL's command-line tools:
// a child process with pipes, a UDP channel, and a shim that adds and strips
// the 16-byte connection header between the link and the tool.

#include <connection/channel.hpp>
#include <connection/connection_dtls.hpp>
#include <testing/child_process.h>
#include <util/util.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

using boost::asio::ip::udp;

// A child process whose stdin we write and whose stdout and stderr we read;
// asked to end with SIGTERM, killed a second later.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv)
        : process_(argv, {.pipeInput = true,
                          .pipeOutput = true,
                          .errorToOutput = true,
                          .stopSignal = SIGTERM,
                          .grace = std::chrono::seconds(1)})
    {
        // A child gone before its input is written must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        if (process_.output() >= 0) {
            ::fcntl(process_.output(), F_SETFL, ::fcntl(process_.output(), F_GETFL) | O_NONBLOCK);
        }
    }

    bool started() const { return process_.started(); }
    void write(const std::string& data) { process_.writeInput(data); }
    void closeStdin() { process_.closeInput(); }
    // Reads whatever the child has written so far.
    const std::string& output()
    {
        std::array<char, 4096> buffer;
        ssize_t n;
        while (process_.output() >= 0 && (n = ::read(process_.output(), buffer.data(), buffer.size())) > 0) {
            output_.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return output_;
    }
    bool contains(const std::string& text) { return output().find(text) != std::string::npos; }
    bool hasExited() { return process_.exited(); }
    int exitStatus() const { return process_.status().value_or(-1); }

private:
    velto_test::ChildProcess process_;
    std::string output_;
};

// A loopback UDP path from the link to one endpoint; what comes back goes to the link.
class UdpChannel : public Channel, public std::enable_shared_from_this<UdpChannel> {
public:
    UdpChannel(boost::asio::io_context& io, uint8_t id, udp::endpoint remote)
        : socket_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), remote_(remote)
    {
        setChannelId(id);
    }
    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override
    {
        socket_.async_send_to(boost::asio::buffer(data.data(), data.size()), remote_,
                              [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
                                  handler(ec);
                              });
    }
    int getType() override { return DIRECT; }
    std::string getName() override { return "udp"; }

    void startReceive(std::weak_ptr<connection::ConnectionDtls> link)
    {
        link_ = std::move(link);
        receive();
    }
    void close()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec) {
                                           return;
                                       }
                                       if (auto link = self->link_.lock()) {
                                           link->handlePacket(self, std::span<const uint8_t>(self->buffer_.data(), n));
                                       }
                                       self->receive();
                                   });
    }

    udp::socket socket_;
    udp::endpoint remote_;
    udp::endpoint sender_;
    std::array<uint8_t, 2048> buffer_{};
    std::weak_ptr<connection::ConnectionDtls> link_;
};

// Between the link and a DTLS peer that knows nothing of connection packets:
// strips the header of what the link sends and puts one in front of what the
// peer sends.
class HeaderShim {
public:
    HeaderShim(boost::asio::io_context& io, const util::RandomId& connectionId, std::optional<udp::endpoint> peer)
        : linkSide_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          peerSide_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          connectionId_(connectionId),
          peer_(peer)
    {
        receiveFromLink();
        receiveFromPeer();
    }
    ~HeaderShim() { close(); }

    udp::endpoint linkSideEndpoint() const { return linkSide_.local_endpoint(); }
    uint16_t peerSidePort() const { return peerSide_.local_endpoint().port(); }
    bool linkKnown() const { return link_.has_value(); }
    void close()
    {
        boost::system::error_code ignored;
        linkSide_.close(ignored);
        peerSide_.close(ignored);
    }

    // Drop the link's own ClientHellos, as a device that opens the handshake itself does.
    bool dropLinkClientHellos = false;
    int droppedClientHellos = 0;
    // Handshake message types of the peer's plaintext handshake records, in order.
    std::vector<int> peerHandshakeTypes;

private:
    void receiveFromLink()
    {
        linkSide_.async_receive_from(boost::asio::buffer(fromLink_), linkSender_,
                                     [this](const boost::system::error_code& ec, std::size_t n) {
                                         if (ec) {
                                             return;
                                         }
                                         onLinkPacket(n);
                                         receiveFromLink();
                                     });
    }
    void onLinkPacket(std::size_t n)
    {
        if (n < 16 || fromLink_[0] != 0xF0) {
            return;
        }
        link_ = linkSender_;
        channelId_ = fromLink_[15];
        auto record = std::make_shared<std::vector<uint8_t>>(fromLink_.begin() + 16, fromLink_.begin() + n);
        bool clientHello = record->size() > 13 && (*record)[0] == 22 && (*record)[13] == 1;
        if (dropLinkClientHellos && clientHello) {
            droppedClientHellos++;
            return;
        }
        if (peer_) {
            peerSide_.async_send_to(boost::asio::buffer(*record), *peer_,
                                    [record](const boost::system::error_code&, std::size_t) {});
        }
    }
    void receiveFromPeer()
    {
        peerSide_.async_receive_from(boost::asio::buffer(fromPeer_), peerSender_,
                                     [this](const boost::system::error_code& ec, std::size_t n) {
                                         if (ec) {
                                             return;
                                         }
                                         onPeerPacket(n);
                                         receiveFromPeer();
                                     });
    }
    void onPeerPacket(std::size_t n)
    {
        if (!peer_ || !fixedPeer_) {
            peer_ = peerSender_;
        }
        if (n > 13 && fromPeer_[0] == 22 && fromPeer_[3] == 0 && fromPeer_[4] == 0) {
            peerHandshakeTypes.push_back(fromPeer_[13]);
        }
        if (!link_) {
            return;
        }
        auto packet = std::make_shared<std::vector<uint8_t>>(16 + n);
        (*packet)[0] = 0xF0;
        std::copy(connectionId_.begin(), connectionId_.end(), packet->begin() + 1);
        (*packet)[15] = channelId_;
        std::copy(fromPeer_.begin(), fromPeer_.begin() + n, packet->begin() + 16);
        linkSide_.async_send_to(boost::asio::buffer(*packet), *link_,
                                [packet](const boost::system::error_code&, std::size_t) {});
    }

    udp::socket linkSide_;
    udp::socket peerSide_;
    util::RandomId connectionId_;
    std::optional<udp::endpoint> peer_;
    bool fixedPeer_ = peer_.has_value();
    std::optional<udp::endpoint> link_;
    uint8_t channelId_ = 0;
    std::array<uint8_t, 2048> fromLink_{};
    std::array<uint8_t, 2048> fromPeer_{};
    udp::endpoint linkSender_;
    udp::endpoint peerSender_;
};

} // namespace velto::testing
