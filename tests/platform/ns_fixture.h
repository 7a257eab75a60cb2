// Every test runs in its own process (one CTest entry each) and its own
// namespace, so that named objects of parallel tests never meet.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "test_env.h"

namespace plattest {

class NsTest : public ::testing::Test {
 protected:
  void SetUp() override { ns_ = vtest::own_namespace("plat"); }
  std::string ns_;
};

}  // namespace plattest
