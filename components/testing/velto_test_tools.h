#pragma once
// For tests that need something from outside the build: a program (openssl,
// coap-server-notls, ip), a Python module, the shared test vectors or a
// privilege such as making a network namespace. Outside CI a test that cannot
// find it skips with the reason. Under CI=true, where `make deps` installs
// every such tool, it fails instead, so a lost tool cannot quietly drop the
// test:
//
//     if (!haveProgram("openssl")) {
//         VELTO_SKIP_OR_FAIL() << "openssl command-line tool not installed";
//     }
//
// Like GTEST_SKIP it returns from the function it is used in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool velto_test_in_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define VELTO_SKIP_OR_FAIL()                                                                          \
    return GTEST_MESSAGE_(velto_test_in_ci() ? "Failed: needed when CI=true, see `make deps`" : "", \
                          velto_test_in_ci() ? ::testing::TestPartResult::kFatalFailure                \
                                             : ::testing::TestPartResult::kSkip)
