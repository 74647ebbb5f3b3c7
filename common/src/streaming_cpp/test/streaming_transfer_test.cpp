// Two stream layers over an in-memory link that drops, duplicates and
// reorders datagrams, on one io_context in real time.

#include "memory_connection.hpp"

#include <streaming_cpp/stream.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

namespace velto::streaming::test {
namespace {

// 10,485,760 bytes, which is exactly 160 chunks of 65,536.
constexpr std::size_t TEN_MIB = 10u * 1024 * 1024;
constexpr std::size_t CHUNK = 64 * 1024;

// The byte depends on its position in the stream, so lost, repeated or swapped data shows up as a
// mismatch, which a constant fill would hide. The seed sets the two directions apart, so a side
// that got its own data back would notice.
uint8_t patternByte(uint64_t i, uint32_t seed)
{
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<uint8_t>(x);
}

// Writes its pattern, closes, and reads the peer's pattern to the end.
struct Side : std::enable_shared_from_this<Side> {
    std::shared_ptr<Stream> stream;
    std::size_t total = 0;
    uint32_t writeSeed = 0;
    uint32_t readSeed = 0;
    std::size_t written = 0;
    std::size_t read = 0;
    bool corrupt = false;
    bool eof = false;
    bool closed = false;
    boost::system::error_code error;
    Bytes writeChunk;
    Bytes readChunk = Bytes(CHUNK);

    bool done() const { return eof && closed; }

    void start()
    {
        writeNext();
        readNext();
    }

    void writeNext()
    {
        // The close is requested after the last write has completed. A total of 0 would close at
        // once.
        if (written == total) {
            stream->asyncClose([self = shared_from_this()](const boost::system::error_code& ec) {
                if (ec) {
                    self->error = ec;
                }
                // Set on failure as well, so done() alone does not mean success; the error is
                // checked separately.
                self->closed = true;
            });
            return;
        }
        std::size_t n = std::min(CHUNK, total - written);
        // The buffer is refilled here, and this runs again only from the write's completion
        // handler, so its bytes do not change while a write is pending.
        writeChunk.resize(n);
        for (std::size_t i = 0; i < n; i++) {
            writeChunk[i] = patternByte(written + i, writeSeed);
        }
        stream->asyncWrite(writeChunk, [self = shared_from_this(), n](const boost::system::error_code& ec) {
            if (ec) {
                self->error = ec;
                return;
            }
            self->written += n;
            self->writeNext();
        });
    }

    void readNext()
    {
        stream->asyncReadSome(readChunk, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            // The end of the peer's data is the normal way out of the read chain, so it is not
            // stored as an error.
            if (ec == make_error_code(CommonError::eof)) {
                self->eof = true;
                return;
            }
            if (ec) {
                self->error = ec;
                return;
            }
            // A read may return any part of a chunk, so the pattern is checked from the running
            // offset and not from chunk borders. A mismatch is noted and reading goes on, which
            // keeps the byte count meaningful.
            for (std::size_t i = 0; i < n; i++) {
                if (self->readChunk[i] != patternByte(self->read + i, self->readSeed)) {
                    self->corrupt = true;
                }
            }
            self->read += n;
            self->readNext();
        });
    }
};

struct TransferCase {
    const char* name;
    LinkOptions link;
};

class StreamingTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(StreamingTransfer, TenMebibytesEachWayArriveIntactAndInOrder)
{
    boost::asio::io_context io;
    auto logger = std::make_shared<CapturingLogger>();
    LinkOptions toServer = GetParam().link;
    LinkOptions toClient = GetParam().link;
    // With the same seed both directions would make the same random choices; this gives 1 and 1001
    // for the first case.
    toClient.seed += 1000;
    auto clientLink = std::make_shared<LossyConnection>(io, toServer);
    auto serverLink = std::make_shared<LossyConnection>(io, toClient);
    StreamingConfig clientConfig;
    StreamingConfig serverConfig;
    serverConfig.isClient = false;
    serverConfig.acceptPeerStreams = true;
    auto client = std::make_shared<Streaming>(io, logger, clientLink, clientConfig);
    auto server = std::make_shared<Streaming>(io, logger, serverLink, serverConfig);
    // The links are built before the layers that receive from them, so the peers can be set only
    // now. What the client sends through clientLink arrives at the server.
    clientLink->setPeer(server);
    serverLink->setPeer(client);

