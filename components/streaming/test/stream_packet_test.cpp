// Wire format: the packets the engine builds, and what it does with packets
// it receives.

#include "stream_fixture.h"

namespace velto::streamtest {
namespace {

using StreamPacket = OneEngine;

// Turns hex text into bytes, skipping spaces between them, so that packets can be grouped by
// field. Digits must come in unbroken pairs, since each step takes two characters: "10 00ff" gives
// the three bytes 0x10, 0x00 and 0xff. An odd digit at the end would carry the pointer past the
// terminator.
Bytes hex(const char* text)
{
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Connects two real engines and compares whole packets. A packet is one flags byte and a four-byte
// timestamp, then extensions of a two-byte type, a two-byte length and the value, with every
// number big-endian.
TEST_F(StreamPacket, HandshakePacketsAreLaidOutByteForByte)
{
    Simulation sim;
    std::vector<Bytes> fromA;
    std::vector<Bytes> fromB;
    // The filter serves as a tap: it copies packets into one list per sender and returns false, so
    // that none is dropped.
    sim.dropFilter = [&](const Endpoint& from, const Bytes& p) {
        (from.name() == "a" ? fromA : fromB).push_back(p);
        return false;
    };
    // Has to be set before connecting, because b announces it in its SYN|ACK. Four different bytes
    // make a wrong byte order visible, and a's first ACK must name the same number as the highest
    // it has received.
    velto_stream_set_start_sequence_number(sim.b.stream(), 0x01020304);
    ASSERT_TRUE(sim.connect(4242));
    // More packets than these may have passed by the time both sides are established; the checks
    // only need the ones they index.
    ASSERT_GE(fromA.size(), 2u);
    ASSERT_GE(fromB.size(), 1u);
    // The SYN takes 5 + 8 + 8 + 8 + 4 = 33 bytes. The content type 4242 appears as 0x1092, the
    // segment sizes as 0x0100 (256) each, and the last extension has no value at all.
    EXPECT_EQ(fromA[0], hex("80 00000000"
                            " 1006 0004 00000000"
                            " 1000 0004 0100 0100"
                            " 1003 0004 00001092"
                            " 1009 0000"));
    // The window of 10000 appears as 0x2710. The eight bytes under 1007 are b's nonce, which a
    // must send back under 1008.
    EXPECT_EQ(fromB[0], hex("90 00000000"
                            " 1001 0010 00000000 00002710 00000000 00000000"
                            " 1006 0004 01020304"
                            " 1000 0004 0100 0100"
                            " 1007 0008 0100000000000000"));
    // The nonce response stands in front of the ACK extension. Once b has seen its own bytes come
    // back it sets nonceVerified.
    EXPECT_EQ(fromA[1], hex("10 00000001"
                            " 1008 0008 0100000000000000"
                            " 1001 0010 01020304 00002710 00000000 00000000"));
    EXPECT_EQ(sim.a.stream()->state, VELTO_STREAM_STATE_ESTABLISHED);
    EXPECT_EQ(sim.b.stream()->state, VELTO_STREAM_STATE_ESTABLISHED);
    EXPECT_EQ(sim.b.stream()->nonceVerified, 1);

    // Data, then the FIN, with the counter advancing per packet.
    fromA.clear();
    size_t written = 0;
    velto_stream_write_buffer(sim.a.stream(), sim.now, "hi", 2, &written);
    // The write alone does not put a packet on the link here; pumping the engine does.
    sim.a.pump();
    ASSERT_EQ(fromA.size(), 1u);
    // The data extension is 6 bytes long: four for sequence number 1, then the two characters. The
    // timestamp is 2 because a's SYN and first ACK used 0 and 1.
    EXPECT_EQ(fromA[0], hex("10 00000002"
                            " 1001 0010 01020304 00002710 00000000 00000000"
                            " 1002 0006 00000001 6869"));
}

// A reset can be built with or without a stream, and both ways must give the same bytes. A result
// of 0 means that no packet was built.
TEST_F(StreamPacket, ResetPacketIsFiveFixedBytes)
{
    uint8_t buffer[8];
    // Filled with a value other than zero, so that the zero timestamp in the result must have been
    // written.
    memset(buffer, 0xee, sizeof(buffer));
    EXPECT_EQ(velto_stream_create_rst_packet(buffer, 4), 0u);
    ASSERT_EQ(velto_stream_create_rst_packet(buffer, sizeof(buffer)), 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), hex("20 00000000"));
    // With the counter at 77, the timestamp field must still be zero and the counter must stay
    // put: a reset uses up no timestamp.
    s()->packetCounter = 77;
    ASSERT_EQ(velto_stream_create_packet(s(), now, buffer, sizeof(buffer), ET_RST), 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), hex("20 00000000"));
    EXPECT_EQ(s()->packetCounter, 77u);
    // A timeout is an event without a packet of its own, so nothing is built for it.
    EXPECT_EQ(velto_stream_create_packet(s(), now, buffer, sizeof(buffer), ET_TIMEOUT), 0u);
}

// The room is checked against a fixed minimum, not against what the packet turns out to need: 5
// for the header, 20 for an ACK extension without pairs and 16 for two pairs, 41 in all.
TEST_F(StreamPacket, AckNeedsRoomForTwoSackPairsAndAFailedBuildUsesATimestamp)
{
    establishAsResponder();
    e.captureLog(true);
    uint32_t counter = s()->packetCounter;
    Bytes buffer(100);
    EXPECT_EQ(velto_stream_create_packet(s(), now, buffer.data(), 5 + 20 + 15, ET_ACK), 0u);
    EXPECT_TRUE(logged("Invalid packet, packetSize 0"));
    // With 41 bytes of room the build succeeds, although there are no holes to report and the
    // packet takes just 25.
    ASSERT_EQ(velto_stream_create_packet(s(), now, buffer.data(), 5 + 20 + 16, ET_ACK), 25u);
    // The failed build above took the timestamp equal to counter, so this packet carries the next
    // one.
    EXPECT_EQ(readU32(buffer.data() + 1), counter + 1);
    // A SYN|ACK needs its fixed parts too.
    EXPECT_EQ(velto_stream_create_packet(s(), now, buffer.data(), 40, ET_SYN_ACK), 0u);
}

// Five bytes without extensions are a valid packet. Its timestamp is taken for the echo, but it
// brings no data, so recvMax stays and no acknowledgment is sent.
TEST_F(StreamPacket, TimestampOnlyHeaderAdvancesTheEcho)
{
    establishAsResponder();
    uint32_t recvMax = s()->recvMax;
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, 1000).bytes());
    EXPECT_EQ(s()->timestampEcho, 1000u);
    EXPECT_EQ(s()->recvMax, recvMax);
    EXPECT_TRUE(sent.empty());
    // Shorter than a header: ignored.
    e.receive(hex("10 0000ffff"));
    EXPECT_EQ(s()->timestampEcho, 0xffffu);
    // These three bytes cannot hold a timestamp, so the echo keeps the value from the packet
    // before.
    e.receive(hex("10 00ff"));
    EXPECT_EQ(s()->timestampEcho, 0xffffu);
}

