#pragma once
// One local TCP connection accepted by a TCP tunnel, carried on one stream to
// the device. Each direction copies through a fixed buffer with one operation
// in flight; the end of a direction crosses over as a half-close, and a reset
// or an abort on either side crosses over as an abort, so that a truncated
// transfer looks truncated at both ends. Core thread only.

#include <util/logger.hpp>
#include <util/object_tracker.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velto::connection {
class Connection;
}
namespace velto::streaming {
class Stream;
}

namespace velto::tunnel {

class TcpTunnelImpl;

class TcpTunnelConnection : public std::enable_shared_from_this<TcpTunnelConnection> {
public:
    static constexpr std::size_t kBufferSize = 65536;

    TcpTunnelConnection(boost::asio::any_io_executor executor, std::shared_ptr<TcpTunnelImpl> tunnel,
                        std::shared_ptr<log::Logger> logger);
    TcpTunnelConnection(const TcpTunnelConnection&) = delete;
    TcpTunnelConnection& operator=(const TcpTunnelConnection&) = delete;

    boost::asio::ip::tcp::socket& getSocket() { return socket_; }

    // Makes the stream, joins the tunnel's set and opens the stream.
    void start(const std::shared_ptr<connection::Connection>& connection, uint32_t streamPort);
    // Resets the local connection and aborts the stream; the pending
    // completions then take the connection out of the tunnel's set.
    void stop();

private:
    void startTcpRead();
    void tcpRead(const boost::system::error_code& ec, std::size_t bytes);
    void startStreamWrite(std::size_t bytes);
    void startStreamRead();
    void streamRead(const boost::system::error_code& ec, std::size_t bytes);
    void startTcpWrite(std::size_t bytes);
    // The completion of a write in either direction: the next read, or an
    // abort when it failed.
    void writeDone(const boost::system::error_code& ec, bool& directionDone, void (TcpTunnelConnection::*next)());
    void directionDone();
    // Ends with both directions finished: an orderly close of the socket.
    void close();
    // Ends with a failure: the local side gets a reset, the device an abort.
    void abort();
    void closeSocket(bool reset);
    void abortStream();
    void leaveTunnel();

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<TcpTunnelImpl> tunnel_;
    std::shared_ptr<streaming::Stream> stream_;
    std::array<uint8_t, kBufferSize> streamToTcpBuffer_;
    std::array<uint8_t, kBufferSize> tcpToStreamBuffer_;
    bool tcpToStreamDone_ = false;
    bool streamToTcpDone_ = false;
    bool ended_ = false;
    std::shared_ptr<log::Logger> logger_;
    util::ObjectTracker tracker_;
};

} // namespace velto::tunnel
