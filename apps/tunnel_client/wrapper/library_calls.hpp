// Small steps that every object of the layer repeats around a C call.
#pragma once

#include "velto_client_objects.hpp"

#include <string>

namespace velto::client::detail {

inline void throwIfFailed(VeltoClientError ec)
{
    if (ec != VELTO_CLIENT_EC_OK) {
        throw VeltoException(ec);
    }
}

// Copies a string that the library allocated for us and gives it back.
std::string takeLibraryString(char* text);

// Runs a C getter with an out text; throws on its error code.
template <typename Getter>
std::string libraryString(Getter getter)
{
    char* text = nullptr;
    VeltoClientError ec = getter(&text);
    if (ec != VELTO_CLIENT_EC_OK) {
        takeLibraryString(text);
        throw VeltoException(ec);
    }
    return takeLibraryString(text);
}

// A fresh library future; the library makes none once its context is freed,
// and an operation started without one would crash, so that is an error.
VeltoClientFuture* newLibraryFuture(VeltoClient* context);

} // namespace velto::client::detail