// The extension list is checked as a whole before any of it is applied. The ACK extension in front
// is well formed, yet neither the timestamp 500 nor the data may take effect.
TEST_F(StreamPacket, ExtensionRunningPastTheEndDropsThePacketBeforeAnything)
{
    establishAsResponder();
    e.captureLog(true);
    Bytes packet = PacketBuilder(VELTO_STREAM_FLAG_ACK, 500).ack(0, 10000, 0).data(1, {1, 2, 3}).bytes();
    // The data extension is the last one and takes 4 bytes of type and length, 4 of sequence
    // number and 3 of payload.
    size_t dataExtension = packet.size() - 11;
    // Offset 3 is the low byte of the length, which goes from 7 to 8.
    packet[dataExtension + 3]++; // its length now runs one byte past the end
    e.receive(packet);
    EXPECT_TRUE(logged("malformed extension list, dropping packet"));
    EXPECT_EQ(s()->timestampEcho, 1u);
    EXPECT_EQ(s()->recvMax, 0u);
    EXPECT_TRUE(sent.empty());
}

// A bad length inside a well-formed list costs just that extension, unlike a list that runs past
// the end, which costs the packet.
TEST_F(StreamPacket, AckExtensionOfBadLengthIsSkippedAndTheRestApplied)
{
    establishAsResponder();
    e.captureLog(true);
    // 12 is short of the fixed 16 bytes, and 20 leaves half a pair after them.
    for (size_t length : {12u, 20u}) {
        e.logLines.clear();
        Bytes value(length, 0);
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                      .ext(VELTO_STREAM_EXTENSION_ACK, value)
                      .data(s()->recvTop + 1, {4})
                      .bytes());
        EXPECT_TRUE(logged("invalid ack extension length. " + std::to_string(length) + " is not 16 + 8*n"));
    }
    // Both rounds sent the next number in order, so reaching 2 proves that the data behind each
    // bad ACK was taken.
    EXPECT_EQ(s()->recvTop, 2u);
    // 16 bytes carry no pairs and are fine.
    e.logLines.clear();
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).bytes());
    for (const auto& line : e.logLines) {
        EXPECT_EQ(line.find("invalid"), std::string::npos) << line;
    }
}

