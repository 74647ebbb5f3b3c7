/*
 * Runs the DTLS client and server modules against each other in one process, with no sockets and
 * no threads. Each side's send callback stores its datagrams in an End, and pump carries them to
 * the other side's handle_packet while running the platform's event queue, until both are idle.
 * Tests therefore choose when a datagram moves, and can join datagrams or look at the state
 * between two steps. The fixture must destroy the connections and drain the queue before it frees
 * the contexts, and then checks that no reference is left over. Two tests at the end cover
 * certificate creation and the random source without a connection.
 */
#include "device_key_pair.hpp"

#include <test_support/test_platform.h>

#include <modules/mbedtls/vm_mbedtls_cli.h>
#include <modules/mbedtls/vm_mbedtls_keys.h>
#include <modules/mbedtls/vm_mbedtls_srv.h>
#include <platform/vp_allocator.h>

#include <mbedtls/x509_crt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using velto_test::CoreLogCapture;
using velto_test::TestPlatform;
using Bytes = std::vector<uint8_t>;

using KeyPair = velto_test::DeviceKeyPair;

// One end of an in-memory datagram link: what the DTLS module sends lands in
// `sent`; `hold` keeps datagrams back instead of delivering them.
struct End {
    // Datagrams this end has sent and pump has not yet delivered, oldest first.
    std::deque<Bytes> sent;
    // Record sequence number and payload of each delivery, in order of arrival.
    std::vector<std::pair<uint64_t, Bytes>> received;
    std::vector<int> events;
    std::vector<uint8_t> sendChannels;
};

// Stands in for the network. The bytes are copied because the sender frees its buffer when the
// send completes, while the datagram may wait in the queue longer. The completion is armed before
// it is resolved, and the result is always success, so loss or a failing send does not occur here.
vc_error capture_send(uint8_t channelId, uint8_t* buffer, uint16_t size, vp_completion_event* completion, void* data)
{
    End* end = static_cast<End*>(data);
    end->sent.emplace_back(buffer, buffer + size);
    end->sendChannels.push_back(channelId);
    vp_completion_event_arm(completion);
    vp_completion_event_resolve(completion, VC_EC_OK);
    return VC_EC_OK;
}

// The buffer is only borrowed for the call, so the payload is copied for the checks that come
// later.
void capture_data(uint8_t, uint64_t sequence, uint8_t* buffer, uint16_t size, void* data)
{
    static_cast<End*>(data)->received.emplace_back(sequence, Bytes(buffer, buffer + size));
}

void capture_event(int event, void* data)
{
    static_cast<End*>(data)->events.push_back(event);
}

