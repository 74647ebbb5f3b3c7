/*
 * Checks the built-in root certificates and the TLS contexts made from them. The first two tests
 * read the list itself: which roots it holds, in which order, and how each PEM text is laid out.
 * The last one feeds good and bad texts to createTlsContext and looks at the resulting OpenSSL
 * store and settings. Small helpers decode a certificate, read a subject field and count what a
 * store holds.
 */
#include <http_client/root_ca_certificates.hpp>
#include <http_client/tls_context.hpp>
#include <util/common_error.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velto::http_client {
namespace {

// The roots of the built-in list, in order, by their common name, or their
// organisational unit or organisation where that says more. The list leaves
// out the roots the distribution's CA data does not carry: here the data of
// ca-certificates 20250419~deb12u2, the version the package sets ask for.
const char* const kExpectedRoots[] = {
    "COMODO ECC Certification Authority",
    "NetLock Arany (Class Gold) F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny",
    "Microsec e-Szigno Root CA 2009",
    "GlobalSign Root CA - R3",
    "IZENPE S.A.",
    "Go Daddy Root Certificate Authority - G2",
    "Starfield Root Certificate Authority - G2",
    "Starfield Services Root Certificate Authority - G2",
    "Certum Trusted Network CA",
    "TWCA Root Certification Authority",
    "Security Communication RootCA2",
    "Actalis Authentication Root CA",
    "Buypass Class 2 Root CA",
    "Buypass Class 3 Root CA",
    "T-TeleSec GlobalRoot Class 3",
    "D-TRUST Root Class 3 CA 2 2009",
    "D-TRUST Root Class 3 CA 2 EV 2009",
    "CA Disig Root R2",
    "ACCVRAIZ1",
    "TWCA Global Root CA",
    "T-TeleSec GlobalRoot Class 2",
    "QuoVadis Root CA 1 G3",
    "QuoVadis Root CA 2 G3",
    "QuoVadis Root CA 3 G3",
    "DigiCert Assured ID Root G2",
    "DigiCert Assured ID Root G3",
    "DigiCert Global Root G2",
    "DigiCert Global Root G3",
    "DigiCert Trusted Root G4",
    "COMODO RSA Certification Authority",
    "USERTrust RSA Certification Authority",
    "USERTrust ECC Certification Authority",
    "GlobalSign ECC Root CA - R5",
    "IdenTrust Commercial Root CA 1",
    "IdenTrust Public Sector Root CA 1",
    "CFCA EV ROOT",
    "OISTE WISeKey Global Root GB CA",
    "SZAFIR ROOT CA2",
    "Certum Trusted Network CA 2",
    "Hellenic Academic and Research Institutions RootCA 2015",
    "Hellenic Academic and Research Institutions ECC RootCA 2015",
    "ISRG Root X1",
    "AC RAIZ FNMT-RCM",
    "Amazon Root CA 1",
    "Amazon Root CA 2",
    "Amazon Root CA 3",
    "Amazon Root CA 4",
    "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1",
    "GDCA TrustAUTH R5 ROOT",
    "SSL Corporation: Root Certification Authority RSA",
    "SSL Corporation: Root Certification Authority ECC",
    "SSL Corporation: EV Root Certification Authority RSA R2",
    "SSL Corporation: EV Root Certification Authority ECC",
    "GlobalSign Root CA - R6",
    "OISTE WISeKey Global Root GC CA",
    "UCA Global G2 Root",
    "UCA Extended Validation Root",
    "Certigna Root CA",
    "emSign Root CA - G1",
    "Hongkong Post Root CA 3",
    "Microsoft ECC Root Certificate Authority 2017",
    "Microsoft RSA Root Certificate Authority 2017",
    "e-Szigno Root CA 2017",
    "certSIGN ROOT CA G2",
    "NAVER Global Root Certification Authority",
    "AC RAIZ FNMT-RCM SERVIDORES SEGUROS",
    "GlobalSign Root R46",
    "GlobalSign Root E46",
    "ANF Secure Server Root CA",
    "Certum EC-384 CA",
    "Certum Trusted Root CA",
    "TunTrust Root CA",
    "HARICA TLS RSA Root CA 2021",
    "HARICA TLS ECC Root CA 2021",
    "Autoridad de Certificacion Firmaprofesional CIF A62634068",
    "vTrus ECC Root CA",
    "vTrus Root CA",
    "ISRG Root X2",
    "HiPKI Root CA - G1",
    "GlobalSign ECC Root CA - R4",
    "GTS Root R1",
    "GTS Root R3",
    "GTS Root R4",
    "Telia Root CA v2",
    "D-TRUST BR Root CA 1 2020",
    "D-TRUST EV Root CA 1 2020",
    "DigiCert TLS ECC P384 Root G5",
    "DigiCert TLS RSA4096 Root G5",
    "Certainly Root R1",
    "Certainly Root E1",
    "Security Communication ECC RootCA1",
    "BJCA Global Root CA1",
    "BJCA Global Root CA2",
    "Sectigo Public Server Authentication Root E46",
    "Sectigo Public Server Authentication Root R46",
    "SSL Corporation: TLS RSA Root CA 2022",
    "SSL Corporation: TLS ECC Root CA 2022",
    "Atos TrustedRoot Root CA ECC TLS 2021",
    "Atos TrustedRoot Root CA RSA TLS 2021",
    "TrustAsia Global Root CA G3",
    "TrustAsia Global Root CA G4",
    "Telekom Security TLS ECC Root 2020",
    "Telekom Security TLS RSA Root 2023",
    "TWCA CYBER Root CA",
    "SecureSign Root CA14",
    "SecureSign Root CA15",
    "D-TRUST BR Root CA 2 2023",
    "D-TRUST EV Root CA 2 2023",
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives an empty pointer when the text does not decode, so callers must test the result before
// using it.
X509Ptr readCertificate(const std::string& pem)
{
    // The BIO reads straight from the string's memory without copying it, so `pem` has to stay
    // alive until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    return certificate;
}

// Returns the first subject entry of the given kind as UTF-8, or an empty string when the subject
// has none.
std::string subjectEntry(X509* certificate, int nid)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    // Starting at -1 makes the search include entry 0; a negative result means the field is
    // absent.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return "";
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL converts whatever string type the certificate uses and allocates the buffer, which
    // is why it is released with OPENSSL_free after the copy. A negative length means the
    // conversion failed and gives an empty text.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    std::string text(reinterpret_cast<char*>(utf8), length > 0 ? static_cast<std::size_t>(length) : 0);
    OPENSSL_free(utf8);
    return text;
}

// The name a root is listed by: its common name, unless the table names the
// unit or organisation for it, or the organisation and the common name after
// its first word.
bool listedAs(X509* certificate, const std::string& expected)
{
    std::string cn = subjectEntry(certificate, NID_commonName);
    std::string ou = subjectEntry(certificate, NID_organizationalUnitName);
    std::string o = subjectEntry(certificate, NID_organizationName);
    auto space = cn.find(' ');
    // With organisation "Org" and common name "Brand Root X", `rest` is "Root X" and the root may
    // be listed as "Org: Root X". A common name without a space leaves `rest` empty.
    std::string rest = space == std::string::npos ? "" : cn.substr(space + 1);
    return expected == cn || expected == ou || expected == o || expected == o + ": " + rest;
}

TEST(TrustStoreTest, TheBuiltInRootsAreTheListedOnesInTheirOrder)
{
    // Stops the test on a length mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(rootCaCertificates.size(), std::size(kExpectedRoots));
    for (std::size_t i = 0; i < rootCaCertificates.size(); i++) {
        auto certificate = readCertificate(rootCaCertificates[i]);
        // Fatal, since the checks below dereference the certificate. Roots are numbered from 1 in
        // the messages.
        ASSERT_TRUE(certificate) << "root " << i + 1;
        EXPECT_TRUE(listedAs(certificate.get(), kExpectedRoots[i]))
            << "root " << i + 1 << " should be " << kExpectedRoots[i] << ", is "
            << subjectEntry(certificate.get(), NID_commonName);
    }
}

TEST(TrustStoreTest, EachRootIsOnePemBlockIn76CharacterLines)
{
    for (const auto& pem : rootCaCertificates) {
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
        // The closing line with its leading newline is 26 characters long; a shorter text would
        // make the subtraction below wrap around.
        ASSERT_GE(pem.size(), 26u);
        EXPECT_EQ(pem.substr(pem.size() - 26), "\n-----END CERTIFICATE-----");
        // The search starts at 1 to skip the opening line already checked, so a hit would be a
        // second block in the same text.
        EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);
        std::istringstream lines(pem);
        std::vector<std::string> body;
        for (std::string line; std::getline(lines, line);) {
            body.push_back(line);
        }
        // The smallest valid form is the opening line, one line of data and the closing line.
        ASSERT_GE(body.size(), 3u);
        // Runs over the data lines only, leaving out the first and last line of the text.
        for (std::size_t i = 1; i + 1 < body.size(); i++) {
            EXPECT_LE(body[i].size(), 76u);
            if (i + 2 < body.size()) {
                EXPECT_EQ(body[i].size(), 76u);
            }
        }
    }
}