// One handshake packet and its outcome. The error is compared with a whole log line, not a part of
// one.
struct SynCase {
    const char* name;
    std::function<Bytes()> packet;
    const char* error; // null: accepted
};

// Feeds handshake packets to a fresh endpoint per case, since an accepted one changes the state. A
// refused packet must log its error and leave the state where it was, so that a good one can still
// follow.
TEST_F(StreamPacket, SynAndSynAckValidation)
{
    const SynCase synCases[] = {
        {"no extensions", [] { return PacketBuilder(VELTO_STREAM_FLAG_SYN, 0).bytes(); }, "invalid syn packet"},
        {"short syn value",
         [] { return PacketBuilder(VELTO_STREAM_FLAG_SYN, 0).ext(VELTO_STREAM_EXTENSION_SYN, {0, 1}).bytes(); },
         "invalid syn packet"},
        {"no segment sizes", [] { return PacketBuilder(VELTO_STREAM_FLAG_SYN, 0).u32(VELTO_STREAM_EXTENSION_SYN, 5).bytes(); },
         nullptr},
    };
    for (const SynCase& c : synCases) {
        Endpoint responder("r", &now);
        responder.captureLog(true);
        uint8_t nonce[8] = {1};
        velto_stream_set_responder_nonce(responder.stream(), nonce);
        // Replaces the default handler, which accepts at once and would move the stream on from
        // WAIT_ACCEPT.
        responder.onAccept = [] {};
        responder.receive(c.packet());
        // The null test has to come first, because a string cannot be made from a null error.
        bool hasError = c.error && std::find(responder.logLines.begin(), responder.logLines.end(),
                                             std::string(c.error)) != responder.logLines.end();
        if (c.error) {
            EXPECT_TRUE(hasError) << c.name;
            EXPECT_EQ(responder.stream()->state, VELTO_STREAM_STATE_IDLE) << c.name;
        } else {
            EXPECT_EQ(responder.stream()->state, VELTO_STREAM_STATE_WAIT_ACCEPT) << c.name;
            EXPECT_EQ(responder.stream()->maxSendSegmentSize, 256u);
            EXPECT_EQ(responder.stream()->maxRecvSegmentSize, 256u);
            // The SYN's own sequence number counts as received, so the peer's data starts at 6.
            EXPECT_EQ(responder.stream()->recvTop, 5u);
            // Without a nonce capability the responder drops nonce protection.
            EXPECT_EQ(responder.stream()->noNonce, 1);
        }
    }

    // Offers sizes of 128 to send and 256 to receive, seen from the peer; an empty nonce leaves
    // the extension out.
    auto synAck = [](const Bytes& nonce) {
        PacketBuilder b(VELTO_STREAM_FLAG_SYN_ACK, 0);
        b.ack(0, 10000, 0).u32(VELTO_STREAM_EXTENSION_SYN, 0).ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, {0, 128, 1, 0});
        if (!nonce.empty()) {
            b.ext(VELTO_STREAM_EXTENSION_NONCE, nonce);
        }
        return b.bytes();
    };
    const SynCase synAckCases[] = {
        {"short nonce", [&] { return synAck({1, 2, 3, 4}); }, "invalid syn|ack packet"},
        {"no sizes",
         [] {
             return PacketBuilder(VELTO_STREAM_FLAG_SYN_ACK, 0).ack(0, 10000, 0).u32(VELTO_STREAM_EXTENSION_SYN, 0).bytes();
         },
         "invalid syn|ack packet"},
        {"valid", [&] { return synAck({1, 2, 3, 4, 5, 6, 7, 8}); }, nullptr},
    };
    for (const SynCase& c : synAckCases) {
        Endpoint initiator("i", &now);
        initiator.captureLog(true);
        velto_stream_set_initiator(initiator.stream());
        velto_stream_open(initiator.stream(), 1);
        // Receiving also pumps the engine, so after a valid SYN|ACK the answering ACK has been
        // built before the checks run.
        initiator.receive(c.packet());
        if (c.error) {
            EXPECT_NE(std::find(initiator.logLines.begin(), initiator.logLines.end(), std::string(c.error)),
                      initiator.logLines.end())
                << c.name;
            EXPECT_EQ(initiator.stream()->state, VELTO_STREAM_STATE_SYN_SENT) << c.name;
        } else {
            EXPECT_EQ(initiator.stream()->state, VELTO_STREAM_STATE_ESTABLISHED) << c.name;
            // The peer sends at most 128 bytes per segment, and takes 256.
            EXPECT_EQ(initiator.stream()->maxRecvSegmentSize, 128u);
            EXPECT_EQ(initiator.stream()->maxSendSegmentSize, 256u);
            EXPECT_EQ(initiator.stream()->nonceResponseOwed, 0) << "written into the ACK already";
            // A repetition with another nonce does not match.
            initiator.logLines.clear();
            // The same packet but for the nonce, which must stay the one accepted first.
            initiator.receive(synAck({8, 7, 6, 5, 4, 3, 2, 1}));
            EXPECT_NE(std::find(initiator.logLines.begin(), initiator.logLines.end(),
                                std::string("syn|ack does not match the handshake, dropping packet")),
                      initiator.logLines.end());
        }
    }
}

