// A private install tree per test: a copy of libvantrel two levels below the
// root and the chosen driver libraries in thirdParty/<platform>/. Each copy
// has its own path, so its process-wide state starts fresh.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_file.h"
#include "library.h"
#include "test_env.h"

namespace fs = std::filesystem;

class LoaderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) c = (c == '/') ? '_' : c;
    root_ = fs::temp_directory_path() /
            ("vtl-loader-" + name + "-" + std::to_string(vplat::current_pid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(third_party());
    vtest::fresh_namespace("ld");
    vtest::set_env("FAKE_LOG", log_path());
    for (const char* v : {"FAKE_BOARDS_91", "FAKE_BOARDS_512", "FAKE_BOARDS_300", "FAKE_BOARDS_513",
                          "FAKE_AINF_STATUS", "FAKE_DINIT_STATUS", "FAKE_BIN_STATUS",
                          "FAKE_INFO_STATUS", "FAKE_RESET_STATUS"})
      vtest::unset_env(v);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path third_party() const { return root_ / "thirdParty" / VANTREL_TEST_PLATFORM; }
  std::string log_path() const { return (root_ / "calls.log").string(); }

  // The fake built as `variant`.
  static fs::path fake(const std::string& variant) {
    return fs::path(VANTREL_TEST_FAKE_DIR) / ("libfake_" + variant + VANTREL_TEST_SHLIB_SUFFIX);
  }
  // Copies the fake built as `variant` in as the library of `file`
  // (VTL_DRIVER_FILE(tavix)).
  void put_driver(const std::string& variant, const std::string& file) {
    fs::copy_file(fake(variant), third_party() / file, fs::copy_options::overwrite_existing);
  }
  static void boards(int type, int count) {
    vtest::set_env(("FAKE_BOARDS_" + std::to_string(type)).c_str(), std::to_string(count));
  }

  // Loads a copy of libvantrel from <root>/<sub>/libvantrel.<suffix>.
  void load(const fs::path& sub = fs::path("a") / "b") {
    fs::create_directories(root_ / sub);
    lib_path_ = root_ / sub / (std::string("libvantrel") + VANTREL_TEST_SHLIB_SUFFIX);
    fs::copy_file(VANTREL_TEST_LOADER_LIB, lib_path_, fs::copy_options::overwrite_existing);
    std::string why;
    handle_ = vtest::open_library(lib_path_.string(), &why);
    ASSERT_NE(handle_, nullptr) << why;
  }

  template <class F>
  F fn(const char* name) {
    void* p = vtest::library_symbol(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }

  template <class F, class... A>
  int call(const char* name, A... args) {
    return fn<F>(name)(args...);
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Log lines that start with `prefix`.
  std::vector<std::string> log_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clear_log() const { std::ofstream(log_path(), std::ios::trunc); }

  // True when `file` of thirdParty is loaded in this process now.
  bool driver_loaded(const std::string& file) const {
    return vtest::library_loaded((third_party() / file).string());
  }

  fs::path root_;
  fs::path lib_path_;
  void* handle_ = nullptr;
};