// Fixture with one client and one server on the same platform and event queue. SetUp only prepares
// keys and contexts. The connections are made by createConnections or handshake, so a test can
// pick which certificate the client trusts.
class DtlsPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vm_mbedtls_cli_init(&tp.pl), VC_EC_OK);
        vm_mbedtls_srv_init(&tp.pl);
        // The completion events that the tests create are tied to this reference. It counts as one
        // on the platform's lifetime, which is why TearDown expects refs to be 1 and not 0.
        vp_ref_init(&ownerRef, &tp.pl.lifetime, nullptr);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_context(&tp.pl, &srvCtx), VC_EC_OK);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->init_context(srvCtx, (const unsigned char*)server.cert, strlen(server.cert),
                                                   (const unsigned char*)server.key, strlen(server.key)),
                  VC_EC_OK);
        // The lengths are passed without the terminating zero; the client adds one itself before
        // parsing, so the strings must be terminated.
        ASSERT_EQ(tp.pl.dtlsCli.vptr->set_keys(&tp.pl.dtlsCli, (const unsigned char*)client.cert, strlen(client.cert),
                                               (const unsigned char*)client.key, strlen(client.key)),
                  VC_EC_OK);
    }
    void TearDown() override
    {
        if (cli != nullptr) {
            tp.pl.dtlsCli.vptr->destroy_connection(cli);
        }
        if (srv != nullptr) {
            tp.pl.dtlsSrv.vptr->destroy_connection(srv);
        }
        // Destroying a connection can leave completions in the queue that still hold references.
        // They have to run before the contexts go and before the counts below are checked.
        tp.runReady();
        tp.pl.dtlsSrv.vptr->free_context(srvCtx);
        vm_mbedtls_cli_deinit(&tp.pl);
        EXPECT_EQ(tp.pl.lifetime.operations, 0u);
        EXPECT_EQ(tp.pl.lifetime.refs, 1u);  // only the test's own reference is left
    }

    // rootCert is the only certificate the client trusts. Passing the server's own self-signed
    // certificate lets the handshake succeed, and passing another one makes it fail.
    void createConnections(const char* rootCert)
    {
        ASSERT_EQ(tp.pl.dtlsCli.vptr->set_root_certs(&tp.pl.dtlsCli, rootCert), VC_EC_OK);
        ASSERT_EQ(tp.pl.dtlsCli.vptr->create_connection(&tp.pl.dtlsCli, &cli, "velto", &capture_send, &capture_data,
                                                        &capture_event, &clientEnd),
                  VC_EC_OK);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_connection(srvCtx, &srv, &capture_send, &capture_data, &capture_event,
                                                        &serverEnd),
                  VC_EC_OK);
    }

    // Moves datagrams both ways until nothing moves any more.
    void pump(int rounds = 200)
    {
        // The round limit keeps two ends that answer each other forever from hanging the test. A
        // round in which no event ran and no datagram moved ends the loop early.
        for (int i = 0; i < rounds; i++) {
            bool moved = tp.runReady() > 0;
            while (!clientEnd.sent.empty()) {
                // The datagram is copied out and popped before it is handed over, since handling
                // it can make an end send again and so change the queues during the call.
                Bytes d = clientEnd.sent.front();
                clientEnd.sent.pop_front();
                // Without a receiver the datagram is still taken off the queue and lost, as on a
                // real network, so pump can end after one side is destroyed.
                if (srv != nullptr) {
                    tp.pl.dtlsSrv.vptr->handle_packet(srvCtx, srv, 1, d.data(), (uint16_t)d.size());
                }
                moved = true;
            }
            while (!serverEnd.sent.empty()) {
                Bytes d = serverEnd.sent.front();
                serverEnd.sent.pop_front();
                if (cli != nullptr) {
                    tp.pl.dtlsCli.vptr->handle_packet(cli, 1, d.data(), (uint16_t)d.size());
                }
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
    }

    void handshake()
    {
        createConnections(server.cert);
        ASSERT_EQ(tp.pl.dtlsCli.vptr->connect(cli), VC_EC_OK);
        pump();
        // The lists are compared whole, so a second event or a stray failure event on either side
        // fails the test too.
        ASSERT_EQ(clientEnd.events, std::vector<int>{VP_DTLS_CLI_EVENT_CONNECTED});
        ASSERT_EQ(serverEnd.events, std::vector<int>{VP_DTLS_SRV_EVENT_OPENED});
    }

    // One send with everything that must outlive it. The send context points into data, and the
    // completion callback gets the Request itself, so it must stay in place until its completion
    // has run.
    struct Request {
        vp_dtls_send_context ctx{};
        Bytes data;
        std::vector<vc_error> results;
    };
    static void request_done(vc_error ec, void* data) { static_cast<Request*>(data)->results.push_back(ec); }
    // The payload is moved in first and the pointer taken afterwards, because the context must
    // refer to the vector that stays in the Request. Each initialised event needs a
    // vp_completion_event_deinit in the test, or its references upset the counts in TearDown.
    void initRequest(Request& r, Bytes data)
    {
        r.data = std::move(data);
        r.ctx.buffer = r.data.data();
        r.ctx.bufferSize = (uint16_t)r.data.size();
        r.ctx.channelId = VP_DTLS_DEFAULT_CHANNEL;
        vu_llist_node_init(&r.ctx.sendListNode);
        ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &r.ctx.ev, &request_done, &r, &ownerRef), VC_EC_OK);
    }

    TestPlatform tp;
    KeyPair server;
    KeyPair client;
    vp_ref ownerRef{};
    vp_dtls_srv_context* srvCtx = nullptr;
    vp_dtls_cli_connection* cli = nullptr;
    vp_dtls_srv_connection* srv = nullptr;
    End clientEnd;
    End serverEnd;
};