TEST_F(StreamPacket, SynAckAtAResponderIsRefused)
{
    establishAsResponder();
    e.captureLog(true);
    // The packet has the segment sizes that an initiator insists on, and the log must give the
    // endpoint's role as the reason for the refusal.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_SYN_ACK, peerTimestamp++)
                  .ack(0, 10000, 0)
                  .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                  .ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, {1, 0, 1, 0})
                  .bytes());
    EXPECT_TRUE(logged("syn|ack received by a responder, dropping packet"));
}

// Until the peer returns the nonce, its ACK packets must neither establish the stream nor deliver
// data.
TEST_F(StreamPacket, UnverifiedResponderIgnoresAcksWithoutTheNonce)
{
    velto_stream_set_responder_nonce(s(), peerNonce);
    // The nonce capability matters here: without it the responder would give up nonce protection
    // and there would be nothing to verify.
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_SYN, peerTimestamp++)
                  .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                  .ext(VELTO_STREAM_EXTENSION_NONCE_CAPABILITY, {})
                  .bytes());
    ASSERT_EQ(s()->state, VELTO_STREAM_STATE_SYN_RCVD);
    // No response at all, one of full length with the wrong bytes, and one cut to half.
    for (const Bytes& wrong : {Bytes{}, Bytes{9, 8, 7, 6, 5, 4, 3, 3}, Bytes{9, 8, 7, 6}}) {
        PacketBuilder b(VELTO_STREAM_FLAG_ACK, peerTimestamp++);
        if (!wrong.empty()) {
            b.ext(VELTO_STREAM_EXTENSION_NONCE_RESPONSE, wrong);
        }
        e.receive(b.ack(0, 10000, 0).data(1, {1}).bytes());
        EXPECT_EQ(s()->state, VELTO_STREAM_STATE_SYN_RCVD);
        EXPECT_EQ(s()->recvMax, 0u);
    }
    Bytes right(peerNonce, peerNonce + 8);
    e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                  .ext(VELTO_STREAM_EXTENSION_NONCE_RESPONSE, right)
                  .ack(0, 10000, 0)
                  .data(1, {1})
                  .bytes());
    // The first valid Ack establishes the stream before the data in the same packet.
    EXPECT_EQ(s()->state, VELTO_STREAM_STATE_ESTABLISHED);
    // Number 1 is still free to arrive, because the refused packets with the same number left no
    // trace.
    EXPECT_EQ(s()->recvTop, 1u);
}

