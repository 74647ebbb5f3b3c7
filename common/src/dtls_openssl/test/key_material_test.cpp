#include <dtls_openssl/key_material.hpp>
#include <util/test/capture_logger.hpp>
#include <util/test/run_command.hpp>
#include <util/util.hpp>

#include <openssl/err.h>

#include <gtest/gtest.h>
#include <testing/velto_test_tools.h>

#include <fstream>

namespace velto {
namespace {

using testing::runCommand;

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

TEST(KeyMaterial, PrivateKeyIsOneTraditionalEcPemBlock)
{
    std::string a = createPrivateKey();
    std::string b = createPrivateKey();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(a.find("-----END EC PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(a.find("BEGIN", 10), std::string::npos) << "exactly one PEM block";
    EXPECT_EQ(a.find("ENCRYPTED"), std::string::npos);
    EvpPkeyPtr key = parsePrivateKey(a);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
}

TEST(KeyMaterial, FingerprintMatchesOpenSslCommandLine)
{
    if (!testing::haveProgram("openssl")) {
        VELTO_SKIP_OR_FAIL() << "openssl command-line tool not installed";
    }
    testing::TempDir dir;
    std::string keyPem = createPrivateKey();
    auto certPem = createSelfSignedCertificate(keyPem);
    ASSERT_TRUE(certPem);
    writeFile(dir.file("key.pem"), keyPem);
    writeFile(dir.file("cert.pem"), *certPem);

    EvpPkeyPtr key = parsePrivateKey(keyPem);
    auto fromKey = fingerprintFromPublicKey(key.get());
    auto fromCert = fingerprintFromCertificate(*certPem);
    ASSERT_TRUE(fromKey && fromCert);
    EXPECT_EQ(*fromKey, *fromCert);
    // A second certificate for the same key has the same fingerprint.
    EXPECT_EQ(fingerprintFromCertificate(*createSelfSignedCertificate(keyPem)), fromKey);

    auto viaKey = runCommand("openssl pkey -in " + dir.file("key.pem") +
                             " -pubout -outform DER | openssl dgst -sha256 -r");
    auto viaCert = runCommand("openssl x509 -in " + dir.file("cert.pem") +
                              " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
    ASSERT_EQ(viaKey.status, 0) << viaKey.output;
    ASSERT_EQ(viaCert.status, 0) << viaCert.output;
    std::string hex = util::toHex(*fromKey);
    EXPECT_EQ(viaKey.output.substr(0, 64), hex);
    EXPECT_EQ(viaCert.output.substr(0, 64), hex);
    // The key text is the SEC1 form that `openssl ec` reads without conversion.
    auto ec = runCommand("openssl ec -in " + dir.file("key.pem") + " -check -noout");
    EXPECT_EQ(ec.status, 0) << ec.output;
}

TEST(KeyMaterial, CertificateFieldsCheckedByPythonCryptography)
{
    if (runCommand("/usr/bin/python3 -c 'import cryptography'").status != 0) {
        VELTO_SKIP_OR_FAIL() << "python3-cryptography not installed";
    }
    testing::TempDir dir;
    std::string keyPem = createPrivateKey();
    auto certPem = createSelfSignedCertificate(keyPem);
    ASSERT_TRUE(certPem);
    writeFile(dir.file("cert.pem"), *certPem);
    writeFile(dir.file("key.pem"), keyPem);
    writeFile(dir.file("check.py"), R"PY(
import sys, datetime, hashlib
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
assert cert.version == x509.Version.v3, cert.version
assert cert.serial_number == 1
want = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'velto')])
assert cert.subject == want and cert.issuer == want, (cert.subject, cert.issuer)
assert cert.not_valid_before == datetime.datetime(2001, 1, 1, 0, 0, 0), cert.not_valid_before
assert cert.not_valid_after == datetime.datetime(2049, 12, 31, 23, 59, 59), cert.not_valid_after
exts = list(cert.extensions)
assert len(exts) == 1 and exts[0].critical and exts[0].value.ca, exts
assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
assert key.public_key().public_numbers() == cert.public_key().public_numbers()
assert isinstance(key.curve, ec.SECP256R1)
spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
assert len(spki) == 91
print(hashlib.sha256(spki).hexdigest())
)PY");
    auto result = runCommand("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("cert.pem") + " " +
                             dir.file("key.pem"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.substr(0, 64), util::toHex(*fingerprintFromCertificate(*certPem)));
}

TEST(KeyMaterial, Pkcs8KeyIsAcceptedForCertificates)
{
    if (!testing::haveProgram("openssl")) {
        VELTO_SKIP_OR_FAIL() << "openssl command-line tool not installed";
    }
    testing::TempDir dir;
    std::string keyPem = createPrivateKey();
    writeFile(dir.file("key.pem"), keyPem);
    auto pkcs8 = runCommand("openssl pkcs8 -topk8 -nocrypt -in " + dir.file("key.pem"));
    ASSERT_EQ(pkcs8.status, 0);
    ASSERT_NE(pkcs8.output.find("BEGIN PRIVATE KEY"), std::string::npos);
    auto cert = createSelfSignedCertificate(pkcs8.output);
    ASSERT_TRUE(cert);
    EXPECT_EQ(fingerprintFromCertificate(*cert), fingerprintFromPublicKey(parsePrivateKey(keyPem).get()));
}

TEST(KeyMaterial, BadInputGivesEmptyResultsAndCleanErrorQueue)
{
    ERR_clear_error();
    EXPECT_FALSE(createSelfSignedCertificate("not a key"));
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_FALSE(fingerprintFromCertificate(std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")));
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_FALSE(parseCertificate(""));
    EXPECT_FALSE(parsePrivateKey("garbage"));
    ERR_clear_error();
}

TEST(KeyMaterial, Sha256KnownAnswer)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(util::toHex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Checked(abc), sha256(abc));
}

TEST(KeyMaterial, LogOpenSslErrorDrainsTheQueue)
{
    auto logger = std::make_shared<testing::CaptureLogger>(log::DEBUG);
    ERR_clear_error();
    logOpenSSLError(logger, "dtls_test", "step one");
    ASSERT_EQ(logger->records().size(), 1u);
    EXPECT_EQ(logger->records()[0].message, "step one failed");
    EXPECT_EQ(logger->records()[0].severity, log::DEBUG);
    EXPECT_EQ(logger->records()[0].module, "dtls_test");

    logger->clear();
    ERR_clear_error();
    for (int i = 0; i < 3; i++) {
        ERR_raise(ERR_LIB_USER, 100 + i);
    }
    logOpenSSLError(logger, "dtls_test", "parse private key");
    ASSERT_EQ(logger->records().size(), 3u);
    for (auto& r : logger->records()) {
        EXPECT_EQ(r.message.rfind("parse private key: ", 0), 0u) << r.message;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);

    ERR_raise(ERR_LIB_USER, 1);
    logOpenSSLError(nullptr, "dtls_test", "no logger");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

} // namespace
} // namespace velto