    auto clientSide = std::make_shared<Side>();
    auto serverSide = std::make_shared<Side>();
    clientSide->total = serverSide->total = TEN_MIB;
    // The seeds are crossed: what one side writes with seed 1 the other checks with seed 1, and
    // likewise for 2.
    clientSide->writeSeed = serverSide->readSeed = 1;
    clientSide->readSeed = serverSide->writeSeed = 2;

    server->asyncWaitForStream([serverSide](const boost::system::error_code& ec, std::shared_ptr<Stream> stream) {
        ASSERT_FALSE(ec) << ec.message();
        serverSide->stream = stream;
        stream->asyncAccept([serverSide](const boost::system::error_code& ec) {
            ASSERT_FALSE(ec) << ec.message();
            serverSide->start();
        });
    });
    clientSide->stream = client->createStream();
    ASSERT_TRUE(clientSide->stream);
    clientSide->stream->asyncOpen(9999, [clientSide](const boost::system::error_code& ec) {
        // ASSERT leaves just this lambda. After a failed open the side is not started, and the
        // loop runs on until the deadline ends it.
        ASSERT_FALSE(ec) << ec.message();
        clientSide->start();
    });

    // Bounded in time: the check below stops the run when both sides are done
    // or the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    boost::asio::steady_timer watch(io);
    // A finished side lets go of its stream as an application does (stop, as
    // the stream API's free does). The engine has no time-wait period: if the
    // last ACK of a close is lost, the peer learns of the end from the reset
    // that answers its next FIN once the finished stream is gone.
    bool clientReleased = false;
    bool serverReleased = false;
    // The flag makes stop() run once per side, although the check comes round every 20 ms.
    auto release = [](Side& side, bool& released) {
        if (side.done() && !released) {
            released = true;
            side.stream->stop();
        }
    };
    // A named std::function, because the timer handler has to call it again. It refers to locals
    // of this test, which is sound since io runs within this function and no new wait is set once
    // the end is reached.
    std::function<void()> check = [&] {
        release(*clientSide, clientReleased);
        release(*serverSide, serverReleased);
        if ((clientSide->done() && serverSide->done()) || clientSide->error || serverSide->error ||
            std::chrono::steady_clock::now() > deadline) {
            io.stop();
            return;
        }
        // The pending timer also keeps io.run() from returning when the layers have nothing else
        // queued.
        watch.expires_after(std::chrono::milliseconds(20));
        watch.async_wait([&](const boost::system::error_code&) { check(); });
    };
    check();
    io.run();

    EXPECT_FALSE(clientSide->error) << clientSide->error.message();
    EXPECT_FALSE(serverSide->error) << serverSide->error.message();
    EXPECT_EQ(clientSide->read, TEN_MIB);
    EXPECT_EQ(serverSide->read, TEN_MIB);
    EXPECT_FALSE(clientSide->corrupt);
    EXPECT_FALSE(serverSide->corrupt);
    EXPECT_TRUE(clientSide->done()) << "eof " << clientSide->eof << " closed " << clientSide->closed;
    EXPECT_TRUE(serverSide->done()) << "eof " << serverSide->eof << " closed " << serverSide->closed;
    // Guards against passing without having tested loss: a lossy case in which no datagram was
    // dropped proves nothing.
    if (GetParam().link.loss > 0) {
        EXPECT_GT(clientLink->droppedCount + serverLink->droppedCount, 0u);
    }
    RecordProperty("datagrams", static_cast<int>(clientLink->sentCount + serverLink->sentCount));

    // Tear down like a connection does: stop both layers, drop the handles and
    // let every posted handler run out.
    client->stop();
    server->stop();
    clientSide->stream.reset();
    serverSide->stream.reset();
    // After io.stop() the context stays stopped and would run no handlers without a restart. The
    // run below returns as soon as no work is left, after two seconds at the latest.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    // With streams and handles gone, each layer must have given back every segment; a remainder
    // here means a leak.
    EXPECT_EQ(client->getImpl()->getAllocator()->usedRecvMemory() + client->getImpl()->getAllocator()->usedSendMemory(),
              0u);
    EXPECT_EQ(server->getImpl()->getAllocator()->usedRecvMemory() + server->getImpl()->getAllocator()->usedSendMemory(),
              0u);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Loss, StreamingTransfer,
                         ::testing::Values(TransferCase{"no_loss", {0.0, 0.0, 0.0, 1}},
                                           TransferCase{"one_percent_loss", {0.01, 0.01, 0.01, 2}},
                                           TransferCase{"five_percent_loss", {0.05, 0.01, 0.02, 3}}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

} // namespace
} // namespace velto::streaming::test
