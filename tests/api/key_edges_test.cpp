// The edges of the key interface: what each key operation does on a file block that is not open
// (an index holding entries, and one emptied before the close), and that a var key buffer and its
// dataRef are written only when an entry is delivered.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<uint8_t>;

class KeyEdges : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    fb_ = CreateOpen("EDGE", 8, {{50, 0}});
  }

  void AddKeys(int count) {
    for (int i = 0; i < count; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%03d", i);
      BTADDKEY(fb_, 1, i + 1, PString(key));
      ASSERT_EQ(Status(), Ok());
    }
  }

  KestroSectionInfo Section() {
    KestroSectionInfo info{};
    EXPECT_TRUE(KestroGetSectionInfo(fb_, 1, &info));
    return info;
  }

  Bytes IndexBytes() { return ReadFileBytes(dir_.file("EDGE.MIN")); }
  Bytes DataBytes() { return ReadFileBytes(dir_.file("EDGE.MDA")); }

  FileBlockHandle fb_ = nullptr;
};

bool SameSection(const KestroSectionInfo& a, const KestroSectionInfo& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// One key operation on the closed file block and its status there, for the index that held
// entries at the close and for the one emptied before it.
struct ClosedCase {
  const char* name;
  std::function<void(FileBlockHandle)> call;
  StatusValue holding;
  StatusValue emptied;
};

TEST_F(KeyEdges, ClosedFileBlockChangesNothingAndReadsAnswerAsBefore) {
  auto key = [](const char* text) { return PString(text); };
  const std::vector<ClosedCase> cases = {
      {"BTADDKEY", [&](FileBlockHandle fb) { BTADDKEY(fb, 1, 7, key("NEW")); },
       Failed(ErrBadHandle), Failed(ErrBadHandle)},
      {"BTDELETEKEY", [&](FileBlockHandle fb) { BTDELETEKEY(fb, 1, 1, key("K000")); },
       Failed(ErrBadHandle), Failed(ErrBadHandle)},
      {"BTDELETEALLKEYS", [](FileBlockHandle fb) { BTDELETEALLKEYS(fb, 1); }, Failed(ErrBadHandle),
       Failed(ErrBadHandle)},
      {"BTFINDKEY",
       [&](FileBlockHandle fb) {
         int32_t ref = 0;
         BTFINDKEY(fb, 1, &ref, key("K000"));
       },
       Failed(ErrBadHandle), Failed(ErrKeyNotFound)},
      {"BTSEARCHKEY",
       [](FileBlockHandle fb) {
         int32_t ref = 0;
         KeyBuffer k("K");
         BTSEARCHKEY(fb, 1, &ref, k.get());
       },
       Failed(ErrBadHandle), Failed(ErrNoKeyAtOrAfter)},
      {"BTNEXTKEY",
       [](FileBlockHandle fb) {
         int32_t ref = 0;
         KeyBuffer k;
         BTNEXTKEY(fb, 1, &ref, k.get());
       },
       Failed(ErrBadHandle), Failed(ErrNoNextKey)},
      {"BTPREVKEY",
       [](FileBlockHandle fb) {
         int32_t ref = 0;
         KeyBuffer k;
         BTPREVKEY(fb, 1, &ref, k.get());
       },
       Failed(ErrBadHandle), Failed(ErrNoPrevKey)},
      {"BTFINDKEYANDREF",
       [](FileBlockHandle fb) {
         int32_t ref = 1;
         KeyBuffer k("K000");
         BTFINDKEYANDREF(fb, 1, &ref, k.get(), 0);
       },
       Failed(ErrBadHandle), Failed(ErrKeyRefNotFound)},
      {"BTSEARCHKEYANDREF",
       [](FileBlockHandle fb) {
         int32_t ref = 0;
         KeyBuffer k("K");
         BTSEARCHKEYANDREF(fb, 1, &ref, k.get());
       },
       Failed(ErrBadHandle), Failed(ErrNoPrevKey)},
      {"BTKEYEXISTS", [&](FileBlockHandle fb) { EXPECT_FALSE(BTKEYEXISTS(fb, 1, 1, key("K000"))); },
       Failed(ErrBadHandle), Ok()},
      {"BTKEYTORANK",
       [&](FileBlockHandle fb) {
         int32_t rank = -1;
         BTKEYTORANK(fb, 1, 1, key("K000"), &rank);
       },
       Failed(ErrBadHandle), Ok()},
      {"BTRANKTOKEY",
       [](FileBlockHandle fb) {
         int32_t ref = 0;
         KeyBuffer k;
         BTRANKTOKEY(fb, 1, &ref, k.get(), 1);
       },
       Failed(ErrBadHandle), Failed(ErrRankRange)},
      {"BTCLEARKEY", [](FileBlockHandle fb) { BTCLEARKEY(fb, 1); }, Ok(), Ok()},
      {"BTUSEDKEYS", [](FileBlockHandle fb) { BTUSEDKEYS(fb, 1); }, Ok(), Ok()},
  };
  for (const bool emptied : {false, true}) {
    for (const ClosedCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (emptied ? " on the emptied index" : " on the entries"));
      BTDELETEALLKEYS(fb_, 1);
      AddKeys(emptied ? 1 : 70);  // 70: a root with two children
      if (emptied) BTDELETEALLKEYS(fb_, 1);
      const int32_t total = BTUSEDKEYS(fb_, 1);
      BTCLOSEFILEBLOCK(fb_);
      ASSERT_EQ(Status(), Ok());
      const Bytes index = IndexBytes();
      const Bytes data = DataBytes();
      const KestroSectionInfo section = Section();

      c.call(fb_);
      EXPECT_EQ(Status(), emptied ? c.emptied : c.holding);
      EXPECT_TRUE(SameSection(Section(), section)) << "the header held in memory changed";
      EXPECT_EQ(BTUSEDKEYS(fb_, 1), total);

      BTOPENFILEBLOCK(fb_);
      ASSERT_EQ(Status(), Ok());
      EXPECT_EQ(BTUSEDKEYS(fb_, 1), total);
      char message[200] = "";
      EXPECT_TRUE(KestroVerifyIndex(fb_, 1, message, sizeof message)) << message;
      BTCLOSEFILEBLOCK(fb_);
      EXPECT_EQ(IndexBytes(), index);
      EXPECT_EQ(DataBytes(), data);
      BTOPENFILEBLOCK(fb_);
      ASSERT_EQ(Status(), Ok());
    }
  }
}

