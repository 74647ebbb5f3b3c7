// The stream layer: ids, routing of datagrams, resets, peer streams, stop.

#include "memory_connection.hpp"

#include <streaming_cpp/stream.hpp>
#include <streaming_cpp/stream_impl.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace velto::streaming {

namespace test {
namespace {

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StreamingLayer : public RecordingLayerTest {
protected:
    // A SYN from the peer for the stream id (one byte of varint).
    static Bytes syn(uint8_t id)
    {
        // The id has to stay below 64, because the top two bits of the first varint byte give its
        // length: 41 2C is a two-byte id. In the body, 80 is the SYN flag and 1003 0004 00000016
        // carries the port that the accept test reads back as 0x16.
        return fromHex("05") + Bytes{id} +
               fromHex("80 00000000 1006 0004 00000000 1000 0004 0100 0100 1003 0004 00000016 1009 0000");
    }
};

TEST_F(StreamingLayer, IdsGoUpByTwoFromTheSideParity)
{
    for (bool isClient : {true, false}) {
        make(isClient, false);
        std::vector<std::shared_ptr<Stream>> streams;
        for (int i = 0; i < 3; i++) {
            streams.push_back(layer->createStream());
        }
        uint64_t first = isClient ? 2 : 3;
        // A client layer must hold 2, 4 and 6, a server layer 3, 5 and 7. The ids are looked up in
        // the table, since the stream handles are not asked for theirs.
        for (uint64_t id = first; id < first + 6; id += 2) {
            EXPECT_TRUE(layer->getImpl()->findStream(id)) << id;
        }
        // One step below the first id is 0 for a client and 1 for a server, and neither may be
        // handed out.
        EXPECT_FALSE(layer->getImpl()->findStream(first - 2));
        layer->stop();
    }
}

// Ids travel as varints, where two of the 64 bits mark the length, so 2^62 - 1 is the largest id
// that can be encoded.
TEST_F(StreamingLayer, IdSpaceEndsBelowTwoToTheSixtyTwo)
{
    struct Case {
        bool isClient;
        uint64_t next;
        uint64_t last;
    };
    for (const Case& c : {Case{true, (1ull << 62) - 4, (1ull << 62) - 2}, Case{false, (1ull << 62) - 3, (1ull << 62) - 1}}) {
        make(c.isClient, false);
        // The new stream is looked up two above the value set here: a client counter of 2^62 - 4
        // gives the id 2^62 - 2.
        StreamingImplTestAccess::setNextStreamId(*layer->getImpl(), c.next);
        auto last = layer->createStream();
        ASSERT_TRUE(last);
        EXPECT_TRUE(layer->getImpl()->findStream(c.last));
        // The next id would be 2^62 or 2^62 + 1. The call is made twice because the refusal has to
        // last and not let a later call wrap round to a used id.
        EXPECT_FALSE(layer->createStream());
        EXPECT_FALSE(layer->createStream());
        layer->stop();
    }
}

TEST_F(StreamingLayer, DatagramsForUnknownIdsAreDroppedOrReset)
{
    struct Case {
        const char* in;
        const char* reply; // empty: no reply
    };
    // A row reads as 05, the varint id, a flag byte (10 ACK, 20 RST, 80 SYN) and four more bytes;
    // a reset repeats the id with flag 20. A reset is not answered with a reset, or two layers
    // could keep each other busy. The first and last rows both end at the flag byte, yet the
    // ten-byte one is answered, so a missing tail alone does not silence the layer.
    const Case cases[] = {
        {"05 07 10", ""},
        {"05 07 10 00 00 00 01", "05 07 20 00 00 00 00"},
        {"05 41 2C 10 00 00 00 01", "05 41 2C 20 00 00 00 00"},
        {"05 07 20 00 00 00 00", ""},
        {"05 07 30 00 00 00 00", ""},                     // any packet with the RST bit
        {"05 C0 01 02", ""},                              // an eight-byte id cut short
        {"05 80 00 00 07", ""},                           // nothing after the id
        {"05 07 90 00 00 00 00", "05 07 20 00 00 00 00"}, // SYN|ACK
        {"05 03 80 00 00 00 00", "05 03 20 00 00 00 00"}, // SYN for a peer id, peer streams not accepted
        {"05 C0 00 00 00 00 00 00 07 10", "05 07 20 00 00 00 00"}, // answered with the shortest id form
    };
    // Peer streams are off, so the SYN for id 3, which has the right parity for a server's stream,
    // still ends in a reset.
    make(true, false);
    for (const Case& c : cases) {
        sent->clear();
        layer->handlePacket(fromHex(c.in));
        // Replies are looked at after the queued handlers have run, and the list is cleared per
        // row so that one row's reply can't count for the next.
        drain(io);
        if (std::string(c.reply).empty()) {
            EXPECT_TRUE(sent->empty()) << c.in;
        } else {
            ASSERT_EQ(sent->size(), 1u) << c.in;
            EXPECT_EQ(sent->front(), fromHex(c.reply)) << c.in;
        }
    }
}

TEST_F(StreamingLayer, PeerStreamsAreCreatedOnlyInThePeersIdSpace)
{
    make(true, true);
    std::shared_ptr<Stream> accepted;
    boost::system::error_code waitError;
    int waits = 0;
    layer->asyncWaitForStream([&](const boost::system::error_code& ec, std::shared_ptr<Stream> s) {
        waits++;
        waitError = ec;
        accepted = s;
    });
    boost::system::error_code secondWait;
    drain(io);
    // The first wait is still pending, so this one fails at once and must leave the first in
    // place: the stream for id 5 later reaches the first handler.
    layer->asyncWaitForStream([&](const boost::system::error_code& ec, std::shared_ptr<Stream>) { secondWait = ec; });
    drain(io);
    EXPECT_EQ(secondWait, make_error_code(CommonError::operation_in_progress));

    // Id 4 is even and so belongs to this client's own space. No stream 4 exists, so the SYN is
    // answered with a reset and the waiting handler stays untouched.
    layer->handlePacket(syn(4));
    drain(io);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->front(), fromHex("05 04 20 00000000"));
    EXPECT_EQ(waits, 0);

