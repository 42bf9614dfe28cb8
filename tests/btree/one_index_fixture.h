// A file block with one key index, and the views the deletion and rank tests read it through:
// its section as held in memory, its pages as the library works with them (from the ring), and
// a scan of its entries through the exported steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/index_reader.h"
#include "support/kestro_test.h"

namespace kestro_test {

class OneIndexTest : public TaskTest {
 protected:
  // Creates and opens NAME with one key of this length and duplicates flag.
  void OpenIndex(int keyLength, int duplicates) {
    keyLength_ = keyLength;
    fb_ = CreateOpen(kName, 8, {{keyLength, duplicates}});
  }
  std::string IndexPath() const { return dir_.file(std::string(kName) + ".MIN"); }

  // Four-digit keys, so that numeric and key order agree.
  static std::string K(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", n);
    return text;
  }
  void Add(const std::string& key, int32_t ref) {
    BTADDKEY(fb_, 1, ref, PString(key));
    ASSERT_EQ(Status(), Ok()) << "adding " << key << "/" << ref;
  }
  void Add(int n) { Add(K(n), n); }
  void AddRange(int first, int step, int count) {
    for (int i = 0; i < count; ++i) Add(first + i * step);
  }
  StatusValue Remove(const std::string& key, int32_t ref) {
    BTDELETEKEY(fb_, 1, ref, PString(key));
    return Status();
  }
  StatusValue Remove(int n) { return Remove(K(n), n); }

  KestroSectionInfo Section() {
    KestroSectionInfo info{};
    EXPECT_TRUE(KestroGetSectionInfo(fb_, 1, &info));
    return info;
  }
  KestroPageInfo Page(int32_t n) {
    KestroPageInfo info{};
    EXPECT_TRUE(KestroReadPage(fb_, 1, n, &info)) << "page " << n;
    return info;
  }
  static std::string ItemKey(const KestroPageItem& item) {
    return std::string(reinterpret_cast<const char*>(item.key), item.keyLength);
  }
  std::vector<std::string> PageKeys(int32_t n) {
    const KestroPageInfo page = Page(n);
    std::vector<std::string> keys;
    for (int i = 0; i < page.itemCount; ++i) keys.push_back(ItemKey(page.items[i]));
    return keys;
  }
  int32_t Link(int32_t slot) {
    int32_t next = 0;
    EXPECT_TRUE(KestroReadSlotLink(fb_, 1, slot, &next)) << "slot " << slot;
    return next;
  }

  // The verifier's verdict, with its reason on failure.
  ::testing::AssertionResult Sound() {
    char message[200] = "";
    if (KestroVerifyIndex(fb_, 1, message, sizeof message)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << message;
  }

  // Every entry, first to last, through BTCLEARKEY and BTNEXTKEY.
  std::vector<Entry> Scan() {
    std::vector<Entry> out;
    BTCLEARKEY(fb_, 1);
    KeyBuffer key;
    int32_t ref = 0;
    for (;;) {
      BTNEXTKEY(fb_, 1, &ref, key.get());
      if (!BTOK()) break;
      out.emplace_back(key.str(), ref);
    }
    EXPECT_EQ(Status(), Failed(ErrNoNextKey));
    return out;
  }

  void Reopen() {
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }

  static constexpr const char* kName = "IDX";
  FileBlockHandle fb_ = nullptr;
  int keyLength_ = 0;
};

}  // namespace kestro_test
