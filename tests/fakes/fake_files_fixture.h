// A test fixture with one scriptable file server per test suite, cleared
// before every test.
#pragma once
#include <gtest/gtest.h>

#include "tests/fakes/fake_files.h"

namespace juv::testfakes {

class FakeFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files = new FakeFiles(); }
  static void TearDownTestSuite() {
    delete files;
    files = nullptr;
  }
  // A fixture's own SetUp calls this first and stops on a fatal failure.
  void SetUp() override {
    ASSERT_GT(files->port(), 0);
    files->reset();
  }

  static inline FakeFiles* files = nullptr;
};

}  // namespace juv::testfakes
