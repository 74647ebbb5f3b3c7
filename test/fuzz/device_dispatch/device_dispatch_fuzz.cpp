// Datagrams on the device's local UDP socket, through its dispatcher: 0xF0
// packets for client connections (records in the clear stand for DTLS, so
// what follows the handshake reaches CoAP, streams, datagrams and keep-alive),
// 0xF1 rendezvous packets and everything else. The UDP tunnel module runs
// with one service, so its resources and datagram flows are there to reach.
//
// Each piece starts with a byte of flags: 1 moves time on by 600 ms first;
// 2 wraps the rest as a record of a client connection (the id is the high
// nibble, repeated), so the fuzzer need not rebuild the 16-byte header; 4
// sends from another source port, as a client behind a NAT that moved.

#include <fuzz_input.h>

#include <udp_tunnel_harness.h>

#include <core/vc_client_connection_dispatch.h>
#include <core/vc_rendezvous.h>
#include <core/vc_udp_dispatch.h>
#include <platform/vp_log.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void formatAndDrop(uint32_t, const char*, int, const char*, const char* fmt, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
}

void toConnections(void* consumer, vc_udp_dispatch* dispatcher, const vp_udp_endpoint* ep, uint8_t* buffer,
                   uint16_t size)
{
    vc_client_connection_dispatch_handle_packet(static_cast<vc_client_connection_dispatch*>(consumer), dispatcher, ep,
                                                buffer, size);
}

void toRendezvous(void* consumer, vc_udp_dispatch* dispatcher, const vp_udp_endpoint* ep, uint8_t* buffer,
                  uint16_t size)
{
    vc_device* core = static_cast<vc_device*>(consumer);
    vc_rendezvous_handle_packet(&core->rendezvous, dispatcher, &core->clientConnectionDispatch, ep, buffer, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vp_log_set_function(&formatAndDrop);
    vp_log_set_mask(VP_LOG_SEVERITY_ERROR | VP_LOG_SEVERITY_WARN | VP_LOG_SEVERITY_INFO | VP_LOG_SEVERITY_TRACE);
    {
        udp_tunnel_test::Harness h;
        h.addService("echo", "udp", 7);
        // Wired as the device does once its sockets are bound.
        vc_udp_dispatch* local = &h.core.localUdp;
        vc_udp_dispatch_set_client_connection_dispatch(local, &toConnections, &h.core.clientConnectionDispatch);
        vc_udp_dispatch_set_rendezvous(local, &toRendezvous, &h.core);
        vc_rendezvous_set_default_socket(&h.core.rendezvous, local);
        vc_udp_dispatch_start_recv(local);
        h.settle();
        auto* socket = reinterpret_cast<udp_tunnel_test::FakeSocket*>(local->sock);

        velto_fuzz::Pieces pieces(data, size);
        uint8_t flags = 0;
        std::vector<uint8_t> rest;
        int count = 0;
        while (count++ < 256 && pieces.next(&flags, rest)) {
            std::vector<uint8_t> datagram;
            if (flags & 2) {
                datagram.assign(16, (uint8_t)(flags >> 4));
                datagram[0] = 0xF0;
                datagram[15] = 1;  // channel
            }
            datagram.insert(datagram.end(), rest.begin(), rest.end());
            if (datagram.empty() || datagram.size() > 1500) {
                continue;
            }
            if (flags & 1) {
                h.advance(600);
            }
            h.fromService(socket, udp_tunnel_test::Harness::endpoint("127.0.0.1", (flags & 4) ? 50001 : 50000),
                          datagram);
            // Service answers for any flow that opened.
            for (size_t i = 0; h.flowSocket(i) != nullptr; i++) {
                udp_tunnel_test::FakeSocket* flow = h.flowSocket(i);
                if (!flow->destroyed && flow->recvWait != nullptr) {
                    h.fromService(flow, udp_tunnel_test::Harness::endpoint("127.0.0.1", 7), {1, 2, 3});
                }
            }
        }
        h.advance(2000);
    }
    vp_log_set_function(nullptr);
    // The harness checks that the device settles and that every completion ran.
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        abort();
    }
    return 0;
}
