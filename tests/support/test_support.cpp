/*
 * Turns a fatal stop, printed text and scratch files into plain values that a test can compare.
 */
#include "test_support.hpp"

#include <fstream>
#include <random>

namespace vrt::test {

std::string fatal_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FatalStop& stop) {
    return stop.what();
  }
  ADD_FAILURE() << "expected a fatal stop";
  return "<no fatal stop>";
}

std::string captured_stdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture is closed before the exception goes on, since gtest aborts when a second capture
    // of standard output starts over an open one.
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

std::filesystem::path data_dir() { return std::filesystem::path(VRT_SOURCE_DIR) / "data"; }

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("vrt_test_" + std::to_string(rd()));
    // False means that the folder already exists, so another number is drawn. Other failures
    // throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out << content;
  // The stream closes on return, so the caller finds the content on disk.
  return p;
}

}  // namespace vrt::test
