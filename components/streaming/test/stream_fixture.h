#pragma once
// One engine against a peer played by the test: packets it sends are kept,
// packets from the peer are written by hand.

#include "stream_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velto::streamtest {

class OneEngine : public ::testing::Test {
protected:
    uint32_t now = 5000;
    Endpoint e{"e", &now};
    std::vector<Bytes> sent;
    uint32_t peerTimestamp = 0;
    const uint8_t peerNonce[VELTO_STREAM_NONCE_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2};

    void SetUp() override
    {
        e.send = [this](const Bytes& p) { sent.push_back(p); };
    }

    velto_stream* s() { return e.stream(); }

    // The engine opens and the peer answers, as a device would.
    void establishAsInitiator(uint32_t windowSize = 10000)
    {
        velto_stream_set_initiator(s());
        velto_stream_open(s(), 7);
        e.pump();
        Bytes nonce(peerNonce, peerNonce + VELTO_STREAM_NONCE_SIZE);
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_SYN_ACK, peerTimestamp++)
                      .ack(0, windowSize, 0)
                      .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                      .ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, {1, 0, 1, 0})
                      .ext(VELTO_STREAM_EXTENSION_NONCE, nonce)
                      .bytes());
        ASSERT_EQ(s()->state, VELTO_STREAM_STATE_ESTABLISHED);
        sent.clear();
    }

    // The engine accepts a stream that the peer opens.
    void establishAsResponder()
    {
        velto_stream_set_responder_nonce(s(), peerNonce);
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_SYN, peerTimestamp++)
                      .u32(VELTO_STREAM_EXTENSION_SYN, 0)
                      .ext(VELTO_STREAM_EXTENSION_SEGMENT_SIZES, {1, 0, 1, 0})
                      .u32(VELTO_STREAM_EXTENSION_CONTENT_TYPE, 7)
                      .ext(VELTO_STREAM_EXTENSION_NONCE_CAPABILITY, {})
                      .bytes());
        ASSERT_EQ(s()->state, VELTO_STREAM_STATE_SYN_RCVD);
        Bytes nonce(peerNonce, peerNonce + VELTO_STREAM_NONCE_SIZE);
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                      .ext(VELTO_STREAM_EXTENSION_NONCE_RESPONSE, nonce)
                      .ack(0, 10000, 0)
                      .bytes());
        ASSERT_EQ(s()->state, VELTO_STREAM_STATE_ESTABLISHED);
        sent.clear();
    }

    // An ACK from the peer with the next peer timestamp.
    void peerAck(uint32_t maxAcked, uint32_t windowSize, uint32_t timestampEcho,
                 const std::vector<std::pair<uint32_t, uint32_t>>& pairs = {})
    {
        e.receive(PacketBuilder(VELTO_STREAM_FLAG_ACK, peerTimestamp++)
                      .ack(maxAcked, windowSize, timestampEcho, pairs)
                      .bytes());
    }

    void write(size_t n)
    {
        Bytes data(n, 0x5a);
        size_t written = 0;
        ASSERT_EQ(velto_stream_write_buffer(s(), now, data.data(), data.size(), &written), VELTO_STREAM_STATUS_OK);
        ASSERT_EQ(written, n);
        e.pump();
    }

    // Sequence numbers of the Data (and, with fin, Fin) extensions sent since the last clear.
    std::vector<uint32_t> sentSegments(bool withFin = false) const
    {
        std::vector<uint32_t> out;
        for (const auto& p : sent) {
            for (const auto& ext : parseExtensions(p)) {
                if (ext.type == VELTO_STREAM_EXTENSION_DATA ||
                    (withFin && ext.type == VELTO_STREAM_EXTENSION_FIN)) {
                    out.push_back(readU32(ext.value.data()));
                }
            }
        }
        return out;
    }

    // Moves the clock on, firing the engine's timer whenever it is due.
    void advance(uint32_t ms)
    {
        uint32_t end = now + ms;
        while (static_cast<int32_t>(end - now) > 0) {
            if (e.timerArmed() && static_cast<int32_t>(e.timerAt() - end) <= 0) {
                if (static_cast<int32_t>(e.timerAt() - now) > 0) {
                    now = e.timerAt();
                }
                e.fireTimer();
            } else {
                now = end;
            }
        }
    }

    bool logged(const std::string& text) const
    {
        return std::find(e.logLines.begin(), e.logLines.end(), text) != e.logLines.end();
    }
};

} // namespace velto::streamtest