TEST_F(DtlsPair, HandshakeExchangesDataAndReportsTheClientFingerprint)
{
    handshake();
    uint8_t fingerprint[32];
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->get_peer_fingerprint(srvCtx, srv, fingerprint), VC_EC_OK);
    uint8_t expected[32];
    // The expected value is computed from the client's private key alone, so it does not depend on
    // the certificate that went over the link.
    ASSERT_EQ(vm_mbedtls_get_fingerprint_from_private_key(client.key, expected), VC_EC_OK);
    EXPECT_EQ(0, memcmp(fingerprint, expected, 32));

    Request up, down;
    initRequest(up, Bytes{0x40, 1, 2, 3});
    initRequest(down, Bytes(1000, 0x55));
    ASSERT_EQ(tp.pl.dtlsCli.vptr->async_send(cli, &up.ctx), VC_EC_OK);
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->async_send(srv, &down.ctx), VC_EC_OK);
    pump();
    EXPECT_EQ(up.results, std::vector<vc_error>{VC_EC_OK});
    EXPECT_EQ(down.results, std::vector<vc_error>{VC_EC_OK});
    ASSERT_EQ(serverEnd.received.size(), 1u);
    EXPECT_EQ(serverEnd.received[0].second, up.data);
    ASSERT_EQ(clientEnd.received.size(), 1u);
    EXPECT_EQ(clientEnd.received[0].second, down.data);
    // Application records of epoch 1.
    EXPECT_EQ(serverEnd.received[0].first >> 48, 1u);

    uint32_t received = 0, sent = 0;
    tp.pl.dtlsSrv.vptr->get_packet_count(srv, &received, &sent);
    // Many handshake datagrams were exchanged before, yet both counts are 1, so they cover
    // application data alone.
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(sent, 1u);
    vp_completion_event_deinit(&up.ctx.ev);
    vp_completion_event_deinit(&down.ctx.ev);
}

// Three records joined into one datagram, in each direction: the receiving
// role hands all three on from the one feed, in order.
TEST_F(DtlsPair, EveryRecordOfADatagramIsDeliveredAtOnce)
{
    handshake();
    for (bool toServer : {true, false}) {
        SCOPED_TRACE(toServer ? "client to server" : "server to client");
        End& sender = toServer ? clientEnd : serverEnd;
        End& receiver = toServer ? serverEnd : clientEnd;
        receiver.received.clear();
        Request a, b, c;
        initRequest(a, Bytes{0x40, 'a'});
        initRequest(b, Bytes{0x40, 'b'});
        initRequest(c, Bytes(600, 'c'));
        for (Request* r : {&a, &b, &c}) {
            if (toServer) {
                tp.pl.dtlsCli.vptr->async_send(cli, &r->ctx);
            } else {
                tp.pl.dtlsSrv.vptr->async_send(srv, &r->ctx);
            }
        }
        // Only the event queue is run here, not pump, so the three datagrams stay in the sender's
        // queue where they can be joined.
        tp.runReady();
        ASSERT_EQ(sender.sent.size(), 3u);
        Bytes joined;
        for (const auto& d : sender.sent) {
            joined.insert(joined.end(), d.begin(), d.end());
        }
        sender.sent.clear();
        if (toServer) {
            tp.pl.dtlsSrv.vptr->handle_packet(srvCtx, srv, 1, joined.data(), (uint16_t)joined.size());
        } else {
            tp.pl.dtlsCli.vptr->handle_packet(cli, 1, joined.data(), (uint16_t)joined.size());
        }
        // Checked directly after handle_packet with no queue run between, which proves that all
        // three records were handed on inside that one call.
        ASSERT_EQ(receiver.received.size(), 3u);
        EXPECT_EQ(receiver.received[0].second, a.data);
        EXPECT_EQ(receiver.received[1].second, b.data);
        EXPECT_EQ(receiver.received[2].second, c.data);
        EXPECT_LT(receiver.received[0].first, receiver.received[1].first);
        EXPECT_LT(receiver.received[1].first, receiver.received[2].first);
        for (Request* r : {&a, &b, &c}) {
            vp_completion_event_deinit(&r->ctx.ev);
        }
    }
}