// An ACK holds 64 pairs at most, each counting a run of received numbers and the missing ones
// below it, from the top down. When there are more runs, the lowest 63 stay exact and the first
// pair stands for the rest.
TEST_F(StreamPacket, ManyHolesFoldTheTopmostRunsIntoTheFirstPair)
{
    establishAsResponder();
    // 70 runs of one missing number, each under a run of received ones: the
    // lowest three runs hold 2, 3 and 4 numbers so that their order shows,
    // the 67 above one each (14, 16, ..., 146 received).
    std::vector<uint32_t> received;
    uint32_t seq = 1;
    for (int run = 0; run < 70; run++) {
        seq++;  // the missing one
        for (int i = 0; i < (run < 3 ? run + 2 : 1); i++) {
            received.push_back(seq++);
        }
    }
    // 70 missing numbers and 2 + 3 + 4 + 67 = 76 received ones make 146.
    const uint32_t top = seq - 1;
    ASSERT_EQ(top, 146u);
    for (uint32_t n : received) {
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(n, {1}).bytes());
    }
    ASSERT_FALSE(sent.empty());
    // Each packet received may cause a new ACK; the last one reflects all the data.
    auto exts = parseExtensions(sent.back());
    ASSERT_EQ(exts[0].type, VELTO_STREAM_EXTENSION_ACK);
    const Bytes& ack = exts[0].value;
    ASSERT_EQ(ack.size(), 16u + 8 * 64);
    EXPECT_EQ(readU32(ack.data()), top);
    // The topmost run, with the six runs above the 63 exact ones folded in as missing.
    EXPECT_EQ(readU32(ack.data() + 16), 1u);
    // Seven runs share this pair: its own missing number, then a received and a missing one for
    // each of the other six, 13 in all.
    EXPECT_EQ(readU32(ack.data() + 20), 1u + 6 * 2);
    uint32_t covered = 0;
    for (size_t i = 0; i < 64; i++) {
        uint32_t ackGap = readU32(ack.data() + 16 + 8 * i);
        uint32_t nackGap = readU32(ack.data() + 20 + 8 * i);
        if (i > 0) {
            // Pairs run downwards, so the last three are the lowest runs: pair 61 counts 4
            // received, pair 62 counts 3 and pair 63 counts 2.
            uint32_t expected = i >= 61 ? static_cast<uint32_t>(65 - i) : 1u;
            EXPECT_EQ(ackGap, expected) << "pair " << i;
            EXPECT_EQ(nackGap, 1u) << "pair " << i;
        }
        covered += ackGap + nackGap;
    }
    // The gaps must add up to the top number, or the sender would place the runs wrongly: 14 for
    // the first pair, 60 * 2 for the single runs and 5 + 4 + 3 for the lowest three.
    EXPECT_EQ(covered, top);

    // With few holes the pairs are exact: 5 to 9 received above the hole at 4, 2 below.
    Simulation sim;
    ASSERT_TRUE(sim.connect());
    std::vector<Bytes> out;
    // Takes b's packets off the link into a list, so that a does not react to them.
    sim.b.send = [&](const Bytes& p) { out.push_back(p); };
    uint32_t ts = 100;
    for (uint32_t seq : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) {
        sim.b.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, ts++).ack(0, 10000, 0).data(seq, {1}).bytes());
    }
    auto last = parseExtensions(out.back());
    // One hole makes one pair, 16 + 8 bytes; numbers with nothing missing below them need none.
    EXPECT_EQ(last[0].value.size(), 24u);
    EXPECT_EQ(readU32(last[0].value.data()), 9u);
    EXPECT_EQ(readU32(last[0].value.data() + 16), 5u);
    EXPECT_EQ(readU32(last[0].value.data() + 20), 1u);
}

