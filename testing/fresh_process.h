#pragma once

// Runs statements in a fresh run of the test binary, for facts the library
// caches once per process (test detection, screen scale, idiom, version
// tests): there the caches start empty, and the environment is the one the
// parent has at that moment. The statements write what they found to stderr;
// the expectation matches `regex` against all of that output.
//
//   setenv("WBLQ_IS_TEST_ENVIRONMENT", "YES", 1);
//   QVT_EXPECT_IN_FRESH_PROCESS("^1$", std::fprintf(stderr, "%d", QVTx_WBLQIsTesting()));
//   unsetenv("WBLQ_IS_TEST_ENVIRONMENT");
//
// The "threadsafe" death-test style re-executes the binary instead of forking
// it, which is what gives the child fresh static state. The child runs the
// test body from its start up to this expectation, skipping the statements of
// earlier ones: code before it in the test must not read the cached facts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support::detail {
template <class F>
void runThenExit(F&& statements) {
  statements();
  std::fflush(stderr);
  std::_Exit(0);
}
}  // namespace testing_support::detail

#define QVT_EXPECT_IN_FRESH_PROCESS(regex, ...)                                                                     \
  do {                                                                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                                 \
    EXPECT_EXIT(::testing_support::detail::runThenExit([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), regex); \
  } while (0)
