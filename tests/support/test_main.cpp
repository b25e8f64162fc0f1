// The test program's entry: the tests' own environment first, then GoogleTest.
#include <gtest/gtest.h>

#include "support/test_environment.hpp"

int main(int argc, char** argv) {
  trelbo::support::enter_test_environment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
