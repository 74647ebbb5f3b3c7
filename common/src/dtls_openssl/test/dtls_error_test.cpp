#include <dtls_openssl/dtls_error.hpp>
#include <util/common_error.hpp>

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(DtlsError, NameAndEveryMessage)
{
    const auto& category = DtlsError::instance();
    EXPECT_STREQ(category.name(), "DTLS errors");
    const std::pair<int, const char*> table[] = {
        {0, "Ok"},
        {1, "Could not set default config"},
        {2, "Cookie setup failed"},
        {3, "Random Seed failed"},
        {4, "Could not initialize dtls module"},
        {5, "Set config failed"},
        {6, "Set hostname failed"},
        {7, "Hostname could not be resolved"},
        {8, "Handshake failed"},
        {9, "DTLS write failed"},
        {10, "invalid dtls state"},
        {11, "recv failed"},
        {12, "parse private key failed"},
        {13, "parse public key failed"},
        {14, "dtls server is missing a sni callback"},
        {15, "default error message 15"},
        {16, "DTLS connection is closed"},
        {17, "timeout"},
        {18, "default error message 18"},
        {-1, "default error message -1"},
    };
    for (const auto& [value, text] : table) {
        EXPECT_EQ(category.message(value), text) << value;
    }
}

TEST(DtlsError, SuccessAndEqualityFollowTheCategory)
{
    boost::system::error_code ok = DtlsError::ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(boost::system::error_code(DtlsError::closed));
    EXPECT_EQ(make_error_code(DtlsError::invalid_state), boost::system::error_code(DtlsError::invalid_state));
    EXPECT_NE(make_error_code(DtlsError::invalid_state), make_error_code(CommonError::invalid_state));
    EXPECT_EQ(make_error_code(DtlsError::closed).message(), "DTLS connection is closed");
}

} // namespace
} // namespace velto
