/*
 * Joins streams that clients open on the service's port to TCP connections of their own and copies
 * bytes both ways until both directions have ended. The runtime's listener passes a stream to
 * handOver, which gives it a Join and a thread; run connects, accepts the stream and copies from
 * it, while a second thread copies towards it. Both directions share the reset flag, which turns
 * the final close into a reset. Where the device lock and the service's mutex are both held, the
 * device lock is taken first.
 */
#include "tcp_tunnel_device.hpp"

#include "device_stream_operation.hpp"

#include "tcp_tunnel_support.hpp"

#include <api/velto_device_internal.h>
#include <core/vc_stream.h>
#include <test_support/tcp_tunnel_services.h>
#include <util/vu_ip.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <time.h>

namespace velto::integration {

namespace {

int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // The cast comes before the multiplication so that the product is 64 bits wide: 2 s and 5 ns
    // give 2000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void onStream(vc_error ec, vc_stream* stream, void* userData)
{
    if (ec == VC_EC_OK && stream != nullptr) {
        static_cast<DeviceTcpService*>(userData)->handOver(stream);
    }
}

} // namespace

// One accepted stream and its TCP connection. Stream operations are armed
// under the device lock, as the runtime's stream contract asks, and waited
// for outside it.
struct DeviceTcpService::Join {
    VeltoDevice* device;
    vc_stream* stream;
    bool released = false;  // under the device lock
    std::atomic<bool> reset{false};
    std::atomic<int> fd{-1};  // open until after the release
    // A read and a write can be pending at the same time on different threads, so each has its own
    // future. Accept and close share one, because accept has returned before the thread that
    // closes is started.
    VeltoDeviceFuture* readFuture;
    VeltoDeviceFuture* writeFuture;
    VeltoDeviceFuture* otherFuture;  // accept, then close
    std::array<uint8_t, 65536> fromStream{};
    std::array<uint8_t, 65536> fromTcp{};
    std::atomic<bool> finished{false};
    std::thread thread;

    Join(VeltoDevice* d, vc_stream* s)
        : device(d),
          stream(s),
          readFuture(velto_device_future_new(d)),
          writeFuture(velto_device_future_new(d)),
          otherFuture(velto_device_future_new(d))
    {
    }
    ~Join()
    {
        velto_device_future_free(readFuture);
        velto_device_future_free(writeFuture);
        velto_device_future_free(otherFuture);
    }

    // Runs the arming step under the lock, or fails at once when the stream
    // is gone or aborted; then waits for the core to resolve the future.
    template <typename Arm>
    VeltoDeviceError operation(VeltoDeviceFuture* future, Arm arm)
    {
        return streamOperation(device, stream, future, released, arm);
    }
    VeltoDeviceError accept()
    {
        return operation(otherFuture, [this] {
            stream->acceptFuture = otherFuture;
            velto_stream_accept(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp));
        });
    }
    VeltoDeviceError readSome(size_t* length)
    {
        *length = 0;
        return operation(readFuture, [this, length] {
            stream->readSomeFuture = readFuture;
            stream->readBuffer = fromStream.data();
            stream->readRemaining = fromStream.size();
            stream->readLength = length;
            vc_stream_do_read(stream);
        });
    }
    VeltoDeviceError write(size_t length)
    {
        return operation(writeFuture, [this, length] {
            stream->writeFuture = writeFuture;
            stream->writeBuffer = fromTcp.data();
            stream->writeRemaining = length;
            vc_stream_do_write(stream);
        });
    }
    VeltoDeviceError closeWriting()
    {
        return operation(otherFuture, [this] {
            stream->closeFuture = otherFuture;
            // When the close is refused, the future is resolved here, so that the wait in
            // operation ends with ABORTED.
            if (velto_stream_close(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp)) != VELTO_STREAM_STATUS_OK) {
                stream->closeFuture = nullptr;
                velto_device_future_resolve(otherFuture, VELTO_DEVICE_ABORTED);
            }
        });
    }
    // Aborts the stream and resets the server's connection; the shutdown
    // wakes a receive that waits on the server.
    void abort()
    {
        DeviceLock lock(device);
        // run closes fd only after release, so while released is false under this lock the
        // descriptor still belongs to this join and the shutdown cannot hit a reused number.
        if (!released) {
            vc_stream_abort(stream);
            if (fd >= 0) {
                // Set before the shutdown: recv in tcpToStream then returns 0, and without the
                // flag that would pass for an orderly end of the server.
                reset = true;
                shutdown(fd, SHUT_RD);
            }
        }
    }
    void release()
    {
        DeviceLock lock(device);
        if (!released) {
            released = true;
            vc_stream_release(stream);
        }
    }
};

