// The key exchange our client's DTLS engine and the device's DTLS server
// agree on, for the offers a client may make.

#include "device_key_pair.hpp"

#include <test_support/test_platform.h>

#include <modules/mbedtls/vm_mbedtls_srv.h>

#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/openssl_dtls.hpp>

#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using velto::OpenSSLDtls;
using velto::OpenSSLDtlsOptions;
using velto::OpenSSLDtlsResult;
using velto_test::TestPlatform;
using Bytes = std::vector<uint8_t>;

struct ServerEnd {
    std::deque<Bytes> sent;
    std::vector<int> events;
};

vc_error capture_send(uint8_t, uint8_t* buffer, uint16_t size, vp_completion_event* completion, void* data)
{
    static_cast<ServerEnd*>(data)->sent.emplace_back(buffer, buffer + size);
    vp_completion_event_arm(completion);
    vp_completion_event_resolve(completion, VC_EC_OK);
    return VC_EC_OK;
}

void ignore_data(uint8_t, uint64_t, uint8_t*, uint16_t, void*) {}

void capture_event(int event, void* data)
{
    static_cast<ServerEnd*>(data)->events.push_back(event);
}

// The device's server and our client's engine back to back in memory.
class DeviceServerAndClientEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        vm_mbedtls_srv_init(&tp.pl);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_context(&tp.pl, &srvCtx), VC_EC_OK);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->init_context(srvCtx, (const unsigned char*)device.cert, strlen(device.cert),
                                                   (const unsigned char*)device.key, strlen(device.key)),
                  VC_EC_OK);
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_connection(srvCtx, &srv, &capture_send, &ignore_data, &capture_event,
                                                        &serverEnd),
                  VC_EC_OK);
    }
    void TearDown() override
    {
        tp.pl.dtlsSrv.vptr->destroy_connection(srv);
        tp.runReady();
        tp.pl.dtlsSrv.vptr->free_context(srvCtx);
    }

    OpenSSLDtlsOptions clientOptions(const std::string& groups)
    {
        OpenSSLDtlsOptions o;
        o.role = 0;
        std::string key = velto::createPrivateKey();
        o.certificate = velto::createSelfSignedCertificate(key).value_or("");
        o.privateKey = key;
        o.alpnProtocols = {"v5"};
        o.sni = "device";
        o.cipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";
        o.groupList = groups;
        return o;
    }

    // Hands the client's packets to the server; whether there were any.
    bool clientToServer(OpenSSLDtls& client)
    {
        bool moved = false;
        for (auto& p : client.takeOutgoingPackets()) {
            auto record = std::span<const uint8_t>(*p).subspan(OpenSSLDtls::kHeadroom);
            Bytes copy(record.begin(), record.end());
            tp.pl.dtlsSrv.vptr->handle_packet(srvCtx, srv, 1, copy.data(), (uint16_t)copy.size());
            moved = true;
        }
        tp.runReady();
        return moved;
    }

    // Moves flights until the client finishes, fails or nothing moves.
    OpenSSLDtlsResult handshake(OpenSSLDtls& client)
    {
        const OpenSSLDtls::TimePoint now(std::chrono::hours(1));
        OpenSSLDtlsResult c = client.handshake({}, now);
        for (int flight = 0; flight < 20 && c == OpenSSLDtlsResult::WantMore; flight++) {
            bool moved = clientToServer(client);
            while (!serverEnd.sent.empty() && c == OpenSSLDtlsResult::WantMore) {
                Bytes d = serverEnd.sent.front();
                serverEnd.sent.pop_front();
                c = client.handshake(d, now);
                moved = true;
            }
            if (!moved) {
                break;
            }
        }
        return c;
    }

    TestPlatform tp;
    velto_test::DeviceKeyPair device;
    vp_dtls_srv_context* srvCtx = nullptr;
    vp_dtls_srv_connection* srv = nullptr;
    ServerEnd serverEnd;
};

