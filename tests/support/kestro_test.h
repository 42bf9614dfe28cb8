// Shared test helpers: length-prefixed strings, a scratch directory per test, status checks,
// and a fixture with a registered task whose data path is that directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestro.h"
#include "kestro_testing.h"

namespace kestro_test {

// A length-prefixed byte string (byte 0 = length), as every string parameter takes.
class PString {
 public:
  PString(std::string_view text);  // NOLINT: implicit on purpose, reads like a literal
  const unsigned char* get() const { return bytes_.data(); }
  operator const unsigned char*() const { return bytes_.data(); }  // NOLINT

 private:
  std::vector<unsigned char> bytes_;
};

// A key description: per key its length and duplicates flag.
PString KeyDescription(std::initializer_list<std::pair<int, int>> keys);

// A var key buffer holding text.
struct KeyBuffer {
  KeyString bytes{};
  KeyBuffer() = default;
  explicit KeyBuffer(std::string_view text);
  std::string str() const;
  unsigned char* get() { return bytes; }
};

// The status pair as a comparable value, for EXPECT_EQ(Status(), Ok()) style checks.
struct StatusValue {
  bool ok;
  int16_t error;
  bool operator==(const StatusValue&) const = default;
};
StatusValue Status();
inline StatusValue Ok() { return {true, 0}; }
inline StatusValue Failed(int16_t code) { return {false, code}; }
void PrintTo(const StatusValue& s, std::ostream* os);

using Entry = std::pair<std::string, int32_t>;  // key, data reference

// Every entry of key index `key` in order: BTCLEARKEY, then BTNEXTKEY until it stops. The status
// pair is left as the last step set it (ErrNoNextKey after a whole index).
std::vector<Entry> ScanEntries(FileBlockHandle fb, int16_t key);

// A fresh directory under the system temp dir, removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
int64_t FileSize(const std::string& path);  // -1 when missing
bool FileExists(const std::string& path);

// A test with a scratch directory and a registered task whose data path is that directory. The
// task (and with it every file block it made) is disposed of at the end.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Declares a file block of this task; fails the test if the declaration is refused.
  FileBlockHandle Declare(std::string_view name, int16_t recordLength,
                          std::initializer_list<std::pair<int, int>> keys);
  // Declares, creates and opens a file block.
  FileBlockHandle CreateOpen(std::string_view name, int16_t recordLength,
                             std::initializer_list<std::pair<int, int>> keys);

  ScratchDir dir_;
  TaskHandle task_ = nullptr;
};

}  // namespace kestro_test
