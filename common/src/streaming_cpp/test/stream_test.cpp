// Stream objects: operations, their completions, abort, and the engine driver.

#include "memory_connection.hpp"

#include <streaming_cpp/stream.hpp>
#include <streaming_cpp/stream_impl.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace velto::streaming {

namespace test {
namespace {

boost::system::error_code err(CommonError::Code code)
{
    return make_error_code(code);
}

// The server side of a pair: it accepts the streams the client opens.
StreamingConfig acceptingServerConfig()
{
    StreamingConfig config;
    config.isClient = false;
    config.acceptPeerStreams = true;
    return config;
}

// Two layers joined by a lossless link; the client opens, the server accepts.
class StreamPair : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last: the links and the layers keep a reference to
    // it.
    boost::asio::io_context io;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<LossyConnection> clientLink = std::make_shared<LossyConnection>(io, LinkOptions{});
    std::shared_ptr<LossyConnection> serverLink = std::make_shared<LossyConnection>(io, LinkOptions{});
    std::shared_ptr<Streaming> client;
    std::shared_ptr<Streaming> server;
    std::shared_ptr<Stream> clientStream;
    std::shared_ptr<Stream> serverStream;

    void SetUp() override
    {
        client = std::make_shared<Streaming>(io, logger, clientLink, StreamingConfig{});
        server = std::make_shared<Streaming>(io, logger, serverLink, acceptingServerConfig());
        // Each link delivers to the layer at the far end, so what the client sends through
        // clientLink arrives in the server's handlePacket. Links hold their peer weakly and layers
        // hold their link weakly, which leaves the fixture's members to keep all four alive.
        clientLink->setPeer(server);
        serverLink->setPeer(client);
    }

    void TearDown() override { finish(); }

    void finish()
    {
        // Stopping can post completions and send resets, so the loop runs once more afterwards.
        // The handlers a link posts for delivery capture it by plain pointer and are run here
        // while the fixture still holds the links.
        client->stop();
        server->stop();
        run();
    }

    // The condition never holds, so this runs for the full time and its result says nothing.
    void run(int ms = 100) { runUntil([] { return false; }, ms); }

    // Runs the io_context until done() holds or ms have passed.
    bool runUntil(const std::function<bool()>& done, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        io.restart();
        // run_for returns early when the context runs out of work and leaves it stopped, and a
        // stopped context runs nothing until restart, hence the restart after each slice. done()
        // is tested only between slices, so handlers may go on for up to about 2 ms after it first
        // holds.
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.run_for(std::chrono::milliseconds(2));
            io.restart();
        }
        return done();
    }

    void open(uint32_t port = 4000)
    {
        bool accepted = false;
        bool opened = false;
        server->asyncWaitForStream([&](const boost::system::error_code& ec, std::shared_ptr<Stream> s) {
            ASSERT_FALSE(ec);
            serverStream = s;
            s->asyncAccept([&](const boost::system::error_code& ec2) {
                EXPECT_FALSE(ec2);
                accepted = true;
            });
        });
        clientStream = client->createStream();
        clientStream->asyncOpen(port, [&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            opened = true;
        });
        // Both handlers write to locals of this method, so it waits for the two completions before
        // it returns. A failed ASSERT leaves only open itself; the calling test carries on.
        ASSERT_TRUE(runUntil([&] { return accepted && opened; }));
    }

    void write(const std::shared_ptr<Stream>& s, const std::string& text)
    {
        // The handler shares ownership of the text, so the bytes behind the span stay valid until
        // the write has completed.
        auto data = std::make_shared<std::string>(text);
        bool done = false;
        s->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()),
                      [&done, data](const boost::system::error_code& ec) {
                          EXPECT_FALSE(ec);
                          done = true;
                      });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
};

TEST_F(StreamPair, OpenAndAcceptAgreeOnThePort)
{
    open(4711);
    EXPECT_EQ(clientStream->getPort(), 4711u);
    EXPECT_EQ(serverStream->getPort(), 4711u);
    // Both configs leave disableNonce at false, so each end is expected to use a nonce.
    EXPECT_TRUE(clientStream->usesNonce());
    EXPECT_TRUE(serverStream->usesNonce());
}