TEST_F(DeviceServerAndClientEngine, KeyExchangeGroupFollowsTheDevicesPreference)
{
    struct Case {
        const char* offer;
        int expectedGroup; // 0: the device refuses the handshake
    };
    // OpenSSL's own default offer starts with X25519 but also carries the
    // larger NIST curves, which the device used to take. The device prefers
    // P-256, for which its ephemeral key reuses its own key's tables.
    const Case cases[] = {
        {velto::kDeviceKeyExchangeGroups, NID_X9_62_prime256v1},
        {"", NID_X9_62_prime256v1},
        {"P-521:P-384:P-256", NID_X9_62_prime256v1},
        {"P-256", NID_X9_62_prime256v1},
        {"P-256:X25519", NID_X9_62_prime256v1},
        // The device's certificate is P-256, and the larger curves cost more
        // than they give: a client without P-256 or X25519 is refused.
        {"P-384", 0},
        {"P-521:P-384", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        tp.pl.dtlsSrv.vptr->destroy_connection(srv);
        tp.runReady();
        serverEnd = ServerEnd();
        ASSERT_EQ(tp.pl.dtlsSrv.vptr->create_connection(srvCtx, &srv, &capture_send, &ignore_data, &capture_event,
                                                        &serverEnd),
                  VC_EC_OK);
        OpenSSLDtls client(nullptr, "key_exchange_test");
        ASSERT_FALSE(client.setup(clientOptions(c.offer)));
        OpenSSLDtlsResult result = handshake(client);
        if (c.expectedGroup == 0) {
            EXPECT_NE(result, OpenSSLDtlsResult::Ok);
            EXPECT_EQ(client.negotiatedGroup(), 0);
            EXPECT_EQ(serverEnd.events, std::vector<int>{VP_DTLS_SRV_EVENT_CLOSED});
        } else {
            ASSERT_EQ(result, OpenSSLDtlsResult::Ok);
            EXPECT_EQ(client.negotiatedGroup(), c.expectedGroup);
            tp.runReady();
            while (!serverEnd.sent.empty()) {
                serverEnd.sent.pop_front();
            }
            EXPECT_EQ(serverEnd.events, std::vector<int>{VP_DTLS_SRV_EVENT_OPENED});
        }
    }
}

// Keys handed over already parsed serve the handshake as their texts do.
TEST_F(DeviceServerAndClientEngine, ParsedClientKeysStandInForTheirTexts)
{
    OpenSSLDtlsOptions o = clientOptions(velto::kDeviceKeyExchangeGroups);
    o.parsedCertificate = velto::parseCertificate(o.certificate);
    o.parsedPrivateKey = velto::parsePrivateKey(o.privateKey);
    ASSERT_TRUE(o.parsedCertificate && o.parsedPrivateKey);
    auto expected = velto::fingerprintFromCertificate(o.certificate);
    o.certificate.clear();
    o.privateKey.clear();
    OpenSSLDtls client(nullptr, "key_exchange_test");
    ASSERT_FALSE(client.setup(o));
    ASSERT_EQ(handshake(client), OpenSSLDtlsResult::Ok);
    tp.runReady();
    uint8_t fingerprint[32];
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->get_peer_fingerprint(srvCtx, srv, fingerprint), VC_EC_OK);
    ASSERT_TRUE(expected);
    EXPECT_EQ(0, memcmp(fingerprint, expected->data(), 32));
}

// Once the handshake is over the server keeps the client's fingerprint, not
// its certificate: the fingerprint is still given, and the client's first
// record, on which the server frees the rest of the handshake state, is
// taken without a fault.
TEST_F(DeviceServerAndClientEngine, FingerprintOutlivesTheHandshakeState)
{
    OpenSSLDtlsOptions o = clientOptions(velto::kDeviceKeyExchangeGroups);
    auto expected = velto::fingerprintFromCertificate(o.certificate);
    ASSERT_TRUE(expected);
    OpenSSLDtls client(nullptr, "key_exchange_test");
    ASSERT_FALSE(client.setup(o));
    ASSERT_EQ(handshake(client), OpenSSLDtlsResult::Ok);
    uint8_t fingerprint[32];
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->get_peer_fingerprint(srvCtx, srv, fingerprint), VC_EC_OK);
    EXPECT_EQ(0, memcmp(fingerprint, expected->data(), 32));

    const uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(client.write(hello), OpenSSLDtlsResult::Ok);
    EXPECT_TRUE(clientToServer(client));
    memset(fingerprint, 0, sizeof(fingerprint));
    ASSERT_EQ(tp.pl.dtlsSrv.vptr->get_peer_fingerprint(srvCtx, srv, fingerprint), VC_EC_OK);
    EXPECT_EQ(0, memcmp(fingerprint, expected->data(), 32));
    EXPECT_EQ(serverEnd.events, std::vector<int>{VP_DTLS_SRV_EVENT_OPENED});
}

} // namespace
