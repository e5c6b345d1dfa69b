#pragma once
// A test that needs something of the machine (root, a tool, network namespaces) skips on
// a developer's machine that lacks it, and fails in CI (CI=true), where a skip would only
// hide that the test never ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace testsupport

// Use as a statement in a test body or SetUp: ORVANE_SKIP_WITHOUT(why);
#define ORVANE_SKIP_WITHOUT(why)                                                 \
  do {                                                                           \
    if (testsupport::in_ci()) {                                                  \
      GTEST_FAIL() << "not skipped in CI (CI=true): " << (why);                  \
    }                                                                            \
    GTEST_SKIP() << (why);                                                       \
  } while (0)
