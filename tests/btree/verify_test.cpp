// The index verifier: a sound index passes without the status pair, the cursor or the ring
// changing; each kind of damage, crafted into a closed index file, is named.
#include <gtest/gtest.h>

#include <functional>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

// Builds small indexes whose page layout is known exactly, then checks that KestroVerifyIndex
// accepts sound ones without side effects and names each kind of damage. The damage tests close
// the index, edit its pages or header through an IndexReader, save, reopen and compare the
// verdict. The order matters: the edits go into the closed file, and the verifier sees them only
// after the reopen. The last test writes a whole tree by hand, because its fault lies in the shape
// and not in a single field.
class VerifyTest : public OneIndexTest {
 protected:
  // Root 3 over the leaves 1 (1..31) and 2 (33..63), as 63 insertions leave it.
  void BuildTwoLeaves() {
    OpenIndex(4, 0);
    AddRange(1, 1, 63);
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }
  std::string Verdict() {
    // The filler shows up as the verdict if the verifier fails without writing a message; an empty
    // result stands for a sound index.
    char message[200] = "unchanged";
    if (KestroVerifyIndex(fb_, 1, message, sizeof message)) return "";
    return message;
  }
};

TEST_F(VerifyTest, WithoutMemoryTheCheckSaysSoAndLeavesTheStatusAlone) {
  BuildTwoLeaves();
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  int32_t ref = 0;
  // A lookup that fails on purpose gives the status pair a value other than success, so a check
  // that reset it would be noticed.
  BTFINDKEY(fb_, 1, &ref, PString("nothing"));
  ASSERT_EQ(Status(), Failed(ErrKeyNotFound));
  // The check takes two allocations: its scratch pages, then the set of pages reached.
  for (int32_t skip : {0, 1}) {
    SCOPED_TRACE(skip);
    // Skip 0 fails the scratch pages and skip 1 the set of reached pages; -1 ends the injection
    // before anything else runs.
    KestroFailAllocation(skip);
    EXPECT_EQ(Verdict(), "cannot check the index: no memory for the check");
    KestroFailAllocation(-1);
    EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
  }
  EXPECT_TRUE(Sound());
}

TEST_F(VerifyTest, SoundIndexLeavesStatusCursorAndRingAlone) {
  OpenIndex(8, 0);
  EXPECT_TRUE(Sound()) << "empty index";
  AddRange(1, 1, 2000);  // far more pages than the ring holds
  int32_t ref = 0;
  BTFINDKEY(fb_, 1, &ref, PString(K(1500)));
  ASSERT_EQ(Status(), Ok());
  BTFINDKEY(fb_, 1, &ref, PString("nothing"));  // leaves 10200 and the cursor on 2000
  ASSERT_EQ(Status(), Failed(ErrKeyNotFound));
  // Counting starts here, so the reads and writes below belong to the verification alone.
  KestroResetIoCounters();

  char message[100] = "unchanged";
  EXPECT_TRUE(KestroVerifyIndex(fb_, 1, message, sizeof message));
  EXPECT_STREQ(message, "");
  EXPECT_EQ(Status(), Failed(ErrKeyNotFound));
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_GT(io.reads, 0) << "pages outside the ring are read";
  EXPECT_EQ(io.writes, 0);

  // The ring still holds what the last lookup used: repeating it reads nothing.
  KestroResetIoCounters();
  BTFINDKEY(fb_, 1, &ref, PString("nothing"));
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.reads, 0);
  KeyBuffer key;
  ref = 0;
  // Stepping back from 2000 must give 1999; a check that had moved the cursor would give another
  // key.
  BTPREVKEY(fb_, 1, &ref, key.get());  // the cursor still stands on the last entry, 2000
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(key.str(), K(1999));
}

