// The free records of a file block: a record on the free chain is never freed again nor written
// over, a damaged chain is refused before any record is taken from it, and the chain's links are
// read once per open, by the first record operation that needs to know which records are free.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int16_t kLength = 20;
constexpr int kRecords = 6;  // records 1..6, record n filled with byte n

class FreeRecords : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    fb_ = CreateOpen("FREE", kLength, {{8, 0}});
  }

 public:  // the table's lambdas prepare the chain through these
  static Bytes Record(uint8_t fill) { return Bytes(kLength, fill); }

  // A new file block holding records 1..6, record n filled with byte n.
  void Fresh() {
    BTCLOSEFILEBLOCK(fb_);
    BTCREATEFILEBLOCK(fb_);
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    for (int i = 1; i <= kRecords; ++i) {
      int32_t n = 0;
      BTADDREC(fb_, &n, Record(static_cast<uint8_t>(i)).data());
      ASSERT_EQ(Status(), Ok());
      ASSERT_EQ(n, i);
    }
  }

  void Delete(const std::vector<int32_t>& numbers) {
    for (const int32_t n : numbers) {
      BTDELETEREC(fb_, n);
      ASSERT_EQ(Status(), Ok()) << n;
    }
  }

  // Changes the closed data file with edit, then opens the file block again.
  void DamageDataFile(const std::function<void(Bytes&)>& edit) {
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    Bytes data = ReadFileBytes(dir_.file("FREE.MDA"));
    edit(data);
    WriteFileBytes(dir_.file("FREE.MDA"), data);
    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }

  static size_t RecordAt(int32_t n) { return 256 + static_cast<size_t>(n - 1) * kLength; }

  // Both files as a close leaves them; the file block is open again afterwards (and has
  // forgotten which records are free).
  std::pair<Bytes, Bytes> Files() {
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    std::pair<Bytes, Bytes> files{ReadFileBytes(dir_.file("FREE.MDA")),
                                  ReadFileBytes(dir_.file("FREE.MIN"))};
    BTOPENFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    return files;
  }

  struct Counts {
    int32_t used, free, last;
    bool operator==(const Counts&) const = default;
  };
  Counts CountsNow() { return {BTUSEDRECS(fb_), BTFREERECS(fb_), BTLASTREC(fb_)}; }

 protected:
  KestroIoCounters Io() {
    KestroIoCounters io{};
    KestroGetIoCounters(&io);
    return io;
  }

  FileBlockHandle fb_ = nullptr;
};

// One refusal: what brings the chain to its state, the refused call, and its code.
struct Refusal {
  const char* name;
  std::function<void(FreeRecords&)> prepare;
  std::function<void(FileBlockHandle)> call;
  int16_t code;
  bool chainDamaged;  // adds are refused too, until the file block is rebuilt
};

void Put(FileBlockHandle fb, int32_t n) { BTPUTREC(fb, n, Bytes(kLength, 0x77).data()); }