    sent->clear();
    layer->handlePacket(syn(5));
    drain(io);
    // A SYN that creates a stream gets no answer until the application calls asyncAccept.
    EXPECT_TRUE(sent->empty());
    ASSERT_EQ(waits, 1);
    EXPECT_FALSE(waitError);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->getPort(), 0x16u);

    // A default error_code means success, so the variable starts with a value that shows whether
    // the handler has run.
    boost::system::error_code acceptError = make_error_code(CommonError::never_here);
    accepted->asyncAccept([&](const boost::system::error_code& ec) { acceptError = ec; });
    drain(io);
    // The SYN|ACK carries the first responder nonce, least significant byte first.
    ASSERT_EQ(sent->size(), 1u);
    const Bytes& synAck = sent->front();
    EXPECT_EQ(Bytes(synAck.begin(), synAck.begin() + 3), fromHex("05 05 90"));
    EXPECT_EQ(Bytes(synAck.end() - 12, synAck.end()), fromHex("1007 0008 0100000000000000"));
    EXPECT_EQ(acceptError, make_error_code(CommonError::never_here)) << "completes on OPENED only";
    // Giving up the handle must not lose the pending accept: its handler still runs, with aborted,
    // when the layer is finished.
    accepted.reset();
    finish();
    EXPECT_EQ(acceptError, make_error_code(CommonError::aborted));
}

TEST_F(StreamingLayer, SynForAnExistingOwnStreamIsNeitherDeliveredNorAnswered)
{
    make(true, true);
    auto own = layer->createStream();
    int waits = 0;
    layer->asyncWaitForStream([&](const boost::system::error_code&, std::shared_ptr<Stream>) { waits++; });
    // Id 2 is in the table, so the reset for unknown ids does not apply, and the parity is wrong
    // for a peer stream, so the waiter is not called either.
    layer->handlePacket(syn(2));
    drain(io);
    EXPECT_TRUE(sent->empty());
    EXPECT_EQ(waits, 0);
    finish();
}

