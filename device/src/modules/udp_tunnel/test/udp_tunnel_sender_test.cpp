// The fragment sender over a datagram module whose connection refuses or
// takes what it is given: ids are only used by payloads that got out.

#include <test_support/test_platform.h>

#include <modules/udp_tunnel/vm_udp_tunnel_sender.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Plays the connection beneath the datagram module: refuse decides the outcome of the sends that
// follow, sent keeps a copy of each accepted datagram, and pending keeps the contexts still owed a
// completion.
struct Link {
    bool refuse = false;
    std::vector<Bytes> sent;
    std::vector<vp_dtls_send_context*> pending;
};

vc_error link_send(vp_dtls_send_context* send, void* userData)
{
    Link* link = static_cast<Link*>(userData);
    if (link->refuse) {
        return VC_EC_CONNECTION_CLOSING;
    }
    // A refused send has returned before its event is armed, so pending holds just the sends that
    // TearDown must resolve.
    vp_completion_event_arm(&send->ev);
    link->sent.emplace_back(send->buffer, send->buffer + send->bufferSize);
    link->pending.push_back(send);
    return VC_EC_OK;
}

class Sender : public ::testing::Test {
protected:
    void SetUp() override
    {
        vp_ref_init(&owner, &tp.pl.lifetime, nullptr);
        vc_datagram_init(&datagram, &tp.pl, &link_send, &link, &owner);
        // 1036 is the 1024 threshold plus 12, enough for a tunnel datagram of 1025 bytes.
        vc_datagram_raise_max_size(&datagram, 1036);
        ASSERT_EQ(vm_udp_tunnel_sender_init(&sender, &datagram, 64, &nextId, 65507, 1024), VC_EC_OK);
    }
    void TearDown() override
    {
        vm_udp_tunnel_sender_deinit(&sender);
        vc_datagram_close(&datagram);
        for (auto* send : link.pending) {
            vp_completion_event_resolve(&send->ev, VC_EC_OK);
        }
        tp.runReady();
    }
    velto_test::TestPlatform tp;
    vp_ref owner{};
    vc_datagram datagram{};
    Link link;
    // The sender gets a pointer to this counter, so the test can see which ids were used up.
    uint64_t nextId = 5;
    vm_udp_tunnel_sender sender{};
};

TEST_F(Sender, APayloadThatGotNothingOutGivesItsIdBack)
{
    Bytes payload(3000, 0x5A);
    EXPECT_EQ(vm_udp_tunnel_sender_room(&sender), 1025u) << "the threshold caps the room";
    link.refuse = true;
    EXPECT_EQ(vm_udp_tunnel_sender_send(&sender, payload.data(), payload.size()), VM_UDP_TUNNEL_SEND_DROPPED);
    EXPECT_EQ(nextId, 5u);
    // Ten bytes need no splitting; the later check for id 6 shows that this drop used no id
    // either.
    EXPECT_EQ(vm_udp_tunnel_sender_send(&sender, payload.data(), 10), VM_UDP_TUNNEL_SEND_DROPPED);
    link.refuse = false;
    EXPECT_EQ(vm_udp_tunnel_sender_send(&sender, payload.data(), payload.size()), VM_UDP_TUNNEL_SEND_CARRIED);
    EXPECT_EQ(nextId, 6u);
    // Two datagrams of at most 1025 bytes could not hold 3000, so three go out, all under one id.
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.sent[0][6], 5u) << "06 00 01, port 64 in two bytes, 01, then id 5";
    // The vector holds just 3000 bytes, so the length has to be refused before the payload is
    // read.
    EXPECT_EQ(vm_udp_tunnel_sender_send(&sender, payload.data(), 65508), VM_UDP_TUNNEL_SEND_DROPPED)
        << "above what the client accepts";
    EXPECT_EQ(nextId, 6u);
}

}  // namespace