TEST_F(FreeRecords, RefusalsChangeNoByteAndLaterAddsNeverShareANumber) {
  auto deleted = [](std::vector<int32_t> numbers) {
    return [numbers](FreeRecords& t) { t.Delete(numbers); };
  };
  // The chain 5 -> 2 -> end (FreeCount 2), then changed in the file.
  auto damaged = [](std::function<void(Bytes&)> edit) {
    return [edit](FreeRecords& t) {
      t.Delete({2, 5});
      t.DamageDataFile(edit);
    };
  };
  auto deleteRecord = [](int32_t n) { return [n](FileBlockHandle fb) { BTDELETEREC(fb, n); }; };
  auto putRecord = [](int32_t n) { return [n](FileBlockHandle fb) { Put(fb, n); }; };
  auto add = [](FileBlockHandle fb) {
    int32_t n = -5;
    BTADDREC(fb, &n, Bytes(kLength, 0x66).data());
    EXPECT_EQ(n, -5) << "a refused add leaves n as the caller passed it";
  };
  const std::vector<Refusal> cases = {
      {"delete twice", deleted({3}), deleteRecord(3), ErrRecordFree, false},
      {"delete n m n", deleted({2, 5}), deleteRecord(2), ErrRecordFree, false},
      {"put onto a free record", deleted({2, 5}), putRecord(2), ErrRecordFree, false},
      {"put onto the head of the chain", deleted({2, 5}), putRecord(5), ErrRecordFree, false},
      {"put onto a free record after a reopen",
       [](FreeRecords& t) {
         t.Delete({2, 5});
         t.Files();  // closed and opened: the set is walked again
       },
       putRecord(2), ErrRecordFree, false},
      {"a chain in a circle: delete", damaged([](Bytes& b) {
         Store32(b.data() + FreeRecords::RecordAt(2), 5);  // 5 -> 2 -> 5
         Store32(b.data() + 4, 3);                         // a count that allows a third link
       }),
       deleteRecord(1), ErrDosIo, true},
      {"a chain in a circle: put",
       damaged([](Bytes& b) { Store32(b.data() + FreeRecords::RecordAt(2), 5); }), putRecord(1),
       ErrDosIo, true},
      {"a chain in a circle: add",
       damaged([](Bytes& b) { Store32(b.data() + FreeRecords::RecordAt(2), 5); }), add, ErrDosIo,
       true},
      {"a link outside the records",
       damaged([](Bytes& b) { Store32(b.data() + FreeRecords::RecordAt(2), kRecords + 1); }),
       deleteRecord(1), ErrDosIo, true},
      {"a head outside the records", damaged([](Bytes& b) { Store32(b.data() + 0, 0); }), add,
       ErrDosIo, true},
      {"more links than the free count", damaged([](Bytes& b) { Store32(b.data() + 4, 1); }),
       putRecord(3), ErrDosIo, true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.prepare(*this);
    const std::pair<Bytes, Bytes> before = Files();
    const Counts counts = CountsNow();

    c.call(fb_);
    EXPECT_EQ(Status(), Failed(c.code));
    EXPECT_EQ(CountsNow(), counts);
    EXPECT_TRUE(Files() == before) << "a file changed";

    // Adds: every number handed out is one that no live record holds, and none twice; every
    // record not handed out keeps its bytes.
    const Bytes& data = before.first;
    std::set<int32_t> live;
    for (int32_t n = 1; n <= counts.last; ++n) live.insert(n);
    std::set<int32_t> onChain;
    for (int32_t n = Load32(data.data()); n >= 1 && n <= counts.last && onChain.insert(n).second;
         n = Load32(data.data() + RecordAt(n))) {
      live.erase(n);
    }
    std::set<int32_t> handedOut;
    for (int i = 0; i < counts.free + 2; ++i) {
      int32_t n = -1;
      const uint8_t fill = static_cast<uint8_t>(0xA0 + i);
      BTADDREC(fb_, &n, Record(fill).data());
      if (c.chainDamaged) {
        EXPECT_EQ(Status(), Failed(ErrDosIo));
        EXPECT_EQ(n, -1);
        continue;
      }
      ASSERT_EQ(Status(), Ok());
      EXPECT_TRUE(live.insert(n).second) << "record " << n << " handed out while in use";
      handedOut.insert(n);
      Bytes r(kLength, 0);
      BTGETREC(fb_, n, r.data());
      EXPECT_EQ(r, Record(fill));
    }
    for (int32_t n = 1; n <= counts.last; ++n) {
      if (handedOut.count(n) != 0) continue;
      Bytes r(kLength, 0);
      BTGETREC(fb_, n, r.data());
      EXPECT_EQ(r, Bytes(data.begin() + RecordAt(n), data.begin() + RecordAt(n) + kLength))
          << "record " << n << " was written over";
    }
  }
}

TEST_F(FreeRecords, AFreeRecordIsReadAsItLies) {
  Fresh();
  Delete({4});
  BTPUTREC(fb_, 4, Record(0x55).data());
  EXPECT_EQ(Status(), Failed(ErrRecordFree));
  Bytes r(kLength, 0);
  BTGETREC(fb_, 4, r.data());
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Load32(r.data()), -1) << "the chain's link";
  EXPECT_EQ(Bytes(r.begin() + 4, r.end()), Bytes(kLength - 4, 4));
}

// The chain's links are read once per open, by the first operation that needs the set; every
// other transfer is the operation's own.
TEST_F(FreeRecords, TheWalkReadsEachLinkOncePerOpen) {
  Fresh();
  Delete({1, 3, 6});
  Files();  // reopened: the set is forgotten
  KestroResetIoCounters();
  BTDELETEREC(fb_, 2);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Io().reads, 3) << "one link per free record";
  EXPECT_EQ(Io().writes, 1) << "the freed record's link";

  KestroResetIoCounters();
  BTDELETEREC(fb_, 4);
  Put(fb_, 5);
  ASSERT_EQ(Status(), Ok());
  int32_t n = 0;
  BTADDREC(fb_, &n, Record(9).data());
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Io().reads, 1) << "only the add's own read of the head's link";
  EXPECT_EQ(Io().writes, 3);

  // Without free records there is nothing to walk.
  Fresh();
  Files();
  KestroResetIoCounters();
  Put(fb_, 2);
  BTDELETEREC(fb_, 3);
  EXPECT_EQ(Io().reads, 0);
  EXPECT_EQ(Io().writes, 2);
}

TEST_F(FreeRecords, AWalkThatFailsChangesNothingAndIsTriedAgain) {
  Fresh();
  Delete({2, 5});
  const std::pair<Bytes, Bytes> before = Files();
  struct Case {
    const char* name;
    std::function<void()> arm;
    int16_t code;
  };
  const std::vector<Case> cases = {
      {"a link unreadable", [] { KestroFailDos(KestroDosRead, 1, 5); }, ErrDosIo},
      {"no memory for the set", [] { KestroFailAllocation(0); }, ErrNoFileBlockMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    BTDELETEREC(fb_, 1);
    EXPECT_EQ(Status(), Failed(c.code));
    KestroResetFaults();
    KestroFailAllocation(-1);
    EXPECT_EQ(BTFREERECS(fb_), 2);
    EXPECT_TRUE(Files() == before);
  }
  BTDELETEREC(fb_, 2);
  EXPECT_EQ(Status(), Failed(ErrRecordFree)) << "the walk succeeds once the fault is gone";
  BTDELETEREC(fb_, 1);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BTFREERECS(fb_), 3);
}

}  // namespace
}  // namespace kestro_test