TEST_F(StreamPair, CompletionsNeverRunInsideTheCall)
{
    open();
    // With an empty buffer a read can complete with 0 bytes straight away, so the test needs no
    // data from the peer.
    std::vector<uint8_t> empty;
    std::vector<boost::system::error_code> results;
    std::vector<std::size_t> sizes;
    serverStream->asyncReadSome(empty, [&](const boost::system::error_code& ec, std::size_t n) {
        results.push_back(ec);
        sizes.push_back(n);
        // Started from the previous read's completion: accepted.
        serverStream->asyncReadSome(empty, [&](const boost::system::error_code& ec2, std::size_t n2) {
            results.push_back(ec2);
            sizes.push_back(n2);
        });
    });
    // A second read in the same turn is refused: the first completion is still pending.
    serverStream->asyncReadAll(empty, [&](const boost::system::error_code& ec, std::size_t n) {
        results.push_back(ec);
        sizes.push_back(n);
    });
    // Nothing has run the io_context since the two calls, so a result at this point could only
    // come from a handler called inside one of them.
    EXPECT_TRUE(results.empty());
    run(20);
    ASSERT_EQ(results.size(), 3u);
    // The order shows the queueing: the first read's completion and the refusal are already
    // waiting when the first handler starts the nested read, so the nested result comes third.
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(results[1], err(CommonError::operation_in_progress));
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 0, 0}));
}

TEST_F(StreamPair, ReadAllReturnsWhatCameBeforeTheEndThenEndOfFile)
{
    open();
    std::vector<uint8_t> buffer(100);
    // never_here is a start value that none of the expected outcomes equals, so the check for
    // success below cannot pass on an untouched variable.
    boost::system::error_code first = err(CommonError::never_here);
    std::size_t firstBytes = 0;
    serverStream->asyncReadAll(buffer, [&](const boost::system::error_code& ec, std::size_t n) {
        first = ec;
        firstBytes = n;
    });
    // 30 bytes do not fill the buffer of 100, so the read keeps waiting. The client's close then
    // ends it with the 30 bytes and no error, and the end of file is left for the next read to
    // report.
    write(clientStream, std::string(30, 'x'));
    bool closed = false;
    clientStream->asyncClose([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        closed = true;
    });
    ASSERT_TRUE(runUntil([&] { return closed && firstBytes > 0; }));
    EXPECT_FALSE(first);
    EXPECT_EQ(firstBytes, 30u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 30), std::string(30, 'x'));

    boost::system::error_code second;
    // 99 stands for a handler that has not run yet, because 0 is the count expected from it.
    std::size_t secondBytes = 99;
    serverStream->asyncReadAll(buffer, [&](const boost::system::error_code& ec, std::size_t n) {
        second = ec;
        secondBytes = n;
    });
    ASSERT_TRUE(runUntil([&] { return secondBytes != 99; }));
    EXPECT_EQ(second, err(CommonError::eof));
    EXPECT_EQ(secondBytes, 0u);
}

TEST_F(StreamPair, ReadSomeTakesWhatIsWaitingUpToTheBuffer)
{
    open();
    write(clientStream, "hello world");
    // Gives all 11 bytes time to arrive, so that the read finds more than its buffer of 5 holds
    // and has to stop at "hello".
    run(20);
    std::vector<uint8_t> small(5);
    std::size_t got = 0;
    serverStream->asyncReadSome(small, [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        got = n;
    });
    ASSERT_TRUE(runUntil([&] { return got > 0; }));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(small.begin(), small.end()), "hello");
}

