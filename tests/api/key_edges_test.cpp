// The edges of the key interface: what each key operation does on a file block that is not open
// (an index holding entries, and one emptied before the close), and what a var key buffer and its
// dataRef hold afterwards: the entry delivered, or the key as given, shortened where the lookup
// descended from it.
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

// A var key buffer of 51 bytes holding `length` as its length byte and "ZYXWV" repeated behind
// it: with any length above 0 a key after every entry of the fixtures below.
KeyBuffer Pattern(uint8_t length) {
  KeyBuffer k;
  k.bytes[0] = length;
  for (int i = 1; i <= 50; ++i) k.bytes[i] = static_cast<uint8_t>('Z' - (i - 1) % 5);
  return k;
}

// What an operation leaves: its status and, when it delivers one, the entry.
struct VarKeyOutcome {
  StatusValue status;
  const char* key = nullptr;  // the delivered key; null when nothing is delivered
  int32_t ref = 0;
};

VarKeyOutcome Delivers(const char* key, int32_t ref) { return {Ok(), key, ref}; }
VarKeyOutcome Undelivered(int16_t code) { return {Failed(code), nullptr, 0}; }

// One operation on a var key, on an index of key length 4 holding ("A", 1) and ("C", 2), with a
// valid cursor outside the entries unless the call moves it first.
struct VarKeyCase {
  const char* name;
  bool findPath;  // the operation descends from the caller's key
  std::function<void(FileBlockHandle, int32_t*, unsigned char*)> call;
  VarKeyOutcome afterAll;  // the caller's key has a length byte above 0: it sorts after "C"
  VarKeyOutcome empty;     // length byte 0: the empty key sorts before "A"
  bool zeroesRef = false;  // the lookup sets dataRef to 0 before it looks
};

void RefusedInsertion(FileBlockHandle fb) {  // leaves the index as it was, the cursor invalid
  BTADDKEY(fb, 1, 9, PString("A"));
  EXPECT_EQ(Status(), Failed(ErrDuplicateKey));
}

void CursorOn(FileBlockHandle fb, const char* key) {  // a valid cursor on a stored entry
  int32_t ref = 0;
  BTFINDKEY(fb, 1, &ref, PString(key));
  EXPECT_EQ(Status(), Ok());
}

// The buffer as it must be: the entry delivered over the given key (the bytes behind it stay);
// or, with nothing delivered, the given key, its length byte lowered to 4 where FindPath ran.
KeyBuffer ExpectedKey(const KeyBuffer& given, bool findPath, const VarKeyOutcome& outcome) {
  KeyBuffer expected = given;
  if (outcome.key != nullptr) {
    const size_t length = std::strlen(outcome.key);
    expected.bytes[0] = static_cast<unsigned char>(length);
    std::memcpy(expected.bytes + 1, outcome.key, length);
  } else if (findPath && expected.bytes[0] > 4) {
    expected.bytes[0] = 4;
  }
  return expected;
}

