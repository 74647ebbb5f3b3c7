/*
 * Routes packets by their leading bytes. handlePacket takes what arrives on a channel and gives it
 * to the DTLS link, the rendezvous code or the direct attempt; routeApplicationData splits
 * application data among streaming, datagrams and CoAP. In the other direction, CoAP and streaming
 * both send through dtls_. Packets that match no case are dropped silently.
 */
#include "connection.hpp"

#include <rendezvous/rendezvous.hpp>

namespace velto::connection {

namespace {

constexpr uint8_t kConnectionPacket = 0xF0;
constexpr uint8_t kControlPacket = 0xF1;
constexpr std::size_t kControlPacketSize = 17;
constexpr uint8_t kRendezvousAnswer = 2;
constexpr uint8_t kRendezvousCompletion = 3;
constexpr uint8_t kDirectCandidateAnswer = 5;
constexpr uint8_t kStreamData = 0x05;
constexpr uint8_t kDatagramData = 0x06;
constexpr uint8_t kCoapBit = 0x40;

} // namespace

void Connection::handlePacket(std::shared_ptr<Channel> channel, std::span<const uint8_t> packet)
{
    if (packet.empty()) {
        return;
    }
    // Holds the connection alive until the handlers called below have returned.
    auto self = shared_from_this();
    if (packet[0] == kConnectionPacket) {
        dtls_->handlePacket(std::move(channel), packet);
        return;
    }
    // The size test makes reading the type at index 16 valid: 17 bytes is the shortest packet that
    // has it.
    if (packet[0] != kControlPacket || packet.size() < kControlPacketSize) {
        return;
    }
    switch (packet[16]) {
        case kRendezvousAnswer:
        case kRendezvousCompletion: rendezvous_->handlePacket(packet, std::move(channel)); break;
        case kDirectCandidateAnswer: sequence_->direct().handleAnswer(channel); break;
        default: break;
    }
}

void Connection::handleData(std::span<const uint8_t> data)
{
    routeApplicationData(data);
}

void Connection::routeApplicationData(std::span<const uint8_t> data)
{
    if (data.empty()) {
        return;
    }
    if (data[0] == kStreamData) {
        streaming_->handlePacket(data);
    } else if (data[0] == kDatagramData) {
        // These are the three bytes that Datagrams::send writes first. Cutting them off leaves the
        // id and the payload, which is what Datagrams::handlePacket expects.
        if (data.size() >= 3 && data[1] == 0x00 && data[2] == 0x01) {
            datagrams_->handlePacket(data.subspan(3));
        }
    } else if ((data[0] & kCoapBit) != 0) {
        // Only a bit is tested here, not the whole byte: 0x45 passes and 0x25 is dropped.
        coapClient_->handlePacket(data);
    }
}

void Connection::asyncSendCoap(std::span<const uint8_t> data, coap::CoapConnection::SendHandler handler)
{
    dtls_->asyncSend(data, std::move(handler));
}

void Connection::asyncSendStreaming(std::span<const uint8_t> data, streaming::StreamingConnection::SendHandler handler)
{
    dtls_->asyncSend(data, std::move(handler));
}

} // namespace velto::connection
