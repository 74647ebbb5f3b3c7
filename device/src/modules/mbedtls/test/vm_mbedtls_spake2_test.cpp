// The device side of SPAKE2: the arithmetic against the published vectors,
// agreement with an independent client, key confirmation and bad points.
#include <test_support/spake2_test_client.h>

#include <core/vc_pwd_auth.h>
#include <modules/mbedtls/vm_mbedtls_spake2.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>
#include <testing/velto_test_vectors.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using velto_test::Bytes;
using velto_test::fromHex;
using velto_test::Spake2TestClient;

// Turns the vector file into one map per "[vector" line. Later "name = value" lines go into the
// newest map, so anything ahead of the first header is dropped, as are blank lines, lines starting
// with '#' and lines without " = ". A name repeated within a vector keeps its last value.
std::vector<std::map<std::string, std::string>> readVectors(const std::string& path)
{
    std::vector<std::map<std::string, std::string>> vectors;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[vector", 0) == 0) {
            vectors.emplace_back();
            continue;
        }
        size_t eq = line.find(" = ");
        if (vectors.empty() || line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        // The separator is three characters long, so the value starts at eq + 3: "w = 0x2ee5" has
        // eq 1, gives "0x2ee5" from index 4, and is stored as "2ee5" once the prefix is cut.
        std::string value = line.substr(eq + 3);
        if (value.rfind("0x", 0) == 0) {
            value = value.substr(2);
        }
        vectors.back()[line.substr(0, eq)] = value;
    }
    return vectors;
}

TEST(Spake2Device, PointsMatchThePublishedVectors)
{
    std::string path = velto_test::vectorsDir() + "/spake2-p256-rfc9382.txt";
    ASSERT_TRUE(std::ifstream(path)) << "SPAKE2 vectors not found at " << path;
    auto vectors = readVectors(path);
    ASSERT_EQ(vectors.size(), 4u);
    for (auto& v : vectors) {
        // The device is B: its scalar is y and its point pB.
        Bytes T = fromHex(v["pA"]), y = fromHex(v["y"]), w = fromHex(v["w"]);
        // An uncompressed P-256 point takes 65 bytes: the 0x04 marker, then 32 bytes each for x
        // and y. The call gets no output sizes, so both buffers must have that length beforehand.
        Bytes S(65), K(65);
        ASSERT_EQ(vm_mbedtls_spake2_device_points(T.data(), T.size(), y.data(), y.size(), w.data(), w.size(), S.data(),
                                                  K.data()),
                  VC_EC_OK)
            << v["A"] << "/" << v["B"];
        EXPECT_EQ(S, fromHex(v["pB"])) << v["A"] << "/" << v["B"];
        EXPECT_EQ(K, fromHex(v["K"])) << v["A"] << "/" << v["B"];
    }
}

// Holds a request together with the bytes it points to. request.T refers to this object's own
// vector, so a copied Step1 would still point into the original and must not outlive it.
struct Step1 {
    vc_pwd_auth_request request{};
    Bytes T;
    explicit Step1(const Bytes& t) : T(t)
    {
        request.T = T.data();
        request.TLength = T.size();
        // These fill bytes must equal clientFp and deviceFp in the agreement test, since
        // client.finish gets its fingerprints from there and the keys are then compared.
        memset(request.clientFingerprint, 0x11, 32);
        memset(request.deviceFingerprint, 0x22, 32);
    }
    // The length passed in is the capacity of S, 256, and comes back as the bytes written. S is
    // cut to that length, or emptied on failure, so a caller can't take the zero fill for a point.
    vc_error run(const char* password, Bytes* S, Bytes* key)
    {
        S->assign(256, 0);
        key->assign(32, 0);
        size_t length = S->size();
        vc_error ec = vm_mbedtls_spake2_calculate_key(&request, password, S->data(), &length, key->data());
        S->resize(ec == VC_EC_OK ? length : 0);
        return ec;
    }
};

