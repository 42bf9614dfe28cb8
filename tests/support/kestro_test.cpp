// Shared test helpers.
#include "support/kestro_test.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kestro_test {

// Byte 0 can count up to 255, so callers keep the text within that. No terminator is added.
PString::PString(std::string_view text) : bytes_(1 + text.size()) {
  bytes_[0] = static_cast<unsigned char>(text.size());
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(bytes_.data() + 1, text.data(), text.size());
}

PString KeyDescription(std::initializer_list<std::pair<int, int>> keys) {
  std::string bytes;
  // {{10, 1}, {4, 0}} becomes the bytes 10 1 4 0, and PString puts their count, 4, in front.
  for (auto [length, duplicates] : keys) {
    bytes.push_back(static_cast<char>(length));
    bytes.push_back(static_cast<char>(duplicates));
  }
  return PString(bytes);
}

KeyBuffer::KeyBuffer(std::string_view text) {
  // The length byte takes the size of the whole text while at most 50 bytes are copied, so a
  // buffer can claim a longer key than it holds; str() cuts its reading to 50 for the same reason.
  bytes[0] = static_cast<unsigned char>(text.size());
  std::memcpy(bytes + 1, text.data(), text.size() < 50 ? text.size() : 50);
}

std::string KeyBuffer::str() const {
  return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0] <= 50 ? bytes[0] : 50);
}

StatusValue Status() { return {BTOK(), BTERROR()}; }

// googletest finds this function by its name and prints a StatusValue with it when a check fails.
void PrintTo(const StatusValue& s, std::ostream* os) {
  *os << (s.ok ? "ok" : "failed") << " " << s.error;
  if (s.error != 0) *os << " (" << KestroErrorName(s.error) << ")";
}

namespace {
void RemoveTree(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string child = path + "/" + e->d_name;
      struct stat st {};
      // lstat does not follow links, so a link to a directory is unlinked below and its target is
      // left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory without owner permissions could not be listed or emptied.
        chmod(child.c_str(), 0700);
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(d);
  }
  rmdir(path.c_str());
}
}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kestro-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool FileExists(const std::string& path) { return FileSize(path) >= 0; }

void TaskTest::SetUp() {
  // Scratch files need not reach the device: thousands of closes would each wait for the disk.
  // The durability tests turn syncing on again.
  KestroSetSyncOnClose(false);
  BTNEWTASK(&task_, PString(dir_.path()), 0);  // the task adds the backslash
  // A failure here leaves SetUp and skips the test body, but googletest still runs TearDown.
  ASSERT_NE(task_, nullptr);
  ASSERT_EQ(Status(), Ok());
}

void TaskTest::TearDown() {
  // Faults are cleared first so that the disposal does not run into one still armed.
  KestroResetFaults();
  BTDISPOSETASK(&task_);
  // The library-wide settings go back to what a new process has, so that a test run after this one
  // in the same process (a shuffled run) starts from them; with every file block gone, each takes.
  KestroSetPagePoolSize(10);
  KestroSetRecordCacheSize(0);
  KestroSetJournalHoldLimit(int64_t{16} << 20);
  KestroSetJournalForwardRuns(-1);
}

FileBlockHandle TaskTest::Declare(std::string_view name, int16_t recordLength,
                                  std::initializer_list<std::pair<int, int>> keys) {
  FileBlockHandle fb = nullptr;
  // The key count comes from the same list as the description, so the two agree. EXPECT does not
  // stop the function: after a refusal the caller gets whatever handle the call left.
  BTNEWFILEBLOCK(&fb, task_, PString(name), recordLength, static_cast<int16_t>(keys.size()),
                 KeyDescription(keys));
  EXPECT_EQ(Status(), Ok());
  return fb;
}

FileBlockHandle TaskTest::CreateOpen(std::string_view name, int16_t recordLength,
                                     std::initializer_list<std::pair<int, int>> keys) {
  FileBlockHandle fb = Declare(name, recordLength, keys);
  BTCREATEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  return fb;
}

std::vector<Entry> ScanEntries(FileBlockHandle fb, int16_t key) {
  std::vector<Entry> out;
  BTCLEARKEY(fb, key);
  KeyBuffer buffer;
  int32_t ref = 0;
  // BTOK is read straight after each step. str() copies the key out before the next step reuses
  // the buffer.
  for (BTNEXTKEY(fb, key, &ref, buffer.get()); BTOK(); BTNEXTKEY(fb, key, &ref, buffer.get()))
    out.emplace_back(buffer.str(), ref);
  return out;
}

}  // namespace kestro_test