// An oversized record fails by itself through its completion and leaves the connection usable: the
// two sends queued after it still succeed. Closing then lets those finish first, while sends made
// after the close are turned away at once.
TEST_F(DtlsPair, TooLargeRecordIsRefusedAndCloseWaitsForTheQueue)
{
    CoreLogCapture log;
    handshake();
    Request big, q1, q2;
    initRequest(big, Bytes(1500, 1));
    initRequest(q1, Bytes{0x40, 1});
    initRequest(q2, Bytes{0x40, 2});
    tp.pl.dtlsSrv.vptr->async_send(srv, &big.ctx);
    pump();
    EXPECT_EQ(big.results, std::vector<vc_error>{VC_EC_MALFORMED_PACKET});
    EXPECT_EQ(log.count("(Packet too large)"), 1u);

    struct Closer {
        vp_completion_event completion{};
        std::vector<vc_error> results;
    } closer;
    ASSERT_EQ(vp_completion_event_init(&tp.pl.eq, &closer.completion,
                                       [](vc_error ec, void* d) { static_cast<Closer*>(d)->results.push_back(ec); },
                                       &closer, &ownerRef),
              VC_EC_OK);
    tp.pl.dtlsSrv.vptr->async_send(srv, &q1.ctx);
    tp.pl.dtlsSrv.vptr->async_send(srv, &q2.ctx);
    // The three calls to async_close show its stages: started while q1 and q2 are still queued, in
    // progress for a repeat call, and plain VC_EC_OK once the connection is closed.
    EXPECT_EQ(tp.pl.dtlsSrv.vptr->async_close(srvCtx, srv, &closer.completion), VC_EC_OPERATION_STARTED);
    EXPECT_EQ(tp.pl.dtlsSrv.vptr->async_close(srvCtx, srv, nullptr), VC_EC_OPERATION_IN_PROGRESS);
    Request late;
    initRequest(late, Bytes{0x40});
    EXPECT_EQ(tp.pl.dtlsSrv.vptr->async_send(srv, &late.ctx), VC_EC_CONNECTION_CLOSING);
    pump();
    EXPECT_EQ(q1.results, std::vector<vc_error>{VC_EC_OK});
    EXPECT_EQ(q2.results, std::vector<vc_error>{VC_EC_OK});
    EXPECT_EQ(closer.results, std::vector<vc_error>{VC_EC_OK});
    EXPECT_EQ(serverEnd.events.back(), VP_DTLS_SRV_EVENT_CLOSED);
    // The client saw the close notify.
    EXPECT_EQ(clientEnd.events.back(), VP_DTLS_CLI_EVENT_CLOSED);
    EXPECT_EQ(tp.pl.dtlsSrv.vptr->async_close(srvCtx, srv, nullptr), VC_EC_OK);
    for (Request* r : {&big, &q1, &q2, &late}) {
        vp_completion_event_deinit(&r->ctx.ev);
    }
    vp_completion_event_deinit(&closer.completion);
}

TEST_F(DtlsPair, ClientRefusesAServerItDoesNotTrust)
{
    CoreLogCapture log;
    KeyPair stranger;
    // The client is told to trust an unrelated certificate, so the server's real one can't be
    // verified.
    createConnections(stranger.cert);
    tp.pl.dtlsCli.vptr->connect(cli);
    pump();
    // The failure is reported first; closed follows once the alert went out.
    ASSERT_FALSE(clientEnd.events.empty());
    // Only the first event is pinned down, because closed may follow it.
    EXPECT_EQ(clientEnd.events.front(), VP_DTLS_CLI_EVENT_CERTIFICATE_VALIDATION_FAILED);
    EXPECT_EQ(std::count(clientEnd.events.begin(), clientEnd.events.end(), VP_DTLS_CLI_EVENT_CONNECTED), 0);
    EXPECT_EQ(log.count("Certificate verification failed"), 1u);
    // The server's handshake then ends with the client's alert.
    EXPECT_EQ(serverEnd.events, std::vector<int>{VP_DTLS_SRV_EVENT_CLOSED});
}