TEST_F(StreamPair, WriteAndCloseExcludeEachOtherButReadsRunAlongside)
{
    open();
    std::string big(300000, 'b'); // more than the engine takes at once
    boost::system::error_code writeError = err(CommonError::never_here);
    clientStream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()),
                             [&](const boost::system::error_code& ec) { writeError = ec; });
    // Both codes start as success, so the wait below ends only when the close and the second write
    // have each reported an error. The first write is still in progress then, because the server
    // has not begun to read.
    boost::system::error_code closeError;
    clientStream->asyncClose([&](const boost::system::error_code& ec) { closeError = ec; });
    boost::system::error_code secondWrite;
    clientStream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), 1),
                             [&](const boost::system::error_code& ec) { secondWrite = ec; });
    std::vector<uint8_t> buffer(10);
    bool readDone = false;
    clientStream->asyncReadSome(buffer, [&](const boost::system::error_code& ec, std::size_t) {
        EXPECT_FALSE(ec);
        readDone = true;
    });
    // Bounded by the refusals, not by a fixed slice of time: on a loaded
    // machine the pump for the big write can keep the loop busy for a while.
    runUntil([&] { return closeError && secondWrite; });
    EXPECT_EQ(closeError, err(CommonError::operation_in_progress));
    EXPECT_EQ(secondWrite, err(CommonError::operation_in_progress));

    // The server reads everything, so the write completes; its answer completes the read.
    std::vector<uint8_t> sink(65536);
    std::size_t received = 0;
    // Each completed read starts the next one. When the test body ends one read is still pending
    // and is failed later by finish; on an error the handler looks at ec alone, so it does not
    // touch locals that are gone by then.
    std::function<void()> readMore = [&] {
        serverStream->asyncReadSome(sink, [&](const boost::system::error_code& ec, std::size_t n) {
            if (!ec) {
                received += n;
                readMore();
            }
        });
    };
    readMore();
    ASSERT_TRUE(runUntil([&] { return received == big.size(); }, 20000));
    EXPECT_FALSE(writeError);
    write(serverStream, "x");
    ASSERT_TRUE(runUntil([&] { return readDone; }));
}

TEST_F(StreamPair, SecondOpenIsRefusedEvenAfterTheFirstCompleted)
{
    open();
    boost::system::error_code again;
    clientStream->asyncOpen(1, [&](const boost::system::error_code& ec) { again = ec; });
    boost::system::error_code acceptAgain;
    serverStream->asyncAccept([&](const boost::system::error_code& ec) { acceptAgain = ec; });
    run(10);
    // Both earlier operations have completed, so nothing is in progress; the refusal comes from
    // the state of the stream, which can be opened or accepted once only.
    EXPECT_EQ(again, err(CommonError::invalid_state));
    EXPECT_EQ(acceptAgain, err(CommonError::invalid_state));
}

TEST_F(StreamPair, OpenWithoutAConnectedCarrierLeavesTheStreamUnstarted)
{
    clientLink->connected = false;
    auto stream = client->createStream();
    boost::system::error_code first;
    stream->asyncOpen(1, [&](const boost::system::error_code& ec) { first = ec; });
    run(10);
    EXPECT_EQ(first, err(CommonError::not_connected));
    clientLink->connected = true;
    bool opened = false;
    server->asyncWaitForStream([&](const boost::system::error_code&, std::shared_ptr<Stream> s) {
        serverStream = s;
        s->asyncAccept([](const boost::system::error_code&) {});
    });
    // The same stream object is opened again. The refused attempt must not count as its one open,
    // or this call would end with invalid_state as in the test before.
    stream->asyncOpen(1, [&](const boost::system::error_code& ec) { opened = !ec; });
    EXPECT_TRUE(runUntil([&] { return opened; }));
}

TEST_F(StreamPair, PeerResetFailsPendingOperations)
{
    open();
    std::vector<uint8_t> buffer(10);
    boost::system::error_code readError;
    bool readDone = false;
    clientStream->asyncReadSome(buffer, [&](const boost::system::error_code& ec, std::size_t) {
        readError = ec;
        readDone = true;
    });
    serverStream.reset(); // drops the last handle: aborts and resets the peer
    ASSERT_TRUE(runUntil([&] { return readDone; }));
    EXPECT_EQ(readError, err(CommonError::aborted));
    boost::system::error_code closeError = err(CommonError::never_here);
    // The reset is final for the client's stream: an operation started after it fails with the
    // same code as the read that was pending when it came.
    clientStream->asyncClose([&](const boost::system::error_code& ec) { closeError = ec; });
    run(10);
    EXPECT_EQ(closeError, err(CommonError::aborted));
}