// Segment sizes: each side takes the smaller of its own offer and the
// peer's, so an engine that offers the default keeps every peer at 256.
TEST(StreamSegmentSizes, EachSideTakesTheSmallerOffer)
{
    struct Case {
        uint16_t a, b;  // what each side offers, 0 for the default
        uint16_t expected;
    };
    const Case cases[] = {
        {0, 0, VELTO_STREAM_DEFAULT_SEGMENT_SIZE},
        {VELTO_STREAM_OFFERED_SEGMENT_SIZE, 0, VELTO_STREAM_DEFAULT_SEGMENT_SIZE},
        {0, VELTO_STREAM_OFFERED_SEGMENT_SIZE, VELTO_STREAM_DEFAULT_SEGMENT_SIZE},
        {VELTO_STREAM_OFFERED_SEGMENT_SIZE, VELTO_STREAM_OFFERED_SEGMENT_SIZE, VELTO_STREAM_OFFERED_SEGMENT_SIZE},
        {VELTO_STREAM_OFFERED_SEGMENT_SIZE, 300, 300},
        {100, VELTO_STREAM_OFFERED_SEGMENT_SIZE, 100},
    };
    for (const auto& c : cases) {
        Simulation sim;
        if (c.a != 0) {
            // Offers travel in the SYN and SYN|ACK, so they must be set before connecting.
            velto_stream_set_segment_sizes(sim.a.stream(), c.a, c.a);
        }
        if (c.b != 0) {
            velto_stream_set_segment_sizes(sim.b.stream(), c.b, c.b);
        }
        ASSERT_TRUE(sim.connect());
        for (Endpoint* e : {&sim.a, &sim.b}) {
            EXPECT_EQ(e->stream()->maxSendSegmentSize, c.expected) << c.a << " " << c.b << " " << e->name();
            EXPECT_EQ(e->stream()->maxRecvSegmentSize, c.expected) << c.a << " " << c.b << " " << e->name();
        }
    }
}

// The offered size is the largest whose segment still goes out beside the
// biggest headers an ACK packet can carry, in the smallest room a stream
// object passes (a 1024-byte carrier behind a 9-byte prefix): a nonce
// response and 64 SACK pairs.
TEST_F(StreamPacket, AnOfferedSegmentFitsBesideANonceResponseAnd64SackPairs)
{
    // Of these 1015 bytes the header takes 5, the nonce response 12, the ACK with 64 pairs 4 + 16
    // + 512 and the data extension 8 before its payload, which leaves 458.
    e.packetRoom = 1024 - 9;
    velto_stream_set_segment_sizes(s(), VELTO_STREAM_OFFERED_SEGMENT_SIZE, VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    velto_stream_set_initiator(s());
    velto_stream_open(s(), 7);
    e.pump();
    const uint8_t size[2] = {VELTO_STREAM_OFFERED_SEGMENT_SIZE >> 8, VELTO_STREAM_OFFERED_SEGMENT_SIZE & 0xFF};
    const Bytes sizes{size[0], size[1], size[0], size[1]};
    const Bytes nonce(peerNonce, peerNonce + VELTO_STREAM_NONCE_SIZE);
    // Each call takes a new timestamp but repeats the same nonce, since another one would be
    // dropped as not matching the handshake.
    auto synAck = [&] {
        return PacketBuilder(VELTO_STREAM_FLAG_SYN_ACK, peerTimestamp++)
            .ack(0, 10000, 0)
            .u32(VELTO_STREAM_EXTENSION_SYN, 0)
            .ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, sizes)
            .ext(VELTO_STREAM_EXTENSION_NONCE, nonce)
            .bytes();
    };
    e.receive(synAck());
    ASSERT_EQ(s()->state, VELTO_STREAM_STATE_ESTABLISHED);
    ASSERT_EQ(s()->maxSendSegmentSize, VELTO_STREAM_OFFERED_SEGMENT_SIZE);
    // Every other peer segment missing: more runs than 64 pairs can tell.
    for (uint32_t seq = 2; seq <= 140; seq += 2) {
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++).ack(0, 10000, 0).data(seq, {1}).bytes());
    }
    // A repeated SYN|ACK owes a nonce response again; the next packet carries
    // it beside the pairs and the data.
    const Bytes again = synAck();
    // Handed straight to the engine, because receive would also pump, and the nonce response would
    // leave in an ACK before the data is written.
    velto_stream_handle_packet(s(), now, again.data(), again.size());
    Bytes data(VELTO_STREAM_OFFERED_SEGMENT_SIZE, 0x5a);
    size_t written = 0;
    ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
    ASSERT_EQ(written, data.size());
    // Drops the earlier acknowledgments, so that the front is the packet built from here on.
    sent.clear();
    e.pump();
    ASSERT_FALSE(sent.empty());
    const Bytes& packet = sent.front();
    // Equality shows that the offered size is the limit: one more byte of payload would not fit.
    EXPECT_EQ(packet.size(), e.packetRoom);
    auto exts = parseExtensions(packet);
    ASSERT_EQ(exts.size(), 3u);
    EXPECT_EQ(exts[0].type, VELTO_STREAM_EXTENSION_NONCE_RESPONSE);
    EXPECT_EQ(exts[1].type, VELTO_STREAM_EXTENSION_ACK);
    EXPECT_EQ(exts[1].value.size(), 16u + 8 * VELTO_STREAM_MAX_SACK_PAIRS);
    EXPECT_EQ(exts[2].type, VELTO_STREAM_EXTENSION_DATA);
    EXPECT_EQ(exts[2].value.size(), 4u + VELTO_STREAM_OFFERED_SEGMENT_SIZE);
}

