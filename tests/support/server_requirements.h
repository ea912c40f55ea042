// When a real server (Dovecot, aiosmtpd) is missing, a test that needs it is skipped, unless
// the environment asks for every server-backed test to run: with KELVADON_REQUIRE_SERVERS=1
// (set by scripts/test.sh, which installs the servers) a missing server is a failure.
#pragma once

#include <gtest/gtest.h>

#include <QtGlobal>

namespace kel::test {

// True when KELVADON_REQUIRE_SERVERS is set to "1".
inline bool ServersRequired() {
    return qEnvironmentVariable("KELVADON_REQUIRE_SERVERS") == "1";
}

}  // namespace kel::test

// Skips the current test, or fails it when servers are required, unless `available` holds.
// Use at the top of a TEST body or a fixture's SetUp (both return void).
#define KEL_REQUIRE_SERVER(available, what)                                                 \
    do {                                                                                    \
        if (!(available)) {                                                                 \
            if (::kel::test::ServersRequired()) {                                           \
                FAIL() << what << " is not installed, and KELVADON_REQUIRE_SERVERS=1";      \
            } else {                                                                        \
                GTEST_SKIP() << what << " is not installed (scripts/setup.sh installs it)"; \
            }                                                                               \
        }                                                                                   \
    } while (false)
