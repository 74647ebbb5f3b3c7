/*
 * Checks the elliptic-curve arithmetic of Spake2Group from three sides: published SPAKE2 vectors
 * for P-256, a Python script that recomputes random operations, and edge cases such as infinity,
 * bad encodings and zero factors. The helpers turn hex into big numbers and points and back, so
 * results are compared as text. Each test gets its own group object from the fixture, and the
 * points and numbers it makes are freed before that group. Two tests also demand an empty OpenSSL
 * error queue after a refusal, since a leftover error could be taken for that of a later call on
 * the same thread.
 */
#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/spake2_group.hpp>
#include <util/test/run_command.hpp>
#include <util/util.hpp>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>
#include <testing/velto_test_vectors.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace velto {
namespace {

// The clearing variant wipes the number before freeing it, as these values stand for secret
// scalars. unique_ptr does not call the deleter for null.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Takes two digits at a time after an optional 0x, so "0x0a1b" gives the bytes 0a 1b. An odd last
// digit is dropped, and std::stoi throws where a pair does not start with a hex digit.
std::vector<uint8_t> fromHex(std::string hex)
{
    if (hex.rfind("0x", 0) == 0) {
        hex = hex.substr(2);
    }
    std::vector<uint8_t> out;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bn bnFromHex(const std::string& hex)
{
    auto bytes = fromHex(hex);
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Gives the number without leading zeros, because it is compared as text with the script's
// answers: 0x0102 becomes the bytes 01 02, then "0102", then "102". Zero has no bytes and is
// written as "0".
std::string bnHex(const BIGNUM* b)
{
    std::vector<uint8_t> bytes;
    appendBignum(b, bytes);
    std::string hex = util::toHex(bytes);
    // With no non-zero digit the search returns npos, and min turns that into the whole length.
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size()));
    return hex.empty() ? "0" : hex;
}

class Spake2GroupTest : public ::testing::Test {
protected:
    Spake2Group g;