DeviceTcpService::DeviceTcpService(VeltoDevice* device, std::string id, uint16_t serverPort, uint32_t streamPort)
    : device_(device), serverPort_(serverPort)
{
    vp_ip_address loopback{};
    vu_ipv4_parse("127.0.0.1", &loopback);
    service_ = velto_test::addTcpTunnelService(device_, id, "test", loopback, serverPort, streamPort, &onStream, this);
}

DeviceTcpService::~DeviceTcpService()
{
    // The order matters: a stream handed over after abortAll would not be aborted, and its thread
    // could hold up the joins below for as long as both peers stay connected.
    velto_test::removeTcpTunnelService(device_, service_);
    abortAll();
    std::list<std::unique_ptr<Join>> joins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joins.swap(joins_);
    }
    for (auto& join : joins) {
        join->thread.join();
    }
}

int DeviceTcpService::active()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& join : joins_) {
        // Ended joins stay in the list until the destructor, so the size of the list would count
        // too many.
        n += join->finished ? 0 : 1;
    }
    return n;
}

void DeviceTcpService::abortAll()
{
    std::vector<Join*> joins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& join : joins_) {
            joins.push_back(join.get());
        }
    }
    // The mutex is free again here. abort takes the device lock, and handOver takes the mutex with
    // that lock held, so keeping the mutex could deadlock. The pointers stay valid because joins
    // leave the list only in the destructor.
    for (auto* join : joins) {
        join->abort();
    }
}

void DeviceTcpService::handOver(vc_stream* stream)
{
    accepted_++;
    auto join = std::make_unique<Join>(device_, stream);
    Join* raw = join.get();
    // Held until the thread is stored, so that the destructor cannot take a join whose thread
    // member is not set yet.
    std::lock_guard<std::mutex> lock(mutex_);
    joins_.push_back(std::move(join));
    raw->thread = std::thread([this, raw] { run(*raw); });
}

void DeviceTcpService::run(Join& join)
{
    join.fd = connectTo(serverPort_);
    if (join.fd < 0 || join.accept() != VELTO_DEVICE_OK) {
        join.release();
        if (join.fd >= 0) {
            close(join.fd);
        }
        join.finished = true;
        return;
    }
    std::thread toStream([this, &join] {
        tcpToStream(join);
        // Added inside the thread, because the clock counts only the thread that reads it.
        joinCpuNs_ += threadCpuNs();
    });
    streamToTcp(join);
    // Both directions use the stream, the futures and fd, so the second one must have ended before
    // any of them is given up.
    toStream.join();
    join.release();
    if (join.reset) {
        // Linger with a zero timeout: the close sends RST.
        linger option{1, 0};
        setsockopt(join.fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    }
    close(join.fd);
    joinCpuNs_ += threadCpuNs();
    // Set last, so that once active() no longer counts this join, its CPU time is already in the
    // total.
    join.finished = true;
}

void DeviceTcpService::streamToTcp(Join& join)
{
    for (;;) {
        size_t length = 0;
        VeltoDeviceError ec = join.readSome(&length);
        if (ec == VELTO_DEVICE_OK) {
            if (sendAll(join.fd, join.fromStream.data(), length)) {
                continue;
            }
            join.abort();
        } else if (ec == VELTO_DEVICE_EOF) {
            // Ends only the sending side: the server may still send, and tcpToStream carries that
            // until the server ends too.
            shutdown(join.fd, SHUT_WR);
            return;
        }
        // An aborted stream: the server gets a reset. Shutting the reading
        // side wakes the other direction's receive.
        join.reset = true;
        shutdown(join.fd, SHUT_RD);
        return;
    }
}

void DeviceTcpService::tcpToStream(Join& join)
{
    for (;;) {
        ssize_t n = recv(join.fd, join.fromTcp.data(), join.fromTcp.size(), 0);
        if (n > 0) {
            if (join.write(static_cast<size_t>(n)) == VELTO_DEVICE_OK) {
                continue;
            }
            join.abort();
            return;
        }
        // With reset set, a 0 comes from a shutdown on this side and not from the server, so the
        // stream is not closed as if it had ended in order.
        if (n == 0 && !join.reset) {
            join.closeWriting();
            return;
        }
        if (n < 0) {
            // The server reset its connection: the client must see an abort.
            join.reset = true;
            join.abort();
        }
        return;
    }
}

} // namespace velto::integration