TEST(Spake2Device, AgreesWithTheClientOnlyForTheRightPassword)
{
    const Bytes clientFp(32, 0x11), deviceFp(32, 0x22);
    struct Case {
        const char* devicePassword;  // nullptr: no such user
        bool agree;
    };
    // An absent user, a null password, still has to yield VC_EC_OK and a 65-byte answer like a
    // wrong password does. The difference shows only in the key, and so in the confirmation.
    const Case cases[] = {{"open sesame", true}, {"open sesame!", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        Spake2TestClient client("open sesame");
        ASSERT_EQ(client.T().size(), 65u);
        Step1 step(client.T());
        Bytes S, key;
        ASSERT_EQ(step.run(c.devicePassword, &S, &key), VC_EC_OK);
        ASSERT_EQ(S.size(), 65u);
        ASSERT_TRUE(client.finish(S, clientFp, deviceFp));
        EXPECT_EQ(client.key() == key, c.agree) << (c.devicePassword ? c.devicePassword : "(none)");

        Bytes confirmation(32);
        Bytes sent = client.clientConfirmation();
        // The device checks the client's confirmation against its own key first. Its reply is
        // compared only where the keys agree, because a refused call leaves nothing meaningful to
        // compare.
        vc_error ec = vm_mbedtls_spake2_key_confirmation(sent.data(), sent.size(), key.data(), key.size(),
                                                         confirmation.data(), confirmation.size());
        EXPECT_EQ(ec, c.agree ? VC_EC_OK : VC_EC_ACCESS_DENIED);
        if (c.agree) {
            EXPECT_EQ(confirmation, client.deviceConfirmation());
        }
    }
}

TEST(Spake2Device, ConfirmationNeedsThirtyTwoBytesEverywhere)
{
    Bytes a(33, 1), key(32, 2), out(32);
    EXPECT_EQ(vm_mbedtls_spake2_key_confirmation(a.data(), 31, key.data(), 32, out.data(), 32), VC_EC_INVALID_ARGUMENT);
    EXPECT_EQ(vm_mbedtls_spake2_key_confirmation(a.data(), 33, key.data(), 32, out.data(), 32), VC_EC_INVALID_ARGUMENT);
    EXPECT_EQ(vm_mbedtls_spake2_key_confirmation(a.data(), 32, key.data(), 31, out.data(), 32), VC_EC_INVALID_ARGUMENT);
    EXPECT_EQ(vm_mbedtls_spake2_key_confirmation(a.data(), 32, key.data(), 32, out.data(), 31), VC_EC_INVALID_ARGUMENT);
    // A value that differs only in its last byte is refused like any other.
    Bytes expected = velto_test::sha256(velto_test::sha256(key));
    // The value the device expects from the client is the double SHA-256 of the key. Flipping one
    // bit in byte 31 leaves the first 31 bytes right, so a comparison that stopped short would
    // accept it.
    expected[31] ^= 1;
    EXPECT_EQ(vm_mbedtls_spake2_key_confirmation(expected.data(), 32, key.data(), 32, out.data(), 32),
              VC_EC_ACCESS_DENIED);
}

TEST(Spake2Device, PointsOffTheCurveAreRefused)
{
    Spake2TestClient client("pw");
    Bytes offCurve = client.T();
    // Byte 64 is the last byte of y. Changing it while x stays the same gives a pair that no
    // longer satisfies the curve equation, though length and marker are still right.
    offCurve[64] ^= 1;
    Bytes zeros(65, 0);
    zeros[0] = 0x04;
    Bytes compressed(client.T().begin(), client.T().begin() + 33);
    // A compressed point is 33 bytes, a 0x02 or 0x03 marker and x alone. This one is well formed
    // with a valid x, so it is refused for its form and not for its coordinates.
    compressed[0] = 0x02;
    const struct {
        const char* name;
        Bytes T;
    } cases[] = {
        {"off the curve", offCurve},
        {"x and y zero", zeros},
        {"point at infinity", Bytes{0x00}},
        {"empty", Bytes{}},
        {"truncated", Bytes(client.T().begin(), client.T().begin() + 64)},
        {"too long", [&] {
             Bytes b = client.T();
             b.push_back(0);
             return b;
         }()},
        {"compressed form", compressed},
    };
    for (const auto& c : cases) {
        Step1 step(c.T);
        Bytes S, key;
        EXPECT_EQ(step.run("pw", &S, &key), VC_EC_FAILED) << c.name;
    }
}

}  // namespace