TEST_F(KeyEdges, VarKeyIsShortenedWhereFindPathRunsAndElseWrittenOnlyWithAnEntry) {
  FileBlockHandle fb = CreateOpen("SHORT", 8, {{4, 0}});
  auto next = [](FileBlockHandle h, int32_t* ref, unsigned char* key) {
    BTNEXTKEY(h, 1, ref, key);
  };
  auto prev = [](FileBlockHandle h, int32_t* ref, unsigned char* key) {
    BTPREVKEY(h, 1, ref, key);
  };
  auto findAndRef = [](int16_t mode) {
    return [mode](FileBlockHandle h, int32_t* ref, unsigned char* key) {
      BTFINDKEYANDREF(h, 1, ref, key, mode);
    };
  };
  auto reopen = [](FileBlockHandle h) {  // the cursor is invalid and the ring holds no page
    BTCLOSEFILEBLOCK(h);
    BTOPENFILEBLOCK(h);
    ASSERT_EQ(Status(), Ok());
  };
  const std::vector<VarKeyCase> cases = {
      {"BTSEARCHKEY", true,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) { BTSEARCHKEY(h, 1, ref, key); },
       Undelivered(ErrNoKeyAtOrAfter), Delivers("A", 1), true},
      {"BTFINDKEYANDREF mode 0", true, findAndRef(0), Undelivered(ErrKeyRefNotFound),
       Undelivered(ErrKeyRefNotFound)},
      {"BTFINDKEYANDREF mode 1", true, findAndRef(1), Undelivered(ErrNoNextKey), Delivers("A", 1)},
      {"BTFINDKEYANDREF mode 2", true, findAndRef(2), Undelivered(ErrNoNextKey), Delivers("A", 1)},
      {"BTFINDKEYANDREF mode -1", true, findAndRef(-1), Delivers("C", 2),
       Undelivered(ErrNoPrevKey)},
      {"BTSEARCHKEYANDREF", true,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         BTSEARCHKEYANDREF(h, 1, ref, key);
       },
       Delivers("C", 2), Delivers("A", 1)},
      {"BTNEXTKEY after an insertion", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         RefusedInsertion(h);
         next(h, ref, key);
       },
       Undelivered(ErrNoNextKey), Delivers("A", 1)},
      {"BTPREVKEY after an insertion", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         RefusedInsertion(h);
         prev(h, ref, key);
       },
       Delivers("C", 2), Undelivered(ErrNoPrevKey)},
      {"BTNEXTKEY after a deletion", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         BTDELETEKEY(h, 1, 2, PString("C"));
         ASSERT_EQ(Status(), Ok());
         next(h, ref, key);
       },
       Undelivered(ErrNoNextKey), Delivers("A", 1)},
      {"BTNEXTKEY after an open", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         reopen(h);
         next(h, ref, key);
       },
       Undelivered(ErrNoNextKey), Delivers("A", 1)},
      {"BTNEXTKEY on an emptied index", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         RefusedInsertion(h);
         BTDELETEALLKEYS(h, 1);  // the cursor stays invalid
         next(h, ref, key);
       },
       Undelivered(ErrNoNextKey), Undelivered(ErrNoNextKey)},
      {"BTPREVKEY on an emptied index", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         RefusedInsertion(h);
         BTDELETEALLKEYS(h, 1);
         prev(h, ref, key);
       },
       Undelivered(ErrNoPrevKey), Undelivered(ErrNoPrevKey)},
      {"BTNEXTKEY after an open, the root unreadable", true,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         reopen(h);
         KestroFailDos(KestroDosRead, 0, 5);  // the descent shortens the key before it reads
         next(h, ref, key);
         KestroResetFaults();
       },
       Undelivered(ErrDosIo), Undelivered(ErrDosIo)},

      {"BTNEXTKEY from a valid cursor on the last entry", false,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         CursorOn(h, "C");
         next(h, ref, key);
       },
       Undelivered(ErrNoNextKey), Undelivered(ErrNoNextKey)},
      {"BTPREVKEY from a valid cursor on the first entry", false,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         CursorOn(h, "A");
         prev(h, ref, key);
       },
       Undelivered(ErrNoPrevKey), Undelivered(ErrNoPrevKey)},
      {"BTNEXTKEY from a valid cursor, the root unreadable", false,
       [&](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         reopen(h);
         BTCLEARKEY(h, 1);  // valid, outside: the step reads the root first
         KestroFailDos(KestroDosRead, 0, 5);
         next(h, ref, key);
         KestroResetFaults();
       },
       Undelivered(ErrDosIo), Undelivered(ErrDosIo)},
      {"BTRANKTOKEY rank 0", false,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) { BTRANKTOKEY(h, 1, ref, key, 0); },
       Undelivered(ErrRankRange), Undelivered(ErrRankRange)},
      {"BTRANKTOKEY on an empty index", false,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         BTDELETEALLKEYS(h, 1);
         BTRANKTOKEY(h, 1, ref, key, 1);
       },
       Undelivered(ErrRankRange), Undelivered(ErrRankRange)},
      {"BTSEARCHKEY, key number refused", false,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) { BTSEARCHKEY(h, 0, ref, key); },
       Undelivered(ErrKeyNumberRange), Undelivered(ErrKeyNumberRange)},
      {"BTFINDKEYANDREF, key number refused", false,
       [](FileBlockHandle h, int32_t* ref, unsigned char* key) {
         BTFINDKEYANDREF(h, 2, ref, key, 0);
       },
       Undelivered(ErrKeyNumberRange), Undelivered(ErrKeyNumberRange)},
  };
  for (const VarKeyCase& c : cases) {
    for (const uint8_t length : {0, 4, 9, 50, 51, 255}) {
      SCOPED_TRACE(std::string(c.name) + (c.findPath ? " (FindPath runs)" : " (no FindPath)") +
                   ", length byte " + std::to_string(length));
      BTDELETEALLKEYS(fb, 1);
      BTADDKEY(fb, 1, 1, PString("A"));
      BTADDKEY(fb, 1, 2, PString("C"));
      BTCLEARKEY(fb, 1);
      ASSERT_EQ(Status(), Ok());
      const KeyBuffer given = Pattern(length);
      const VarKeyOutcome& outcome = length == 0 ? c.empty : c.afterAll;
      KeyBuffer key = given;
      int32_t ref = 4242;
      c.call(fb, &ref, key.get());
      EXPECT_EQ(Status(), outcome.status);
      const KeyBuffer expected = ExpectedKey(given, c.findPath, outcome);
      EXPECT_EQ(Bytes(key.bytes, key.bytes + sizeof key.bytes),
                Bytes(expected.bytes, expected.bytes + sizeof expected.bytes));
      const int32_t expectedRef = outcome.key != nullptr ? outcome.ref : c.zeroesRef ? 0 : 4242;
      EXPECT_EQ(ref, expectedRef);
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
