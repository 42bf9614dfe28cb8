// A fault at every step of a sorted build: the build of key 2 (entries enough for more runs than
// are kept at once, so that runs are merged early, and a tree of three levels) runs again and
// again, and in each run the k-th create, close, delete, seek, read or write it makes fails with
// DOS error 5 or moves half its bytes. Whatever step fails, the build must report it, key 2 must
// be empty and sound, key 1 (whose dirty pages share the ring) untouched, no scratch file may be
// left but one whose delete was the step that failed, and key 2 must take entries one by one
// afterwards, across a close and an open.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int kEntries = 10000;
constexpr int64_t kMemory = 16 * 1024;  // 528 entries a run: 16 runs merged into one, then 3 more

std::string KeyOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%07d", (i * 7919) % 100003);
  return text;
}

std::vector<std::string> ScratchFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".~") != std::string::npos) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

struct ServiceCase {
  const char* name;
  KestroDosService service;
  int16_t dosError;  // 0: a short transfer
};
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

constexpr ServiceCase kServices[] = {
    {"Create", KestroDosCreate, 5}, {"Close", KestroDosClose, 5},
    {"Delete", KestroDosDelete, 5}, {"Seek", KestroDosSeek, 5},
    {"Read", KestroDosRead, 5},     {"ShortRead", KestroDosRead, 0},
    {"Write", KestroDosWrite, 5},   {"ShortWrite", KestroDosWrite, 0},
};

class BuildFaults : public TaskTest, public ::testing::WithParamInterface<ServiceCase> {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    KestroSetSyncOnClose(false);
  }
  void TearDown() override {
    KestroSetSyncOnClose(true);
    TaskTest::TearDown();
  }

  // A fresh file block whose key 1 holds entries, some of its pages dirty in the ring.
  void Prepare() {
    fb_ = CreateOpen("BLD", 8, {{8, 0}, {10, 1}});
    for (int i = 0; i < 300; ++i) {
      BTADDKEY(fb_, 1, i + 1, PString(KeyOf(i)));
      ASSERT_EQ(Status(), Ok());
    }
  }

  // The whole build; false with the first failure's status in failure_.
  bool Build() {
    failure_ = Ok();
    KestroIndexBuildOptions options{0, kMemory};
    KestroIndexBuild* build = KestroBeginIndexBuild(fb_, 2, &options);
    if (build == nullptr) return Note();
    bool ok = true;
    for (int i = 0; i < kEntries && ok; ++i) {
      KestroAddBuildEntry(build, i + 1, PString(KeyOf(i)));
      ok = Note();
    }
    finished_ = false;
    if (ok) {
      KestroFinishIndexBuild(build, nullptr, nullptr);
      ok = finished_ = Note();
    }
    KestroDisposeIndexBuild(&build);
    disposeFailed_ = !BTOK();
    return Note() && ok;
  }
  bool Note() {
    if (Status() == Ok()) return true;
    if (failure_ == Ok()) failure_ = Status();
    return false;
  }

  ::testing::AssertionResult Sound(int16_t key) {
    char message[200] = "";
    if (KestroVerifyIndex(fb_, key, message, sizeof message)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "key " << key << ": " << message;
  }

  void ExpectKeyOneIntact() {
    const std::vector<Entry> entries = ScanEntries(fb_, 1);
    ASSERT_EQ(entries.size(), 300u);
    for (const Entry& e : entries) EXPECT_EQ(e.first, KeyOf(e.second - 1));
  }

  FileBlockHandle fb_ = nullptr;
  StatusValue failure_ = Ok();
  bool disposeFailed_ = false;
  bool finished_ = false;
};

TEST_P(BuildFaults, AnyFailedStepLeavesTheIndexEmptyAndSound) {
  const ServiceCase& c = GetParam();
  int fired = 0;
  for (int32_t k = 0;; ++k) {
    SCOPED_TRACE("fault at call " + std::to_string(k));

    Prepare();
    KestroFailDos(c.service, k, c.dosError);
    const bool built = Build();
    KestroResetFaults();
    const std::vector<std::string> left = ScratchFiles(dir_.path());
    if (disposeFailed_) {
      // Only the file whose delete failed stays behind, and the failure is reported.
      EXPECT_EQ(left.size(), 1u);
      for (const std::string& name : left) std::remove(dir_.file(name).c_str());
    } else {
      EXPECT_TRUE(left.empty()) << left.front();
    }
    if (finished_ && disposeFailed_) {
      // The index is whole; only the removal of a scratch file failed.
      ++fired;
      EXPECT_TRUE(Sound(2));
      EXPECT_EQ(BTUSEDKEYS(fb_, 2), kEntries);
      BTCLOSEFILEBLOCK(fb_);
      BTDISPOSEFILEBLOCK(&fb_);
      continue;
    }
    if (built) {
      // The fault came after the build's last call of the service (or was a failed close of a
      // scratch file about to be deleted, which does not matter): the index is whole.
      EXPECT_TRUE(Sound(2));
      EXPECT_EQ(BTUSEDKEYS(fb_, 2), kEntries);
      BTCLOSEFILEBLOCK(fb_);
      BTDISPOSEFILEBLOCK(&fb_);
      break;
    }
    ++fired;
    EXPECT_NE(failure_.error, 0);
    EXPECT_EQ(BTUSEDKEYS(fb_, 2), 0);
    EXPECT_TRUE(Sound(2));
    EXPECT_TRUE(Sound(1));
    ExpectKeyOneIntact();
    for (int i = 0; i < 200; ++i) {
      BTADDKEY(fb_, 2, i + 1, PString(KeyOf(i)));
      ASSERT_EQ(Status(), Ok());
    }
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    EXPECT_TRUE(Sound(2));
    EXPECT_TRUE(Sound(1));
    EXPECT_EQ(BTUSEDKEYS(fb_, 2), 200);
    ExpectKeyOneIntact();
    BTCLOSEFILEBLOCK(fb_);
    BTDISPOSEFILEBLOCK(&fb_);
  }
  if (c.service != KestroDosClose) {
    EXPECT_GT(fired, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BuildFaults, ::testing::ValuesIn(kServices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro_test
