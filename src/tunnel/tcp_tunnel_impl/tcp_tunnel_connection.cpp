/*
 * Copies bytes between an accepted local socket and a device stream in two independent loops,
 * where a read starts a write and a successful write starts the next read. Both loops begin once
 * start() has opened the stream. The first call of close() or abort() sets ended_, releases the
 * socket and leaves the tunnel's set; completions arriving later see the flag and return. Handlers
 * hold a shared pointer to the object, so its buffers outlive the operations using them.
 */
#include "tcp_tunnel_connection.hpp"

#include "tcp_tunnel_impl.hpp"

#include <connection/connection.hpp>
#include <streaming_cpp/stream.hpp>
#include <util/common_error.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <span>

namespace velto::tunnel {

TcpTunnelConnection::TcpTunnelConnection(boost::asio::any_io_executor executor, std::shared_ptr<TcpTunnelImpl> tunnel,
                                         std::shared_ptr<log::Logger> logger)
    : socket_(std::move(executor)),
      tunnel_(std::move(tunnel)),
      logger_(std::move(logger)),
      tracker_(logger_, "velto::tunnel::TcpTunnelConnection")
{
}

void TcpTunnelConnection::start(const std::shared_ptr<connection::Connection>& connection, uint32_t streamPort)
{
    stream_ = connection->createStream();
    auto self = shared_from_this();
    // Joins before the open, so that a tunnel stopped meanwhile reaches this connection too.
    tunnel_->addConnection(self);
    if (!stream_) {
        // The connection's stream ids are used up: as a refused stream.
        close();
        return;
    }
    stream_->asyncOpen(streamPort, [self](const boost::system::error_code& ec) {
        if (self->ended_) {
            return;
        }
        // No data has been carried yet, so a failed open ends in a plain close without a forced
        // reset.
        if (ec) {
            self->close();
            return;
        }
        self->startTcpRead();
        self->startStreamRead();
    });
}

void TcpTunnelConnection::stop()
{
    // Leaves ended_ false on purpose: the pending completions must still get through to abort()
    // and leaveTunnel(). Setting it here would make them return early and keep the object in the
    // tunnel's set.
    closeSocket(true);
    abortStream();
}

// ---- local connection to stream ----------------------------------------

void TcpTunnelConnection::startTcpRead()
{
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(tcpToStreamBuffer_),
                            [self](const boost::system::error_code& ec, std::size_t bytes) { self->tcpRead(ec, bytes); });
}

void TcpTunnelConnection::tcpRead(const boost::system::error_code& ec, std::size_t bytes)
{
    if (ended_) {
        return;
    }
    if (!ec) {
        startStreamWrite(bytes);
        return;
    }
    if (ec != boost::asio::error::eof) {
        // A reset or a failed socket is no end of data: the device must not
        // take what it got for the whole.
        tcpToStreamDone_ = true;
        abort();
        return;
    }
    auto self = shared_from_this();
    // End of local data closes only this direction; the device may still be answering. The flag is
    // set when the close completes, whatever its result, so the final close() does not overtake
    // it.
    stream_->asyncClose([self](const boost::system::error_code&) {
        self->tcpToStreamDone_ = true;
        self->directionDone();
    });
}

void TcpTunnelConnection::startStreamWrite(std::size_t bytes)
{
    auto self = shared_from_this();
    // The next socket read waits for this write. That keeps the buffer unchanged while the stream
    // uses it, and a slow device slows the local sender.
    stream_->asyncWrite(std::span<const uint8_t>(tcpToStreamBuffer_.data(), bytes),
                        [self](const boost::system::error_code& ec) {
                            self->writeDone(ec, self->tcpToStreamDone_, &TcpTunnelConnection::startTcpRead);
                        });
}

// ---- stream to local connection ----------------------------------------

void TcpTunnelConnection::startStreamRead()
{
    auto self = shared_from_this();
    stream_->asyncReadSome(std::span<uint8_t>(streamToTcpBuffer_.data(), streamToTcpBuffer_.size()),
                           [self](const boost::system::error_code& ec, std::size_t bytes) {
                               self->streamRead(ec, bytes);
                           });
}

void TcpTunnelConnection::streamRead(const boost::system::error_code& ec, std::size_t bytes)
{
    if (ended_) {
        return;
    }
    if (!ec) {
        startTcpWrite(bytes);
        return;
    }
    streamToTcpDone_ = true;
    if (ec != make_error_code(CommonError::eof)) {
        // The device aborted the stream (or the connection went): the local
        // program must see a reset, not the end of a complete answer.
        abort();
        return;
    }
    boost::system::error_code ignored;
    if (socket_.is_open()) {
        // Sends the local program an end of data while it can still write. The error is ignored
        // because the program may already have gone.
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    directionDone();
}

void TcpTunnelConnection::startTcpWrite(std::size_t bytes)
{
    auto self = shared_from_this();
    // async_write finishes with all bytes written or an error. After a partial write, the next
    // stream read would overwrite the rest.
    boost::asio::async_write(socket_, boost::asio::buffer(streamToTcpBuffer_.data(), bytes),
                             [self](const boost::system::error_code& ec, std::size_t) {
                                 self->writeDone(ec, self->streamToTcpDone_, &TcpTunnelConnection::startStreamRead);
                             });
}

// ---- ending -------------------------------------------------------------

void TcpTunnelConnection::writeDone(const boost::system::error_code& ec, bool& directionDone,
                                    void (TcpTunnelConnection::*next)())
{
    if (ended_) {
        return;
    }
    if (ec) {
        // A write that failed loses data: an abort, never an orderly end.
        directionDone = true;
        abort();
        return;
    }
    (this->*next)();
}

// A local program may send its request and shut down its sending side: tcpToStreamDone_ is then
// true, but the socket stays open until the stream's eof sets the other flag.
void TcpTunnelConnection::directionDone()
{
    if (tcpToStreamDone_ && streamToTcpDone_) {
        close();
    }
}

void TcpTunnelConnection::close()
{
    if (ended_) {
        return;
    }
    // Set before the socket closes, as that fails the pending operations, whose handlers must find
    // the connection ended.
    ended_ = true;
    closeSocket(false);
    leaveTunnel();
}

void TcpTunnelConnection::abort()
{
    if (ended_) {
        return;
    }
    ended_ = true;
    closeSocket(true);
    abortStream();
    leaveTunnel();
}

// Does nothing on a closed socket, so an abort() that follows stop() is harmless here.
void TcpTunnelConnection::closeSocket(bool reset)
{
    if (!socket_.is_open()) {
        return;
    }
    boost::system::error_code ignored;
    if (reset) {
        // Linger with a zero timeout: the close sends RST.
        socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    socket_.close(ignored);
}

void TcpTunnelConnection::abortStream()
{
    // A connection stopped before its stream exists has nothing to abort.
    if (stream_) {
        stream_->abort();
    }
}

void TcpTunnelConnection::leaveTunnel()
{
    // The set may hold the last lasting reference; the running handler's own pointer keeps the
    // object alive until the call returns.
    tunnel_->removeConnection(shared_from_this());
}

} // namespace velto::tunnel