    Point point() { return Point(g.newPoint()); }
    Bn bn() { return Bn(g.newBignum()); }
    // A refused encoding fails the test but does not end it, and the point is returned all the
    // same.
    Point decode(const std::string& hex)
    {
        Point p = point();
        EXPECT_TRUE(g.decodePoint(p.get(), fromHex(hex))) << hex;
        return p;
    }
    // A refusal comes back as a word that cannot equal any hex string, so the caller's comparison
    // fails and shows it.
    std::string encode(const EC_POINT* p)
    {
        std::vector<uint8_t> out;
        if (!g.encodePoint(p, out)) {
            return "refused";
        }
        return util::toHex(out);
    }
    // Both getters return pointers that belong to the group; they must not be freed or put into
    // Point or Bn.
    const EC_POINT* generator() { return EC_GROUP_get0_generator(g.group); }
    const BIGNUM* order() { return EC_GROUP_get0_order(g.group); }
};

// Sections of the published vector file, each a map of key to value.
std::map<std::string, std::map<std::string, std::string>> readVectors(const std::string& path)
{
    // A file that cannot be opened gives an empty map, a key that occurs twice in a section keeps
    // its last value, and lines without " = " are skipped.
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // For "[vector 1]" the bracket is found at 9, so 8 characters from position 1 give
            // "vector 1".
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        auto eq = line.find(" = ");
        if (eq != std::string::npos) {
            sections[section][line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    return sections;
}

TEST_F(Spake2GroupTest, MatchesThePublishedP256Vectors)
{
    std::string path = velto_test::vectorsDir() + "/spake2-p256-rfc9382.txt";
    ASSERT_TRUE(std::filesystem::exists(path)) << "SPAKE2 vectors not found at " << path;
    auto vectors = readVectors(path);
    ASSERT_TRUE(g.valid);
    // operator[] makes an empty section if the name is absent; the at() calls below then throw and
    // fail the test.
    const auto& constants = vectors["constants P256"];
    EXPECT_EQ(encode(g.M), constants.at("M_uncompressed_computed"));
    EXPECT_EQ(encode(g.N), constants.at("N_uncompressed_computed"));
    // The compressed forms the source gives decode to the same points.
    EXPECT_EQ(encode(decode(constants.at("M")).get()), encode(g.M));
    EXPECT_EQ(encode(decode(constants.at("N")).get()), encode(g.N));

    int checked = 0;
    for (auto& [name, v] : vectors) {
        if (name.rfind("vector", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(name);
        Bn w = bnFromHex(v.at("w")), x = bnFromHex(v.at("x")), y = bnFromHex(v.at("y"));
        Bn one = bn();
        BN_one(one.get());
        // pA = w*M + x*G and pB = w*N + y*G.
        Point pA = point(), pB = point();
        // mulAdd takes scalar, point, scalar, point, and one call yields the whole sum.
        ASSERT_TRUE(g.mulAdd(pA.get(), w.get(), g.M, x.get(), generator()));
        ASSERT_TRUE(g.mulAdd(pB.get(), w.get(), g.N, y.get(), generator()));
        EXPECT_EQ("0x" + encode(pA.get()), v.at("pA"));
        EXPECT_EQ("0x" + encode(pB.get()), v.at("pB"));
        // K = x*(pB - w*N) = y*(pA - w*M), as the two sides compute it.
        Bn tA = bn(), tB = bn();
        // Each side folds its subtraction into one mulAdd. With tA = -(x*w) mod n, x*pB + tA*N
        // equals x*(pB - w*N), which is x*y*G; tB does the same for the other side with M, so both
        // must give K.
        ASSERT_TRUE(g.negMulModOrder(tA.get(), x.get(), w.get()));
        ASSERT_TRUE(g.negMulModOrder(tB.get(), y.get(), w.get()));
        Point kA = point(), kB = point();
        ASSERT_TRUE(g.mulAdd(kA.get(), x.get(), pB.get(), tA.get(), g.N));
        ASSERT_TRUE(g.mulAdd(kB.get(), y.get(), pA.get(), tB.get(), g.M));
        EXPECT_EQ("0x" + encode(kA.get()), v.at("K"));
        EXPECT_EQ("0x" + encode(kB.get()), v.at("K"));
        checked++;
    }
    // Guards against a loop that passes because no section name matched.
    EXPECT_EQ(checked, 4);
}

TEST_F(Spake2GroupTest, AgreesWithPythonEcdsa)
{
    if (testing::runCommand("/usr/bin/python3 -c 'import ecdsa'").status != 0) {
        VELTO_SKIP_OR_FAIL() << "python3-ecdsa not installed for /usr/bin/python3";
    }
    const char* src = std::getenv("VELTO_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "VELTO_SOURCE_DIR not set";
    std::string script = std::string(src) + "/common/src/dtls_openssl/test/spake2_check.py";

    // Random scalars, unreduced 256-bit scalars (as passwordToScalar makes them)
    // and random points; each line is answered by the script.
    std::ostringstream input;
    // Holds one answer for each input line, in the same order: six rounds of four operations and
    // three passwords make 27. An operation added to the input needs its entry here, or all later
    // answers shift.
    std::vector<std::string> expected;
    for (int i = 0; i < 6; i++) {
        Bn a = bn(), b = bn(), big = bn();
        Point X = point(), Y = point(), out = point();
        ASSERT_TRUE(g.generateRandom(a.get(), X.get()));
        ASSERT_TRUE(g.generateRandom(b.get(), Y.get()));
        // The top bit is forced to one, so the number is exactly 256 bits long, while the scalars
        // from generateRandom are below the order. Both kinds thus meet in one mulAdd, on either
        // side.
        ASSERT_TRUE(BN_rand(big.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));

        input << "base " << bnHex(a.get()) << "\n";
        expected.push_back(encode(X.get()));

        ASSERT_TRUE(g.mulAdd(out.get(), big.get(), g.M, b.get(), X.get()));
        input << "muladd " << bnHex(big.get()) << " " << encode(g.M) << " " << bnHex(b.get()) << " "
              << encode(X.get()) << "\n";
        expected.push_back(encode(out.get()));

        ASSERT_TRUE(g.mulAdd(out.get(), a.get(), Y.get(), big.get(), g.N));
        input << "muladd " << bnHex(a.get()) << " " << encode(Y.get()) << " " << bnHex(big.get()) << " "
              << encode(g.N) << "\n";
        expected.push_back(encode(out.get()));

        Bn t = bn();
        ASSERT_TRUE(g.negMulModOrder(t.get(), a.get(), big.get()));
        input << "negmul " << bnHex(a.get()) << " " << bnHex(big.get()) << "\n";
        expected.push_back(bnHex(t.get()));
    }
    for (std::string password : {"", "password", "a much longer pass phrase with spaces"}) {
        Bn w(g.passwordToScalar(password));
        ASSERT_TRUE(w);
        // The password travels as hex because the third one contains spaces, which separate the
        // fields of a line.
        input << "password " << util::toHex(password) << "\n";
        expected.push_back(bnHex(w.get()));
    }

    testing::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script reads it.
    std::ofstream(dir.file("ops.txt")) << input.str();
    auto result = testing::runCommand("/usr/bin/python3 " + script + " < " + dir.file("ops.txt"));
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    for (std::size_t i = 0; i < expected.size(); i++) {
        ASSERT_TRUE(std::getline(lines, line)) << "missing answer " << i;
        EXPECT_EQ(line, expected[i]) << "operation " << i;
    }
}

TEST_F(Spake2GroupTest, SharedPointAtInfinityIsRefused)
{
    Bn a = bn(), b = bn();
    Point X = point(), out = point();
    // The scalar is random, so the refusals below do not depend on one chosen value.
    ASSERT_TRUE(g.generateRandom(a.get(), X.get()));
    // b = n - a, so a*M + b*M is the point at infinity.
    ASSERT_TRUE(BN_sub(b.get(), order(), a.get()));
    EXPECT_FALSE(g.mulAdd(out.get(), a.get(), g.M, b.get(), g.M));
    // And as the protocol meets it: a peer's S = w*N makes K = x*(S - w*N) infinite.
    Bn w(g.passwordToScalar("secret")), zero = bn(), t = bn();
    BN_zero(zero.get());
    Point S = point();
    // The zero factor drops the M term and leaves S = w*N.
    ASSERT_TRUE(g.mulAdd(S.get(), w.get(), g.N, zero.get(), g.M));
    // With t = -(a*w) mod n, a*S + t*N is a*w*N - a*w*N. Both scalars are ordinary; only the sum
    // is infinite, so mulAdd has to look at its result and not just at its inputs.
    ASSERT_TRUE(g.negMulModOrder(t.get(), a.get(), w.get()));
    EXPECT_FALSE(g.mulAdd(out.get(), a.get(), S.get(), t.get(), g.N));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Spake2GroupTest, DecodeRefusesWhatIsNoFinitePointOnTheCurve)
{
    Point p = point();
    // The single byte 00 is the standard encoding of the point at infinity, so it is well formed
    // and has to be refused on purpose.
    std::vector<uint8_t> infinity = {0x00};
    EXPECT_FALSE(g.decodePoint(p.get(), infinity));
    // Length and the 04 prefix are right for an uncompressed point, which leaves the curve
    // equation as the reason to refuse.
    std::vector<uint8_t> offCurve(65, 0x11);
    offCurve[0] = 0x04;
    EXPECT_FALSE(g.decodePoint(p.get(), offCurve));
    // One byte short of the 65 that the 04 prefix calls for.
    std::vector<uint8_t> truncated(64, 0x11);
    truncated[0] = 0x04;
    EXPECT_FALSE(g.decodePoint(p.get(), truncated));
    EXPECT_FALSE(g.decodePoint(p.get(), {}));
    // The compressed form of M is accepted.
    std::vector<uint8_t> m;
    ASSERT_TRUE(g.encodePoint(g.M, m));
    std::vector<uint8_t> compressed(m.begin(), m.begin() + 33);
    // An uncompressed point is 04, 32 bytes of X and 32 bytes of Y. The compressed form keeps X
    // and puts the parity of Y in the prefix, 02 for even and 03 for odd; m[64] is the last byte
    // of Y and so holds that parity.
    compressed[0] = (m[64] & 1) ? 0x03 : 0x02;
    ASSERT_TRUE(g.decodePoint(p.get(), compressed));
    EXPECT_EQ(EC_POINT_cmp(g.group, p.get(), g.M, g.bnCtx), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Spake2GroupTest, EncodeAppendsSixtyFiveBytes)
{
    // The two bytes already there must survive: 2 + 65 = 67, and the point's 04 prefix lands at
    // index 2.
    std::vector<uint8_t> out = {0xAA, 0xBB};
    ASSERT_TRUE(g.encodePoint(g.N, out));
    ASSERT_EQ(out.size(), 67u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[2], 0x04);
}

TEST_F(Spake2GroupTest, RandomScalarsAreNonZeroBelowTheOrder)
{
    for (int i = 0; i < 20; i++) {
        Bn x = bn();
        Point X = point(), expected = point();
        ASSERT_TRUE(g.generateRandom(x.get(), X.get()));
        EXPECT_FALSE(BN_is_zero(x.get()));
        EXPECT_LT(BN_cmp(x.get(), order()), 0);
        // Computes x*G directly through OpenSSL, so the point returned with the scalar is checked
        // against a separate calculation.
        ASSERT_EQ(EC_POINT_mul(g.group, expected.get(), x.get(), nullptr, nullptr, g.bnCtx), 1);
        EXPECT_EQ(EC_POINT_cmp(g.group, X.get(), expected.get(), g.bnCtx), 0);
    }
}

// Checks the defining property instead of fixed numbers: the result lies in 0 to n - 1, and adding
// it to a*b gives a multiple of n. The factors are any 256-bit values and need not be reduced.
TEST_F(Spake2GroupTest, NegMulModOrderCancelsTheProduct)
{
    Bn zero = bn(), out = bn(), product = bn(), sum = bn();
    BN_zero(zero.get());
    for (int i = 0; i < 10; i++) {
        Bn a = bn(), b = bn();
        ASSERT_TRUE(BN_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        ASSERT_TRUE(BN_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        ASSERT_TRUE(g.negMulModOrder(out.get(), a.get(), b.get()));
        EXPECT_FALSE(BN_is_negative(out.get()));
        EXPECT_LT(BN_cmp(out.get(), order()), 0);
        ASSERT_TRUE(BN_mul(product.get(), a.get(), b.get(), g.bnCtx));
        ASSERT_TRUE(BN_add(sum.get(), product.get(), out.get()));
        ASSERT_TRUE(BN_nnmod(sum.get(), sum.get(), order(), g.bnCtx));
        EXPECT_TRUE(BN_is_zero(sum.get()));
        // A zero product must give 0 and not n, which a plain n - product would give and which is
        // out of range.
        ASSERT_TRUE(g.negMulModOrder(out.get(), a.get(), zero.get()));
        EXPECT_TRUE(BN_is_zero(out.get()));
        ASSERT_TRUE(g.negMulModOrder(out.get(), zero.get(), b.get()));
        EXPECT_TRUE(BN_is_zero(out.get()));
    }
}

TEST_F(Spake2GroupTest, PasswordScalarIsTheUnreducedDigest)
{
    Bn w(g.passwordToScalar(""));
    ASSERT_TRUE(w);
    EXPECT_EQ(bnHex(w.get()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::vector<uint8_t> bytes;
    // The first byte, e3, is not zero, so the minimal form still has all 32 bytes.
    EXPECT_EQ(appendBignum(w.get(), bytes), 32u);
    EXPECT_EQ(util::toHex(bytes), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Spake2GroupTest, AppendBignumWritesMinimalBytes)
{
    Bn zero = bn(), small = bn(), below = bn();
    BN_zero(zero.get());
    ASSERT_TRUE(BN_set_word(small.get(), 0x0102));
    // 2^248 - 1: just below 2^248, 31 bytes.
    ASSERT_TRUE(BN_set_bit(below.get(), 248));
    ASSERT_TRUE(BN_sub_word(below.get(), 1));
    std::vector<uint8_t> out = {0xFF};
    // Zero appends nothing, so a caller that needs a fixed width has to pad using the returned
    // count.
    EXPECT_EQ(appendBignum(zero.get(), out), 0u);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(appendBignum(small.get(), out), 2u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0x01, 0x02}));
    EXPECT_EQ(appendBignum(below.get(), out), 31u);
}

} // namespace
} // namespace velto