// A var key buffer of 51 bytes holding `length` as its length byte and a pattern behind it.
KeyBuffer Pattern(uint8_t length) {
  KeyBuffer k;
  k.bytes[0] = length;
  for (int i = 1; i <= 50; ++i) k.bytes[i] = static_cast<uint8_t>('a' + i % 26);
  return k;
}

// Operations on a var key that end without delivering an entry.
struct Undelivered {
  const char* name;
  std::function<void(FileBlockHandle, int32_t*, unsigned char*)> call;
  StatusValue status;
  bool needsKeyAboveAll = false;  // the empty key sorts first and would be followed by entries
};

TEST_F(KeyEdges, VarKeyAndDataRefAreWrittenOnlyWhenAnEntryIsDelivered) {
  // The index holds keys "K000".."K009" (all below the patterns, which begin with 'b').
  AddKeys(10);
  const std::vector<Undelivered> cases = {
      {"BTNEXTKEY past the last entry",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         int32_t r = 10;
         BTFINDKEY(fb, 1, &r, PString("K009"));  // the cursor stands on the last entry
         BTNEXTKEY(fb, 1, ref, key);
       },
       Failed(ErrNoNextKey)},
      {"BTNEXTKEY, invalid cursor, nothing after the given entry",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTADDKEY(fb, 1, 99, PString("K005"));  // a duplicate: the cursor is invalid afterwards
         BTNEXTKEY(fb, 1, ref, key);
       },
       Failed(ErrNoNextKey), true},
      {"BTPREVKEY before the first entry",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         int32_t r = 0;
         BTFINDKEY(fb, 1, &r, PString("K000"));
         BTPREVKEY(fb, 1, ref, key);
       },
       Failed(ErrNoPrevKey)},
      {"BTNEXTKEY with a failed page read",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTCLOSEFILEBLOCK(fb);  // the ring no longer holds the pages
         BTOPENFILEBLOCK(fb);
         KestroFailDos(KestroDosRead, 0, 5);
         BTNEXTKEY(fb, 1, ref, key);
         KestroResetFaults();
       },
       Failed(ErrDosIo)},
      {"BTFINDKEYANDREF, mode 0, absent",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTFINDKEYANDREF(fb, 1, ref, key, 0);
       },
       Failed(ErrKeyRefNotFound)},
      {"BTFINDKEYANDREF, mode 1, nothing after",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTFINDKEYANDREF(fb, 1, ref, key, 1);
       },
       Failed(ErrNoNextKey), true},
      {"BTRANKTOKEY, rank 0",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTRANKTOKEY(fb, 1, ref, key, 0);
       },
       Failed(ErrRankRange)},
      {"BTRANKTOKEY, empty index",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTDELETEALLKEYS(fb, 1);
         BTRANKTOKEY(fb, 1, ref, key, 1);
       },
       Failed(ErrRankRange)},
      {"BTSEARCHKEYANDREF, empty index",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTDELETEALLKEYS(fb, 1);
         BTSEARCHKEYANDREF(fb, 1, ref, key);
       },
       Failed(ErrNoPrevKey)},
      {"BTSEARCHKEY, nothing at or after (the key only; dataRef is 0 by definition)",
       [](FileBlockHandle fb, int32_t* ref, unsigned char* key) {
         BTSEARCHKEY(fb, 1, ref, key);
         EXPECT_EQ(*ref, 0);
         *ref = 4242;
       },
       Failed(ErrNoKeyAtOrAfter), true},
  };
  for (const uint8_t length : {uint8_t{0}, uint8_t{50}, uint8_t{51}, uint8_t{255}}) {
    for (const Undelivered& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", length byte " + std::to_string(length));
      BTDELETEALLKEYS(fb_, 1);
      AddKeys(10);
      KeyBuffer key = Pattern(length);  // "bcd...": above every entry unless empty
      const KeyBuffer before = key;
      int32_t ref = 4242;
      if (length == 0 && c.needsKeyAboveAll) continue;
      c.call(fb_, &ref, key.get());
      EXPECT_EQ(Status(), c.status);
      EXPECT_EQ(std::memcmp(key.bytes, before.bytes, sizeof key.bytes), 0);
      EXPECT_EQ(ref, 4242);
    }
  }
}

TEST_F(KeyEdges, DeliveredEntriesAreWrittenWhole) {
  AddKeys(3);
  KeyBuffer key = Pattern(255);
  int32_t ref = 0;
  BTRANKTOKEY(fb_, 1, &ref, key.get(), 2);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), "K001");
  EXPECT_EQ(ref, 2);
  BTNEXTKEY(fb_, 1, &ref, key.get());
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), "K002");
  EXPECT_EQ(ref, 3);
}

}  // namespace
}  // namespace kestro_test
