// The fixture of the C++ interface tests: a registered Task whose directory is a scratch folder,
// removed afterwards, and helpers that make an open file block and records of a fixed length.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "kestro.hpp"

namespace kestro::inline v1 {
inline void PrintTo(const Status& s, std::ostream* os) {
  *os << (s.ok() ? "ok" : "failed") << " " << s.code() << " " << s.name();
}
}  // namespace kestro::inline v1

class CppTest : public ::testing::Test {
 public:
  static constexpr int kRecordLength = 16;

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-cpp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto task = kestro::Task::make(dir_);
    ASSERT_TRUE(task) << task.error().name();
    task_ = std::move(*task);
  }
  void TearDown() override {
    task_.dispose();
    std::filesystem::remove_all(dir_);
  }

  // A created and opened file block of kRecordLength-byte records.
  kestro::FileBlock OpenBlock(std::string_view name, std::initializer_list<kestro::KeySpec> keys) {
    auto fb = task_.file_block(name, kRecordLength, keys);
    EXPECT_TRUE(fb) << fb.error().name();
    if (!fb) return {};
    EXPECT_EQ(fb->create(), kestro::Status());
    EXPECT_EQ(fb->open(), kestro::Status());
    return std::move(*fb);
  }

  // A record of kRecordLength bytes that starts with text.
  static std::string Record(std::string_view text) {
    std::string r(kRecordLength, '.');
    r.replace(0, std::min(text.size(), r.size()), text.substr(0, r.size()));
    return r;
  }

  std::string dir_;
  kestro::Task task_;
};