TEST_F(StreamingLayer, ExhaustedResponderNoncesAnswerTheSynWithAReset)
{
    make(false, true);
    // One more step from UINT64_MAX would wrap to 0 and start repeating nonces. Id 2 is valid for
    // a client peer of this server layer, so the reset can be put down to the counter alone, and
    // no half-made stream may stay in the table.
    StreamingImplTestAccess::setResponderNonceCounter(*layer->getImpl(), UINT64_MAX);
    layer->handlePacket(syn(2));
    drain(io);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->front(), fromHex("05 02 20 00000000"));
    EXPECT_FALSE(layer->getImpl()->findStream(2));
}

TEST_F(StreamingLayer, StopAbortsStreamsAndLaterStreamsAreBornAborted)
{
    make(true, false);
    auto opened = layer->createStream();
    boost::system::error_code openError;
    opened->asyncOpen(80, [&](const boost::system::error_code& ec) { openError = ec; });
    drain(io);
    ASSERT_EQ(sent->size(), 1u); // the SYN
    sent->clear();

    boost::system::error_code waitError;
    layer->asyncWaitForStream([&](const boost::system::error_code& ec, std::shared_ptr<Stream>) { waitError = ec; });
    drain(io);
    layer->stop();
    // The second stop must change nothing; the check for a single datagram below would catch a
    // second reset.
    layer->stop();
    drain(io);
    EXPECT_EQ(openError, make_error_code(CommonError::aborted));
    EXPECT_EQ(waitError, make_error_code(CommonError::stopped));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->front(), fromHex("05 02 20 00000000"));

    sent->clear();
    // After stop, createStream still returns a stream rather than null, and the failure arrives
    // through the open handler. Callers therefore need no separate check for a stopped layer.
    auto late = layer->createStream();
    ASSERT_TRUE(late);
    boost::system::error_code lateError;
    late->asyncOpen(80, [&](const boost::system::error_code& ec) { lateError = ec; });
    drain(io);
    EXPECT_EQ(lateError, make_error_code(CommonError::aborted));
    EXPECT_TRUE(sent->empty()) << "an IDLE stream needs no reset";

    // The aborted streams left the table: their datagrams get resets.
    layer->handlePacket(fromHex("05 02 10 00000001"));
    // Id 4 is the one the late stream would have had, 2 being taken by the first. Neither may be
    // found any more.
    layer->handlePacket(fromHex("05 04 10 00000001"));
    drain(io);
    EXPECT_EQ(*sent, (std::vector<Bytes>{fromHex("05 02 20 00000000"), fromHex("05 04 20 00000000")}));
}

TEST_F(StreamingLayer, WithTheConnectionGoneNothingIsSentAndNothingBreaks)
{
    make(true, false);
    auto stream = layer->createStream();
    boost::system::error_code openError;
    stream->asyncOpen(80, [&](const boost::system::error_code& ec) { openError = ec; });
    // The open has been requested before the connection goes away. It stays pending without an
    // error until finish() aborts it, while an open begun afterwards fails with not_connected.
    connection.reset();
    drain(io);
    // Whatever the first open managed to send is dropped here, so the check below covers the
    // datagram for id 7, which would get a reset over a live connection.
    sent->clear();
    layer->handlePacket(fromHex("05 07 10 00000001"));
    drain(io);
    EXPECT_TRUE(sent->empty());
    EXPECT_FALSE(openError);
    // A second stream cannot open without a connection.
    auto second = layer->createStream();
    boost::system::error_code secondError;
    second->asyncOpen(80, [&](const boost::system::error_code& ec) { secondError = ec; });
    drain(io);
    EXPECT_EQ(secondError, make_error_code(CommonError::not_connected));
    finish();
    EXPECT_EQ(openError, make_error_code(CommonError::aborted));
}