TEST_F(VerifyTest, RefusesUnknownKeyNumbers) {
  OpenIndex(4, 0);
  char message[100] = "";
  EXPECT_FALSE(KestroVerifyIndex(fb_, 2, message, sizeof message));
  EXPECT_STRNE(message, "");
  // A refusal has to work without a message buffer too.
  EXPECT_FALSE(KestroVerifyIndex(fb_, 0, nullptr, 0));
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
// The damage edits the reader's copy, which the test then saves.
struct DamageCase {
  const char* name;
  std::function<void(IndexReader&)> damage;
  const char* reason;  // a part of the message
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageTest : public VerifyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, NamesTheDamage) {
  BuildTwoLeaves();
  {
    // The reader lives in its own block, so it is saved and gone before the library opens the same
    // file.
    IndexReader file(IndexPath(), {4});
    GetParam().damage(file);
    file.Save();
  }
  BTOPENFILEBLOCK(fb_);
  // Opening must succeed even with the damage in place, a root of -2 included; finding it is left
  // to the verifier.
  ASSERT_EQ(Status(), Ok());
  const std::string verdict = Verdict();
  EXPECT_NE(verdict.find(GetParam().reason), std::string::npos) << verdict;
  EXPECT_EQ(Status(), Ok()) << "the status pair is left alone";
}

// Page() fills a local copy, so the change reaches the reader only through SetPage().
void Patch(IndexReader& file, int32_t n, const std::function<void(IndexPage&)>& change) {
  IndexPage page = file.Page(1, n);
  change(page);
  file.SetPage(1, n, page);
}

void PatchHeader(IndexReader& file, const std::function<void(IndexHeader&)>& change) {
  IndexHeader h = file.Header(1);
  change(h);
  file.SetHeader(1, h);
}

// Messages count items from 1 while the code indexes from 0, so items[30] is item 31. The expected
// counts follow from the layout: leaf 2 holds 31 entries, so the root's item counts 32 with itself
// and 33 is wrong; Child0Count should be 31 and KeyTotal 63. Key 0040 still ascends within leaf 1
// but exceeds the root's separator 32.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamageTest,
    ::testing::Values(
        DamageCase{"SwappedItems",
                   [](IndexReader& f) {
                     // Leaf 1 then reads 1, 2, 4, 3, 5, and the fourth item is the first one
                     // smaller than its predecessor.
                     Patch(f, 1, [](IndexPage& p) { std::swap(p.items[2], p.items[3]); });
                   },
                   "page 1: item 4 out of order"},
        DamageCase{
            "ItemAboveItsSeparator",
            [](IndexReader& f) { Patch(f, 1, [](IndexPage& p) { p.items[30].key = "0040"; }); },
            "page 1: item 31 out of order"},
        DamageCase{"TooFewItems",
                   [](IndexReader& f) { Patch(f, 2, [](IndexPage& p) { p.itemCount = 30; }); },
                   "page 2: 30 items"},
        DamageCase{
            "WrongSubtreeCount",
            [](IndexReader& f) { Patch(f, 3, [](IndexPage& p) { p.items[0].subtreeCount = 33; }); },
            "page 3: item 1 SubtreeCount 33"},
        DamageCase{"WrongChild0Count",
                   [](IndexReader& f) { Patch(f, 3, [](IndexPage& p) { p.child0Count = 30; }); },
                   "page 3: Child0Count 30"},
        DamageCase{"WrongKeyTotal",
                   [](IndexReader& f) { PatchHeader(f, [](IndexHeader& h) { h.keyTotal = 64; }); },
                   "KeyTotal is 64"},
        DamageCase{"ReachableTwice",
                   [](IndexReader& f) { Patch(f, 3, [](IndexPage& p) { p.items[0].child = 1; }); },
                   "page 1: reachable twice"},
        DamageCase{"PageNumberOutOfRange",
                   [](IndexReader& f) { Patch(f, 3, [](IndexPage& p) { p.items[0].child = 9; }); },
                   "page 9: page number outside 1..3"},
        DamageCase{"RootOutOfRange",
                   [](IndexReader& f) { PatchHeader(f, [](IndexHeader& h) { h.root = -2; }); },
                   "page -2: page number outside"},
        DamageCase{"KeyLongerThanTheIndexAllows",
                   [](IndexReader& f) { f.SetKeyLength(1, 2, 31, 9); },
                   "page 2: item 31 has a key of 9 bytes, longer than 4"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(VerifyTest, LeavesAtUnequalDepthAreNamed) {
  OpenIndex(4, 0);
  BTCLOSEFILEBLOCK(fb_);
  // A root over a leaf of 31 entries and an inner page over 32 leaves: every count and every
  // occupancy is right, only the depths differ.
  IndexReader file(IndexPath(), {4});
  // Leaf entries have no child and count 1 each; the record number equals the number in the key.
  auto leaf = [](int first, int count) {
    IndexPage page;
    page.itemCount = static_cast<int16_t>(count);
    for (int i = 0; i < count; ++i) page.items.push_back({first + i, 0, 1, K(first + i)});
    return page;
  };
  IndexPage root;
  root.itemCount = 1;
  root.child0 = 1;
  root.child0Count = 31;
  IndexPage mid;
  mid.itemCount = 31;
  mid.child0 = 4;
  mid.child0Count = 31;
  file.SetPage(1, 4, leaf(33, 31));
  // Pages 1 to 4 are the short leaf, the inner page, the root and the inner page's first leaf, so
  // further leaves start at 5.
  int32_t next = 5;
  int32_t total = 31;
  for (int i = 0; i < 31; ++i) {
    // Separators run 64, 96, up to 1024, each followed by a leaf of the next 31 keys; the last
    // leaf ends at 1055.
    const int key = 64 + i * 32;
    file.SetPage(1, next, leaf(key + 1, 31));
    mid.items.push_back({key, next, 32, K(key)});
    ++next;
    total += 32;
  }
  // The total is now 31 + 31 * 32 = 1023, and the separator 32 itself makes it 1024.
  root.items.push_back({32, 2, total + 1, K(32)});
  file.SetPage(1, 1, leaf(1, 31));
  file.SetPage(1, 2, mid);
  file.SetPage(1, 3, root);
  IndexHeader h = file.Header(1);
  h.root = 3;
  // The last leaf went to page 35, and the key total is 31 + 1023 + 1 = 1055. Both must be right,
  // or the verifier could report them instead of the depth.
  h.slotCount = next - 1;
  h.keyTotal = 31 + total + 1;
  file.SetHeader(1, h);
  file.Save();
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_NE(Verdict().find("leaf at level"), std::string::npos) << Verdict();
}

}  // namespace
}  // namespace kestro_test