// The log text is compared as it is spelled, so a change of wording in the engine has to be made
// here too.
TEST_F(StreamPacket, PacketLogNamesEveryField)
{
    e.captureLog(true);
    velto_stream_set_initiator(s());
    velto_stream_open(s(), 4242);
    e.pump();
    EXPECT_TRUE(logged("Created Packet, Packet type SYN, size 33, timestamp: 0"));
    EXPECT_TRUE(logged("  Syn sequence number: 0"));
    EXPECT_TRUE(logged("  Segment Sizes extension. MaxSendSegmentSize: 256 macRecvSegmentSize: 256"));
    EXPECT_TRUE(logged("  Content Type extension. ContentType: 4242"));
    EXPECT_TRUE(logged("  Nonce Capability extension"));

    e.logLines.clear();
    // Strings together known, unknown and malformed extensions. The lengths all stay within the
    // packet, so the list passes as a whole and the log can name each entry in wire order.
    Bytes packet = PacketBuilder(0x50, 3)
                       .ack(1, 2, 3, {{4, 5}})
                       .data(6, {1, 2})
                       .u32(VELTO_STREAM_EXTENSION_FIN, 7)
                       .ext(VELTO_STREAM_EXTENSION_EXTRA_DATA, {1, 2, 3})
                       .ext(0x2000, {1})
                       .ext(VELTO_STREAM_EXTENSION_ACK, {1, 2})
                       .bytes();
    e.receive(packet);
    const std::vector<std::string> expected = {
        "Handling Packet, Packet type FIN|ACK, size " + std::to_string(packet.size()) + ", timestamp: 3",
        "  Ack Extension. MaxAcked: 1, windowSize: 2, timestampEcho 3, delay: 0, sack pairs: 1",
        "    Sack ackGap: 4, nackGap: 5",
        "  Data extension. Sequence number: 6, data length: 2",
        "  Fin extension. fin sequence: 7",
        "  Extra Data extension dataLength: 3",
        "  Unknown extension type: 8192, length: 1",
        "  Bad format of ACK packet",
    };
    ASSERT_GE(e.logLines.size(), expected.size());
    // Handling the packet may log more afterwards, so just the leading lines are compared.
    EXPECT_EQ(std::vector<std::string>(e.logLines.begin(), e.logLines.begin() + static_cast<long>(expected.size())),
              expected);
    // A combination of flags that has no name gets a fixed text.
    EXPECT_EQ(velto_stream_flags_as_string(0x33), std::string("Unknown"));
}

} // namespace
} // namespace velto::streamtest
