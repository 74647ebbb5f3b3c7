/*
 * Builds TLS client contexts that verify the server against a given set of roots, or against none.
 * Both public functions start from the same base context; createTlsContext then fills its
 * certificate store from the PEM texts and gives up on the first text it cannot use.
 */
#include "tls_context.hpp"

#include <util/common_error.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velto::http_client {

namespace {

constexpr const char* kBeginCertificate = "-----BEGIN CERTIFICATE-----";

std::shared_ptr<boost::asio::ssl::context> makeBaseContext()
{
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // TLS 1.0 and 1.1 are broken; the load balancer speaks 1.2 or newer.
    context->set_options(boost::asio::ssl::context::no_compression | boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1);
    // This floor also rules out SSLv3, which the options above do not name.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
}

// Adds every certificate of one PEM text; false when it has none or a block
// does not decode.
bool addCertificates(X509_STORE* store, const std::string& text)
{
    std::size_t offset = 0;
    int added = 0;
    while (true) {
        // Finding the next block by text search means that running out of blocks is no decoding
        // error, so a failed read below can only mean a bad block. Text around the blocks is
        // skipped.
        std::size_t begin = text.find(kBeginCertificate, offset);
        if (begin == std::string::npos) {
            return added > 0;
        }
        BIO* bio = BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin));
        if (bio == nullptr) {
            return false;
        }
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // How far the reader got tells where the next block may begin.
        std::size_t consumed = text.size() - begin - static_cast<std::size_t>(BIO_pending(bio));
        BIO_free(bio);
        if (certificate == nullptr) {
            return false;
        }
        // The store takes its own reference, so ours is released whether or not the add succeeded.
        int ok = X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
        if (ok != 1) {
            return false;
        }
        added++;
        // Moves forward by at least one character, so the loop ends even if the reader reports
        // nothing consumed.
        offset = begin + std::max<std::size_t>(consumed, 1);
    }
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> createTlsContext(const std::vector<std::string>& pemTexts,
                                                            boost::system::error_code& ec)
{
    if (pemTexts.empty()) {
        ec = CommonError::invalid_argument;
        return nullptr;
    }
    auto context = makeBaseContext();
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    for (const auto& text : pemTexts) {
        if (!addCertificates(store, text)) {
            // OpenSSL's error queue belongs to the thread; entries left here could be taken for
            // the failure of a later, unrelated TLS call.
            ERR_clear_error();
            ec = CommonError::invalid_argument;
            return nullptr;
        }
    }
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    ec = CommonError::ok;
    return context;
}

std::shared_ptr<boost::asio::ssl::context> createUntrustingTlsContext()
{
    auto context = makeBaseContext();
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}

} // namespace velto::http_client
