/*
 * Brings results of the C library into C++ terms: text it allocated becomes a std::string, and a
 * future it could not make becomes an exception.
 */
#include "library_calls.hpp"

#include <cstring>

namespace velto::client {

const char* VeltoException::what() const noexcept { return velto_client_error_get_message(code_); }

namespace detail {

std::string takeLibraryString(char* text)
{
    if (text == nullptr) {
        return std::string();
    }
    // The copy has to come before the free, because the text is gone afterwards.
    std::string copy(text, std::strlen(text));
    velto_client_string_free(text);
    return copy;
}

VeltoClientFuture* newLibraryFuture(VeltoClient* context)
{
    VeltoClientFuture* future = velto_client_future_new(context);
    if (future == nullptr) {
        throw VeltoException(VELTO_CLIENT_EC_STOPPED);
    }
    return future;
}

} // namespace detail
} // namespace velto::client
