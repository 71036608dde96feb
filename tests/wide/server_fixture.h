// SPDX-License-Identifier: MIT
// The base of the tests that run against a real server, once per server:
// the peer namespace and the server laid out (not started), the test
// skipped where the server is not installed (failed under CI for Knot DNS),
// and both gone at the end, a failed test included.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server.h"

namespace qtest {

class server_test : public ::testing::TestWithParam<server_kind> {
 protected:
  void SetUp() override {
    bool must_fail = false;
    if (const std::string why = server_missing(GetParam(), &must_fail); !why.empty()) {
      if (must_fail) FAIL() << why;
      GTEST_SKIP() << why;
    }
    peer_ = std::make_unique<peer_ns>();
    server_ = std::make_unique<dns_server>(GetParam(), *peer_);
  }
  void TearDown() override {
    server_.reset();
    peer_.reset();
  }
  // Whether SetUp left a server to run the test with.
  bool ready() const { return server_ != nullptr && !IsSkipped() && !HasFailure(); }

  std::unique_ptr<peer_ns> peer_;
  std::unique_ptr<dns_server> server_;
};

}  // namespace qtest