TEST_F(DtlsPair, DestroyCompletesQueuedSendsAndASecondDestroyIsAViolation)
{
    CoreLogCapture log;
    handshake();
    Request r;
    initRequest(r, Bytes{0x40});
    tp.pl.dtlsSrv.vptr->async_send(srv, &r.ctx);
    // The queue has not run since async_send, so the request is still waiting. Its completion must
    // report the closing connection, or the owner would wait for it forever.
    tp.pl.dtlsSrv.vptr->destroy_connection(srv);
    tp.runReady();
    EXPECT_EQ(r.results, std::vector<vc_error>{VC_EC_CONNECTION_CLOSING});
    // Clearing the pointer keeps TearDown from destroying the same connection again.
    srv = nullptr;
    vp_completion_event_deinit(&r.ctx.ev);
    // A server connection that never saw a packet is destroyed cleanly too.
    vp_dtls_srv_connection* idle = nullptr;
    End idleEnd;
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_connection(srvCtx, &idle, &capture_send, &capture_data, &capture_event,
                                                    &idleEnd),
              VC_EC_OK);
    uint8_t fp[32];
    // No handshake took place, so there is no peer certificate to take a fingerprint from, and the
    // call has to fail without touching the connection.
    EXPECT_EQ(tp.pl.dtlsSrv.vptr->get_peer_fingerprint(srvCtx, idle, fp), VC_EC_UNKNOWN);
    EXPECT_EQ(log.count("Failed to get peer cert from mbedtls"), 1u);
    tp.pl.dtlsSrv.vptr->destroy_connection(idle);
    EXPECT_TRUE(idleEnd.events.empty());
}

TEST(DeviceKeys, CertificateIsSelfSignedForVeltoUntil2049)
{
    KeyPair pair;
    ASSERT_NE(pair.cert, nullptr);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // For PEM input mbedtls wants the terminating zero counted in the length, hence the + 1.
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, (const unsigned char*)pair.cert, strlen(pair.cert) + 1), 0);
    char subject[64];
    mbedtls_x509_dn_gets(subject, sizeof(subject), &crt.subject);
    EXPECT_STREQ(subject, "CN=velto");
    EXPECT_EQ(crt.valid_to.year, 2049);
    EXPECT_EQ(crt.valid_to.mon, 12);
    EXPECT_EQ(crt.valid_to.day, 31);
    EXPECT_EQ(crt.valid_to.hour, 23);
    EXPECT_EQ(crt.valid_to.min, 59);
    EXPECT_EQ(crt.valid_to.sec, 59);
    EXPECT_EQ(crt.valid_from.year, 2001);
    EXPECT_EQ(crt.version, 3);
    EXPECT_EQ(crt.ca_istrue, 1);
    uint8_t fromKey[32], fromCert[32];
    ASSERT_EQ(vm_mbedtls_get_fingerprint_from_private_key(pair.key, fromKey), VC_EC_OK);
    uint8_t der[256];
    int n = mbedtls_pk_write_pubkey_der(&crt.pk, der, sizeof(der));
    ASSERT_GT(n, 0);
    // mbedtls_pk_write_pubkey_der writes at the end of the buffer and returns the length. With n =
    // 91 in a buffer of 256, the key starts at der + 165.
    vm_mbedtls_sha256(der + sizeof(der) - n, (size_t)n, fromCert);
    EXPECT_EQ(0, memcmp(fromKey, fromCert, 32));
    mbedtls_x509_crt_free(&crt);

    EXPECT_NE(vm_mbedtls_get_fingerprint_from_private_key("not a key", fromKey), VC_EC_OK);
    char* cert = nullptr;
    EXPECT_NE(vm_mbedtls_create_certificate("not a key", &cert), VC_EC_OK);
}

TEST(DeviceRandom, FillsLargeBuffers)
{
    vp_platform pl{};
    ASSERT_TRUE(vm_mbedtls_random_init(&pl));
    // 4000 bytes are more than the 1024 that a single mbedtls CTR_DRBG request allows by default,
    // so a large request has to work as well as a small one.
    std::vector<uint8_t> a(4000), b(4000);
    EXPECT_EQ(vp_platform_random(&pl, a.data(), a.size()), VC_EC_OK);
    EXPECT_EQ(vp_platform_random(&pl, b.data(), b.size()), VC_EC_OK);
    EXPECT_NE(a, b);
    vm_mbedtls_random_deinit(&pl);
    // After deinit the platform must not keep a pointer to the freed generator.
    EXPECT_EQ(pl.random, nullptr);
}

}  // namespace
