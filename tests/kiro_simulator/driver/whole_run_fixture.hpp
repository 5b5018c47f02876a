// What the whole-run tests share: the example data set the build writes, a
// copy of one of its inputs with the result file moved into a temporary
// folder, and a fixture that clears every run store before and after each
// test, so that one test's stores never leak into the next.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace vrt::test {

// The example data set of the build.
std::filesystem::path example_dir();

// Releases whatever earlier runs in this process left in the run's stores.
void release_run_stores();

// The example input `name` with its result file moved into dir and the text
// pieces `from` replaced by `to` (each must occur).
std::filesystem::path example_input(const TempDir& dir, const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& replace = {});

// A copy of the example's auxiliary folder in dir whose solar spectrum is
// flat at irradiance W m-2 nm-1 from 200 to 2800 nm.
std::filesystem::path flat_sun_aux(const TempDir& dir, double irradiance);

class WholeRunFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vrt::test
