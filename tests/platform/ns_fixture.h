// Every test runs in its own process (one CTest entry each) and its own
// namespace, so that named objects of parallel tests never meet.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace plattest {

class NsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* ti = ::testing::UnitTest::GetInstance()->current_test_info();
    ns_ = std::string(ti->test_suite_name()) + "." + ti->name() + "-" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns_.c_str(), 1);
  }
  std::string ns_;
};

}  // namespace plattest