TEST_F(StreamPair, EngineLogReachesTheLoggerAsTraceUnderStream)
{
    // The logger's default level is INFO, which filters trace records out. The state change looked
    // for happens while the stream opens, so the level has to be raised before open.
    logger->level = log::TRACE;
    open();
    bool seen = false;
    for (const auto& r : logger->records) {
        if (r.module == "stream" && r.severity == log::TRACE && r.message == " STATE: IDLE -> SYN_SENT") {
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(StreamPair, FullCloseCompletesBothCloses)
{
    open();
    int closes = 0;
    clientStream->asyncClose([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        closes++;
    });
    std::vector<uint8_t> buffer(4);
    boost::system::error_code eof;
    // The client writes nothing, so it is the client's close that ends this read, with eof and no
    // data. The server closes its own side only from that handler, which makes its close the
    // second of the two.
    serverStream->asyncReadSome(buffer, [&](const boost::system::error_code& ec, std::size_t) {
        eof = ec;
        serverStream->asyncClose([&](const boost::system::error_code& ec2) {
            EXPECT_FALSE(ec2);
            closes++;
        });
    });
    ASSERT_TRUE(runUntil([&] { return closes == 2; }));
    EXPECT_EQ(eof, err(CommonError::eof));
    // A close after the close reports success again.
    clientStream->asyncClose([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        closes++;
    });
    ASSERT_TRUE(runUntil([&] { return closes == 3; }));
}

// One stream against a peer played by the test through a recording carrier.
class StreamAlone : public RecordingLayerTest {};

TEST_F(StreamAlone, AbortFailsPendingOperationsInOrderAndResetsThePeer)
{
    logger->level = log::TRACE;
    make(false, true);
    std::shared_ptr<Stream> stream;
    layer->asyncWaitForStream([&](const boost::system::error_code&, std::shared_ptr<Stream> s) { stream = s; });
    // Type byte 05, stream id 2, flags 80 for SYN and a four-byte timestamp, followed by
    // extensions written as type, length and value: 1006 with four bytes, 1009 with none. The
    // layer is a server, so the even id 2 is the peer's and the SYN creates a stream.
    layer->handlePacket(fromHex("05 02 80 00000000 1006 0004 00000000 1009 0000"));
    drain(io);
    ASSERT_TRUE(stream);
    std::vector<std::string> order;
    stream->asyncAccept([&](const boost::system::error_code& ec) {
        EXPECT_EQ(ec, err(CommonError::aborted));
        order.push_back("open");
    });
    drain(io);
    // In SYN_RCVD the engine takes one segment and the rest of the write waits.
    std::string data(1000, 'd');
    stream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                       [&](const boost::system::error_code& ec) {
                           EXPECT_EQ(ec, err(CommonError::aborted));
                           order.push_back("write");
                       });
    std::vector<uint8_t> buffer(100);
    stream->asyncReadAll(buffer, [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_EQ(ec, err(CommonError::aborted));
        EXPECT_EQ(n, 0u);
        order.push_back("read");
    });
    drain(io);
    // All three operations must still be pending: the test plays a peer that sends nothing after
    // its SYN, so the accept gets no ACK, the write cannot finish and the read has no data.
    EXPECT_TRUE(order.empty());
    // Forgets the datagrams sent so far, so that the comparison below sees only what the abort
    // sends.
    sent->clear();
    stream->abort();
    // The second abort must have no effect: the checks below expect each handler once and a single
    // reset.
    stream->abort();
    drain(io);
    EXPECT_EQ(order, (std::vector<std::string>{"open", "write", "read"}));
    EXPECT_TRUE(logger->has("streaming", "Sending RST"));
    // 05 02 is the prefix for stream 2, 20 is the reset flag, and four zero bytes follow, which
    // makes seven bytes in all.
    EXPECT_EQ(*sent, std::vector<Bytes>{fromHex("05 02 20 00000000")});
    boost::system::error_code later;
    stream->asyncReadSome(buffer, [&](const boost::system::error_code& ec, std::size_t) { later = ec; });
    drain(io);
    EXPECT_EQ(later, err(CommonError::aborted));
    // Engine log lines stop with the abort.
    std::size_t records = logger->records.size();
    // An ACK for the aborted stream. Only records added from here on are examined, and records of
    // other modules are allowed, since the layer itself may still log.
    layer->handlePacket(fromHex("05 02 10 00000005"));
    drain(io);
    for (std::size_t i = records; i < logger->records.size(); i++) {
        EXPECT_NE(logger->records[i].module, "stream") << logger->records[i].message;
    }
}

TEST_F(StreamAlone, DroppingAnIdleStreamSendsNothing)
{
    logger->level = log::TRACE;
    make(true, false);
    auto stream = layer->createStream();
    // The stream was never opened, so the peer knows nothing of it and needs no reset. This
    // differs from dropping the last handle of an open stream, which does send one.
    stream.reset();
    drain(io);
    EXPECT_TRUE(sent->empty());
    EXPECT_FALSE(logger->has("streaming", "Sending RST"));
    // 2 is the first id a client hands out; finding nothing there shows that dropping the handle
    // also took the stream out of the layer's map.
    EXPECT_FALSE(layer->getImpl()->findStream(2));
}

// The peer's SYN|ACK for the client stream with the given one- or two-byte id prefix.
Bytes synAckFor(const Bytes& idPrefix)
{
    Bytes packet = fromHex("05");
    packet.insert(packet.end(), idPrefix.begin(), idPrefix.end());
    // Flags 90 for SYN|ACK and a four-byte timestamp, then the extensions as type, length and
    // value. The lengths are hexadecimal: 1001 carries 0010, that is 16 bytes, and 1007 carries 8.
    // Changing a value's size means changing its length field too.
    Bytes rest = fromHex("90 00000000 1001 0010 00000000 00002710 00000000 00000000"
                         " 1006 0004 00000000 1000 0004 0100 0100 1007 0008 0102030405060708");
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

TEST_F(StreamAlone, PacketsStayWithinTheCarrierLimitAndAtMostFifteenHundredBytes)
{
    struct Case {
        uint16_t carrierLimit;
        uint64_t streamId;
        Bytes prefix;
        std::size_t maxDatagram;
    };
    // In the first case the carrier would take 2000 bytes, so the ceiling of 1500 decides; in the
    // second the carrier's own 1024 does. Id 64 is encoded in two bytes, 40 40, which checks that
    // a longer prefix is counted against the limit as well.
    for (const Case& c : {Case{2000, 2, {0x02}, 1500}, Case{1024, 64, {0x40, 0x40}, 1024}}) {
        make(true, false);
        connection->packetSize = c.carrierLimit;
        // createStream adds 2 before it uses the counter, so 62 is stored here to get stream 64.
        StreamingImplTestAccess::setNextStreamId(*layer->getImpl(), c.streamId - 2);
        auto stream = layer->createStream();
        bool opened = false;
        stream->asyncOpen(1, [&](const boost::system::error_code& ec) { opened = !ec; });
        drain(io);
        layer->handlePacket(synAckFor(c.prefix));
        drain(io);
        ASSERT_TRUE(opened);
        std::string data(100000, 'z');
        bool written = false;
        stream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                           [&](const boost::system::error_code&) { written = true; });
        drain(io);
        // The handshake alone accounts for two datagrams, the SYN and the ACK. A third shows that
        // data went out, without which the size checks would see only small packets.
        ASSERT_GT(sent->size(), 2u);
        std::size_t largest = 0;
        for (const Bytes& d : *sent) {
            EXPECT_LE(d.size(), c.maxDatagram);
            EXPECT_EQ(Bytes(d.begin() + 1, d.begin() + 1 + static_cast<long>(c.prefix.size())), c.prefix);
            largest = std::max(largest, d.size());
        }
        // Five 256-byte segments fit in 1500 bytes, three in 1024.
        std::size_t perPacket = c.maxDatagram == 1500 ? 5 : 3;
        // Case one gives 1 + 1 + 5 + 20 + 5 * 264 = 1347 bytes, and a sixth segment would make
        // 1611, over 1500. Case two gives 1 + 2 + 5 + 20 + 3 * 264 = 820, and a fourth would make
        // 1084, over 1024. The 5 are the flags and the timestamp; the 8 are an extension's type
        // and length and the sequence number.
        EXPECT_EQ(largest, 1 + c.prefix.size() + 5 + 20 + perPacket * (8 + 256));
        // The test acknowledges no data, so the write is still pending and refers to data and
        // written. Stopping the layer here completes it while both are in scope, before the next
        // pass builds a new layer.
        finish();
        sent->clear();
        stream.reset();
        drain(io);
    }
}

// The carrier takes each packet's bytes before it returns, so a pump run
// sends everything the engine has ready, without waiting for completions,
// and the packets of one run leave together.
TEST_F(StreamAlone, ReadyPacketsLeaveInOneRunWithoutWaitingForCompletions)
{
    make(true, false);
    // From here on the carrier stores the completion handlers instead of posting them, so any
    // packet sent after the first has gone out without a completed send before it.
    connection->holdCompletions = true;
    auto stream = layer->createStream();
    bool opened = false;
    stream->asyncOpen(1, [&](const boost::system::error_code& ec) { opened = !ec; });
    drain(io);
    ASSERT_EQ(sent->size(), 1u);
    layer->handlePacket(synAckFor({0x02}));
    drain(io);
    ASSERT_TRUE(opened);
    EXPECT_EQ(sent->size(), 2u) << "the ACK does not wait for the SYN's completion";
    std::string data(4000, 'w');
    stream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                       [](const boost::system::error_code&) {});
    std::size_t largestRun = 0;
    for (int i = 0; i < 100; i++) {
        std::size_t before = sent->size();
        // poll_one runs a single handler, so the growth of sent over one pass is the number of
        // datagrams that handler sent. At three 256-byte segments, or 768 bytes, to a packet the
        // 4000 bytes need six packets; the test asks for three of them in one run.
        if (io.poll_one() == 0) {
            break;
        }
        largestRun = std::max(largestRun, sent->size() - before);
    }
    EXPECT_GE(largestRun, 3u) << "the data packets of the write leave in one run of the pump";
    connection->holdCompletions = false;
    // The list is moved out before the handlers are called, so a handler that sends again cannot
    // change the list being walked. holdCompletions is already off, so such a send gets its
    // completion posted as usual.
    for (auto& h : std::exchange(connection->held, {})) {
        h({});
    }
    // Called here and not left to TearDown, because the write may still be pending and its span
    // points into the local data.
    finish();
}

// Two layers whose datagrams the test carries by hand, to decide which
// arrive together.
class HandCarried : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<RecordingConnection> clientLink = std::make_shared<RecordingConnection>(io);
    std::shared_ptr<RecordingConnection> serverLink = std::make_shared<RecordingConnection>(io);
    std::unique_ptr<Streaming> client;
    std::unique_ptr<Streaming> server;
    std::shared_ptr<Stream> clientStream;
    std::shared_ptr<Stream> serverStream;

    void SetUp() override
    {
        client = std::make_unique<Streaming>(io, logger, clientLink, StreamingConfig{});
        server = std::make_unique<Streaming>(io, logger, serverLink, acceptingServerConfig());
    }
    void TearDown() override
    {
        client->stop();
        server->stop();
        drain(io);
    }
    // Hands over what each side sent, one datagram per turn, until both are quiet.
    void exchange()
    {
        // The limit of 50 rounds keeps the test from hanging if the two sides never fall silent.
        for (int round = 0; round < 50 && (!clientLink->sent->empty() || !serverLink->sent->empty()); round++) {
            for (auto [from, to] : {std::pair{clientLink.get(), server.get()}, std::pair{serverLink.get(), client.get()}}) {
                // Takes the list away before delivering, because handling a datagram and draining
                // can make either side send more. What is sent meanwhile lands in an empty list
                // and waits for a later turn.
                std::vector<Bytes> datagrams = std::exchange(*from->sent, {});
                for (const Bytes& d : datagrams) {
                    to->handlePacket(d);
                    drain(io);
                }
            }
        }
    }
    void open()
    {
        server->asyncWaitForStream([&](const boost::system::error_code&, std::shared_ptr<Stream> s) {
            serverStream = s;
            s->asyncAccept([](const boost::system::error_code&) {});
        });
        clientStream = client->createStream();
        bool opened = false;
        clientStream->asyncOpen(1, [&](const boost::system::error_code& ec) { opened = !ec; });
        // Lets the open put its SYN into the recording first; exchange returns at once when
        // neither side has sent anything.
        drain(io);
        exchange();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(serverStream);
    }
};

