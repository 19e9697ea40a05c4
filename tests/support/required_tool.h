#pragma once

// Tests that need a tool the set-up script installs (openssl for the TLS test server, ser2net,
// socat, objcopy). On a developer's machine without the tool they skip; under CI (CI=true) the
// set-up was to install it, so a missing tool fails the test instead of hiding it behind a skip.

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace zelk::test {

inline bool runningUnderCi()
{
    const QByteArray value = qgetenv("CI").trimmed().toLower();
    return value == "true" || value == "1" || value == "yes";
}

} // namespace zelk::test

// In a test's body or SetUp(): unless `available`, ends the test, failed under CI, skipped elsewhere,
// with `why` (what is missing and what installs it).
#define ZELK_REQUIRE_TOOL(available, why)                                                              \
    if (available) {                                                                                   \
    } else if (::zelk::test::runningUnderCi())                                                         \
        GTEST_FAIL() << why << " (CI=true: the set-up script installs it, so this is a failure)";     \
    else                                                                                               \
        GTEST_SKIP() << why