// Counts the objects in the context's trust store. The list is borrowed from the store and must
// not be freed here.
std::size_t storedCertificates(boost::asio::ssl::context& context)
{
    return static_cast<std::size_t>(
        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()))));
}

TEST(TrustStoreTest, ContextsTrustEveryCertificateOfEveryTextAndRefuseTextsWithout)
{
    boost::system::error_code ec;
    EXPECT_FALSE(createTlsContext({}, ec));
    EXPECT_EQ(ec, CommonError::invalid_argument);

    // Two certificates in one text, followed by text that is not PEM: both must be found and the
    // trailer must do no harm. With the single certificate of the second text the store should
    // hold 3.
    const std::string twoWithTrailer = rootCaCertificates.at(0) + "\n" + rootCaCertificates.at(1) + "\ntrailing text";
    auto context = createTlsContext({twoWithTrailer, rootCaCertificates.at(2)}, ec);
    ASSERT_TRUE(context) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(storedCertificates(*context), 3u);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context->native_handle()), SSL_VERIFY_PEER);
    // Nothing older than TLS 1.2 is offered.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);

    // One bad text or block refuses the whole list, even after a good one. The cases are a second
    // text without a certificate, a block that is not base64, and a good block followed by one
    // whose base64 decodes to something other than a certificate.
    const std::vector<std::vector<std::string>> refused = {
        {rootCaCertificates.at(0), "no certificate"},
        {"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----"},
        {rootCaCertificates.at(0) + "\n" + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"},
    };
    for (const auto& list : refused) {
        // Cleared each time, so that the error of the previous case cannot satisfy the check.
        ec = {};
        EXPECT_FALSE(createTlsContext(list, ec));
        EXPECT_EQ(ec, CommonError::invalid_argument);
    }

    auto all = createTlsContext(rootCaCertificates, ec);
    ASSERT_TRUE(all) << ec.message();
    // A store keeps a repeated certificate once, so equal counts also show that the built-in list
    // has no duplicates.
    EXPECT_EQ(storedCertificates(*all), rootCaCertificates.size());
}

} // namespace
} // namespace velto::http_client