// The engine extensions of a stream datagram behind a one-byte stream id:
// type and value.
std::vector<std::pair<uint16_t, Bytes>> extensionsOf(const Bytes& datagram)
{
    std::vector<std::pair<uint16_t, Bytes>> out;
    std::size_t at = 2 + 1 + 4; // 0x05, id, flags, timestamp
    // Four bytes must be left for a type and a length. A bare reset such as 05 02 20 00000000 is 7
    // bytes long, so the loop does not start and the result is empty.
    while (at + 4 <= datagram.size()) {
        // Both fields are big-endian: the bytes 10 06 give 0x1000 | 0x06 = 0x1006.
        uint16_t type = static_cast<uint16_t>(datagram[at] << 8 | datagram[at + 1]);
        std::size_t length = static_cast<std::size_t>(datagram[at + 2] << 8 | datagram[at + 3]);
        at += 4;
        // A length that points past the end stops the walk; the extensions read before it are
        // still returned.
        if (at + length > datagram.size()) {
            break;
        }
        out.emplace_back(type, Bytes(datagram.begin() + static_cast<long>(at),
                                     datagram.begin() + static_cast<long>(at + length)));
        at += length;
    }
    return out;
}

uint32_t u32At(const Bytes& b, std::size_t at)
{
    // Reads big-endian, so 00 00 27 10 gives 10000. Each shifted byte is widened to uint32_t
    // first, since a byte of 0x80 or more shifted by 24 does not fit a signed int. The caller must
    // make sure that four bytes exist from at onwards.
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Data that arrives together is handled together: one ACK, sent after the
// last of them, acknowledges every segment; and the data reads back whole and
// in order.
TEST_F(HandCarried, DatagramsHandledTogetherAreAnsweredWithOneAck)
{
    open();
    Bytes data(6 * VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    for (std::size_t i = 0; i < data.size(); i++) {
        // i * 7 alone repeats every 256 bytes, which would hide segments that were swapped. The i
        // / 251 term shifts the pattern: byte 0 is 0, while byte 256 is 1793 mod 256 = 1.
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    clientStream->asyncWrite(data, [](const boost::system::error_code&) {});
    drain(io);
    std::vector<Bytes> together = std::exchange(*clientLink->sent, {});
    ASSERT_GE(together.size(), 2u) << "more than one datagram, or there is nothing to coalesce";
    uint32_t lastSeq = 0;
    std::size_t segments = 0;
    for (const Bytes& d : together) {
        for (const auto& [type, value] : extensionsOf(d)) {
            if (type == VELTO_STREAM_EXTENSION_DATA) {
                // A data extension starts with its sequence number. The client's numbers start at
                // 0 by default, so a plain maximum finds the last one without regard to wrapping.
                lastSeq = std::max(lastSeq, u32At(value, 0));
                segments++;
            }
        }
    }
    ASSERT_GE(segments, 2u);
    for (const Bytes& d : together) {
        // The io_context is not run between these calls, so the server takes in the whole batch
        // before anything it has posted can run.
        server->handlePacket(d);
    }
    EXPECT_TRUE(serverLink->sent->empty()) << "no answer inside the batch";
    drain(io);
    ASSERT_EQ(serverLink->sent->size(), 1u);
    std::optional<uint32_t> acked;
    for (const auto& [type, value] : extensionsOf(serverLink->sent->front())) {
        if (type == VELTO_STREAM_EXTENSION_ACK) {
            acked = u32At(value, 0);
        }
    }
    ASSERT_TRUE(acked);
    EXPECT_EQ(*acked, lastSeq);

    // The ACK was only looked at and still lies in the server's list. This hands it to the client,
    // which can then send whatever part of the write it was holding back.
    exchange();
    Bytes received(data.size());
    bool read = false;
    serverStream->asyncReadAll(received, [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, data.size());
        read = true;
    });
    // Each pass runs what is ready and carries the datagrams across, until the read has all its
    // bytes; the count of 20 bounds the wait if it never does.
    for (int i = 0; i < 20 && !read; i++) {
        drain(io);
        exchange();
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(received, data);
}

// The layers pass their clock into the engines; on a clock that wraps its 32
// bits mid-transfer, over a link that loses datagrams, the retransmission
// timers still fire and every byte arrives.
TEST(StreamClock, TransferOverALossyLinkCrossesTheClockWrap)
{
    boost::asio::io_context io;
    auto logger = std::make_shared<CapturingLogger>();
    // A fifth of the datagrams is lost in each direction, with no duplicates and no reordering.
    // Fixed seeds make the random sequences repeatable, and two different ones keep the directions
    // from losing in step.
    auto clientLink = std::make_shared<LossyConnection>(io, LinkOptions{0.2, 0, 0, 7});
    auto serverLink = std::make_shared<LossyConnection>(io, LinkOptions{0.2, 0, 0, 8});
    StreamingConfig serverConfig;
    serverConfig.isClient = false;
    serverConfig.acceptPeerStreams = true;
    auto client = std::make_shared<Streaming>(io, logger, clientLink, StreamingConfig{});
    auto server = std::make_shared<Streaming>(io, logger, serverLink, serverConfig);
    clientLink->setPeer(server);
    serverLink->setPeer(client);
    const auto start = std::chrono::steady_clock::now();
    auto nearWrap = [start] {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Starts at 4294967245, and the layer's now() keeps the low 32 bits, so the engines see
        // the clock jump to 0 after 51 ms. The sum is made in 64 bits, which lets the test tell
        // afterwards whether the wrap was passed.
        return static_cast<uint64_t>(0xFFFFFFFFu - 50u) + static_cast<uint64_t>(elapsed.count());
    };
    // Installed before any stream exists, so that no engine sees time jump from the steady clock
    // to this one.
    client->getImpl()->setClock(nearWrap);
    server->getImpl()->setClock(nearWrap);

    std::string text(20000, 0);
    for (std::size_t i = 0; i < text.size(); i++) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    std::string received(text.size(), 0);
    std::shared_ptr<Stream> serverStream;
    bool readDone = false;
    uint64_t readDoneAt = 0;
    boost::system::error_code readError;
    server->asyncWaitForStream([&](const boost::system::error_code& ec, std::shared_ptr<Stream> s) {
        ASSERT_FALSE(ec);
        // The accept handler runs after this one has returned, so it reaches the stream through
        // serverStream and not through the parameter s, which is gone by then.
        serverStream = s;
        s->asyncAccept([&](const boost::system::error_code& accepted) {
            ASSERT_FALSE(accepted);
            serverStream->asyncReadAll(std::span<uint8_t>(reinterpret_cast<uint8_t*>(received.data()), received.size()),
                                       [&](const boost::system::error_code& ec2, std::size_t) {
                                           readError = ec2;
                                           readDone = true;
                                           readDoneAt = nearWrap();
                                       });
        });
    });
    std::shared_ptr<Stream> clientStream = client->createStream();
    clientStream->asyncOpen(5, [&](const boost::system::error_code& ec) {
        ASSERT_FALSE(ec);
        clientStream->asyncWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                 [](const boost::system::error_code& written) { EXPECT_FALSE(written); });
    });
    const auto deadline = start + std::chrono::seconds(30);
    while (!readDone && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(5));
        io.restart();
    }
    EXPECT_TRUE(readDone);
    EXPECT_FALSE(readError) << readError.message();
    EXPECT_TRUE(received == text);
    // A transfer finished within the first 50 ms would prove nothing about the wrap, so the time
    // of the last read is checked in 64 bits.
    EXPECT_GT(readDoneAt, 0xFFFFFFFFull) << "the clock wrapped before the last byte arrived";
    // Shows that datagrams really were lost; without a loss the retransmission timers would not
    // have been put to use.
    EXPECT_GT(clientLink->droppedCount + serverLink->droppedCount, 0u);
    client->stop();
    server->stop();
    // The context may have been left stopped by the loop above, so it is restarted to run what the
    // two stops posted while the locals that the handlers refer to still exist.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
}

} // namespace
} // namespace test
} // namespace velto::streaming