TEST_F(StreamingLayer, ConfigText)
{
    StreamingConfig config;
    // The two memory limits have no default and are left out of the text until they are set. The
    // disableNonce flag set below does not show in the text at all.
    EXPECT_EQ(config.toString(), "isClient: 1 acceptPeerStreams: 0 startSequenceNumber: 0");
    config.isClient = false;
    config.acceptPeerStreams = true;
    config.maxRecvMemory = 1000;
    config.maxSendMemory = 2000;
    config.startSequenceNumber = 7;
    config.disableNonce = true;
    EXPECT_EQ(config.toString(),
              "isClient: 0 acceptPeerStreams: 1 maxRecvMemory: 1000 maxSendMemory: 2000 startSequenceNumber: 7");
}

// A freed segment is handed out again, but as a new one would be: nothing
// of what its last user left in it shows, and a segment of another size is
// never mistaken for it.
TEST(StreamingAllocatorBudget, ReusedSegmentsComeBackZeroedAndOfTheirOwnSize)
{
    StreamingAllocator allocator(std::nullopt, std::nullopt);
    auto* used = allocator.allocRecvSegment(300);
    ASSERT_NE(used, nullptr);
    std::memset(used->data, 0xAB, 300);
    uint8_t* data = used->data;
    // This overwrites the header too, including the data pointer and the capacity. Both are put
    // back before the free, which needs a valid segment; the other fields keep the 0xCD bytes so
    // that leftovers would show.
    std::memset(used, 0xCD, sizeof(*used));
    used->data = data;
    used->capacity = 300;
    allocator.freeRecvSegment(used);
    auto* again = allocator.allocRecvSegment(300);
    ASSERT_EQ(again, used) << "the freed segment is reused";
    EXPECT_EQ(again->capacity, 300u);
    EXPECT_EQ(again->data, data);
    velto_stream_recv_segment zeroed{};
    zeroed.data = data;
    zeroed.capacity = 300;
    // Comparing the whole struct also covers fields this test does not name: apart from data and
    // capacity everything must be zero.
    EXPECT_EQ(std::memcmp(again, &zeroed, sizeof(zeroed)), 0);
    EXPECT_TRUE(std::all_of(data, data + 300, [](uint8_t b) { return b == 0; }));
    allocator.freeRecvSegment(again);
    auto* other = allocator.allocRecvSegment(100);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->capacity, 100u);
    // The freed 300 bytes no longer count, even if the allocator keeps them for reuse.
    EXPECT_EQ(allocator.usedRecvMemory(), 100u);
    allocator.freeRecvSegment(other);
}

// The limit is compared with the use before the request. With a budget of 1000, requests of 256
// are granted at 0, 256, 512 and 768, which brings the use to 1024, and the fifth is refused. Use
// can thus pass the budget by part of one segment. Freeing one brings it back to 768 and the next
// request succeeds.
TEST(StreamingAllocatorBudget, TheBudgetIsTestedAgainstWhatIsInUse)
{
    StreamingAllocator allocator(1000, std::nullopt);
    std::vector<velto_stream_recv_segment*> granted;
    for (int i = 0; i < 4; i++) {
        auto* segment = allocator.allocRecvSegment(256);
        ASSERT_NE(segment, nullptr) << i;
        EXPECT_EQ(segment->capacity, 256u);
        granted.push_back(segment);
    }
    EXPECT_EQ(allocator.usedRecvMemory(), 1024u);
    EXPECT_EQ(allocator.allocRecvSegment(256), nullptr);
    allocator.freeRecvSegment(granted.back());
    granted.pop_back();
    auto* again = allocator.allocRecvSegment(256);
    ASSERT_NE(again, nullptr);
    granted.push_back(again);
    // Send segments have no budget here.
    std::vector<velto_stream_send_segment*> sendSegments;
    for (int i = 0; i < 50; i++) {
        sendSegments.push_back(allocator.allocSendSegment(256));
        ASSERT_NE(sendSegments.back(), nullptr);
    }
    for (auto* s : sendSegments) {
        allocator.freeSendSegment(s);
    }
    for (auto* s : granted) {
        allocator.freeRecvSegment(s);
    }
    EXPECT_EQ(allocator.usedRecvMemory(), 0u);
    EXPECT_EQ(allocator.usedSendMemory(), 0u);
}

} // namespace
} // namespace test
} // namespace velto::streaming
