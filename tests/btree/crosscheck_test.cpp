// The library against an independent reference of one key index, slot for slot. One sequence of
// additions and deletions (with adds of present entries, deletes of absent ones and one
// BTDELETEALLKEYS mixed in) runs on an open file block through the C interface and on the
// reference; every call's status must be the reference's. At checkpoints the file block is
// closed, its index file is compared with the reference (the key header, every page reachable
// from the root field by field, and the free chain link by link), and it is opened again.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "one_index_fixture.h"
#include "support/file_comparison.h"
#include "support/reference_index.h"

namespace kestro_test {
namespace {

enum class Order { Ascending, Descending, Random, Clustered };

struct CrossCase {
  const char* name;
  int keyLength;
  int duplicates;
  Order order;
  int peak;      // entries added in the first growth
  int minDepth;  // levels the tree must reach by then
  uint32_t seed;
  bool wide = false;  // enough pages below the root that inner pages split, move and merge
};
void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

// An entry as the index stores it.
struct Stored {
  std::string key;
  int32_t ref;
};

struct StoredOrder {
  bool refs;
  bool operator()(const Stored& a, const Stored& b) const {
    return ReferenceIndex::CompareKeys(a.key, b.key, a.ref, b.ref, refs) < 0;
  }
};

class CrossCheck : public OneIndexTest, public ::testing::WithParamInterface<CrossCase> {
 protected:
  void SetUp() override {
    OneIndexTest::SetUp();
    const CrossCase& c = GetParam();
    OpenIndex(c.keyLength, c.duplicates);
    random_.seed(c.seed);
    model_ = std::make_unique<ReferenceIndex>(c.keyLength, c.duplicates != 0);
    present_ = std::set<Stored, StoredOrder>(StoredOrder{c.duplicates != 0});
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(int oneIn) { return Pick(oneIn) == 0; }
  std::string RandomBytes(int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(Pick(256)));
    return s;
  }

  // A distinct stored key for the index: short indexes draw from every byte value (and the empty
  // key), the long one from keys with long common prefixes.
  std::string RandomKey() {
    const int length = GetParam().keyLength;
    if (length == 1) return Chance(60) ? std::string() : RandomBytes(1);
    if (length == 4) return RandomBytes(Chance(8) ? Pick(4) : 4);
    static const char* prefixes[] = {"CUSTOMER-", "CUSTOMER-ORDER-", "", "\xe9t\xe9-"};
    std::string key = prefixes[Pick(4)];
    char digits[16];
    std::snprintf(digits, sizeof digits, "%07d", Pick(10000000));
    key += digits;
    key.append(size_t(Pick(45)), 'x');  // a third of them fill the whole key length
    return key.substr(0, size_t(length));
  }

  // Distinct entries (count of them) in the index's order: unique keys without duplicates, and
  // with duplicates a few hundred keys (one byte keys: seven) that each carry many references.
  std::vector<Stored> Universe(int count) {
    const CrossCase& c = GetParam();
    std::set<Stored, StoredOrder> all(StoredOrder{c.duplicates != 0});
    if (!c.duplicates && c.keyLength == 1) {
      all.insert({std::string(), 1});
      for (int b = 0; b < 256; ++b) all.insert({std::string(1, char(b)), b + 2});
    } else {
      std::vector<std::string> keys;
      const int distinct = c.keyLength == 1 ? 7 : 300;
      for (int i = 0; i < distinct; ++i) keys.push_back(RandomKey());
      int guard = 0;
      while (int(all.size()) < count && ++guard < 50 * count) {
        const std::string key = c.duplicates ? keys[size_t(Pick(distinct))] : RandomKey();
        all.insert({key, 1 + Pick(1000000)});
      }
    }
    std::vector<Stored> out(all.begin(), all.end());
    if (int(out.size()) > count) {  // keep an even spread of the order
      std::vector<Stored> kept;
      for (int i = 0; i < count; ++i) kept.push_back(out[size_t(int64_t(i) * out.size() / count)]);
      out = kept;
    }
    return out;
  }

  // The entries, sorted, put in the given order.
  std::vector<Stored> Arrange(std::vector<Stored> entries, Order order) {
    switch (order) {
      case Order::Ascending:
        break;
      case Order::Descending:
        std::reverse(entries.begin(), entries.end());
        break;
      case Order::Random:
        std::shuffle(entries.begin(), entries.end(), random_);
        break;
      case Order::Clustered: {
        // Runs of neighbouring entries, the runs in random order, each run up or down.
        std::vector<std::vector<Stored>> runs;
        for (size_t at = 0; at < entries.size();) {
          const size_t size = std::min(entries.size() - at, size_t(20 + Pick(100)));
          runs.emplace_back(entries.begin() + long(at), entries.begin() + long(at + size));
          if (Chance(2)) std::reverse(runs.back().begin(), runs.back().end());
          at += size;
        }
        std::shuffle(runs.begin(), runs.end(), random_);
        entries.clear();
        for (const auto& run : runs) entries.insert(entries.end(), run.begin(), run.end());
        break;
      }
    }
    return entries;
  }

  // The key as passed: sometimes longer than the index keeps, with bytes it cuts away.
  std::string Given(const Stored& e) {
    const int length = GetParam().keyLength;
    if (int(e.key.size()) == length && Chance(4)) {
      return e.key + RandomBytes(1 + Pick(length == 50 ? 20 : 3));
    }
    return e.key;
  }

  std::string Describe(const char* what, const std::string& key, int32_t ref) const {
    std::ostringstream out;
    out << "operation " << ops_ << " (" << what << " key " << Hex(key) << " ref " << ref << ")";
    return out.str();
  }

  // One call on both sides; false once they have parted.
  bool Apply(bool add, const std::string& given, int32_t ref) {
    if (!divergence_.empty()) return false;
    ++ops_;
    log_.push_back({add ? Logged::kAdd : Logged::kDelete, given, ref});
    const std::string stored = given.substr(0, size_t(std::min<int>(50, GetParam().keyLength)));
    const Stored probe{stored, ref};
    const bool expected = add ? present_.count(probe) == 0 : present_.count(probe) != 0;
    const bool reference = add ? model_->Add(given, ref) : model_->Remove(given, ref);
    if (reference != expected) {
      divergence_ = Describe(add ? "add" : "delete", given, ref) +
                    ": the reference itself disagrees with an ordered set";
      return false;
    }
    if (add) {
      if (expected) present_.insert(probe);
      BTADDKEY(fb_, 1, ref, PString(given));
    } else {
      if (expected) present_.erase(probe);
      BTDELETEKEY(fb_, 1, ref, PString(given));
    }
    const StatusValue want = expected ? Ok() : Failed(add ? ErrDuplicateKey : ErrDeleteKeyNotFound);
    const StatusValue got = Status();
    if (got != want) {
      std::ostringstream out;
      out << Describe(add ? "add" : "delete", given, ref) << ": library status " << got.ok << "/"
          << got.error << ", reference " << want.ok << "/" << want.error;
      divergence_ = out.str();
      return false;
    }
    return true;
  }

  void Add(const Stored& e) { Apply(true, Given(e), e.ref); }
  // Without duplicates the data reference given plays no part in a deletion.
  void Delete(const Stored& e) {
    const bool anyRef = !GetParam().duplicates && Chance(3);
    Apply(false, Given(e), anyRef ? 1 + Pick(1000000) : e.ref);
  }

  // Now and then an add of a present entry or a delete of an absent one, which change nothing.
  void Noise(const std::vector<Stored>& universe) {
    if (!divergence_.empty() || !Chance(5)) return;
    if (!present_.empty() && Chance(2)) {
      auto it = present_.begin();
      std::advance(it, Pick(std::min<int>(int(present_.size()), 50)));
      const Stored e = Chance(2) ? *it : *present_.rbegin();
      Apply(true, Given(e), GetParam().duplicates ? e.ref : 1 + Pick(1000000));
      return;
    }
    for (int tries = 0; tries < 20; ++tries) {
      Stored e = universe[size_t(Pick(int(universe.size())))];
      if (GetParam().duplicates && Chance(2)) e.ref += 1000003;
      if (present_.count(e) == 0) {
        Apply(false, Given(e), e.ref);
        return;
      }
    }
  }

  void DeleteAll() {
    if (!divergence_.empty()) return;
    ++ops_;
    log_.push_back({Logged::kDeleteAll, "", 0});
    model_->DeleteAll();
    present_.clear();
    BTDELETEALLKEYS(fb_, 1);
    if (Status() != Ok()) divergence_ = "operation " + std::to_string(ops_) + " (delete all)";
  }

  // Close, compare the index file with the reference, open again.
  void Checkpoint(const std::string& label) {
    if (!divergence_.empty()) return;
    const std::string sound = model_->Check();
    if (!sound.empty()) {
      divergence_ =
          "the reference is unsound after operation " + std::to_string(ops_) + ": " + sound;
      return;
    }
    BTCLOSEFILEBLOCK(fb_);
    if (Status() != Ok()) {
      divergence_ = label + ": the close failed";
      return;
    }
    const IndexReader file(IndexPath(), {GetParam().keyLength});
    const std::string first = FileComparison(*model_, file).Run();
    if (!first.empty()) {
      divergence_ = "checkpoint '" + label + "' after operation " + std::to_string(ops_) + ": " +
                    first + "; " + Narrow(first);
      return;
    }
    agreed_ = log_.size();
    log_.push_back({Logged::kReopen, "", 0});
    BTOPENFILEBLOCK(fb_);
    if (Status() != Ok()) divergence_ = label + ": the reopen failed";
  }

  // The files agreed after log_[0..agreed_) and differ after all of log_: replays of prefixes on a
  // second file block and a fresh reference find the first operation after which they differ.
  std::string Narrow(const std::string& atCheckpoint) {
    size_t good = agreed_;
    size_t bad = log_.size();
    std::string found = atCheckpoint;
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      const std::string at = Replay(mid);
      if (at.empty()) {
        good = mid;
      } else {
        bad = mid;
        found = at;
      }
    }
    const Logged& op = log_[bad - 1];
    int number = 0;
    for (size_t i = 0; i < bad; ++i) number += log_[i].kind != Logged::kReopen;
    std::ostringstream out;
    out << "replayed, the files first differ after operation " << number << " ("
        << (op.kind == Logged::kAdd      ? "add"
            : op.kind == Logged::kDelete ? "delete"
                                         : "delete all")
        << " key " << Hex(op.key) << " ref " << op.ref << "): " << found;
    return out.str();
  }

  // The first difference after the first count logged operations; empty when the files agree.
  std::string Replay(size_t count) {
    const CrossCase& c = GetParam();
    if (replay_ == nullptr) replay_ = Declare("REPLAY", 8, {{c.keyLength, c.duplicates}});
    BTCREATEFILEBLOCK(replay_);
    BTOPENFILEBLOCK(replay_);
    if (Status() != Ok()) return "the replay could not open its file block";
    ReferenceIndex model(c.keyLength, c.duplicates != 0);
    for (size_t i = 0; i < count; ++i) {
      const Logged& op = log_[i];
      switch (op.kind) {
        case Logged::kAdd:
          model.Add(op.key, op.ref);
          BTADDKEY(replay_, 1, op.ref, PString(op.key));
          break;
        case Logged::kDelete:
          model.Remove(op.key, op.ref);
          BTDELETEKEY(replay_, 1, op.ref, PString(op.key));
          break;
        case Logged::kDeleteAll:
          model.DeleteAll();
          BTDELETEALLKEYS(replay_, 1);
          break;
        case Logged::kReopen:
          BTCLOSEFILEBLOCK(replay_);
          BTOPENFILEBLOCK(replay_);
          break;
      }
    }
    BTCLOSEFILEBLOCK(replay_);
    const IndexReader file(dir_.file("REPLAY.MIN"), {c.keyLength});
    return FileComparison(model, file).Run();
  }

  // Adds the entries in turn, with noise, and a checkpoint after each third.
  void AddAll(const std::vector<Stored>& entries, const std::vector<Stored>& universe,
              const std::string& label) {
    for (size_t i = 0; i < entries.size(); ++i) {
      Add(entries[i]);
      Noise(universe);
      if ((i + 1) % (entries.size() / 3 + 1) == 0) Checkpoint(label + " " + std::to_string(i + 1));
    }
    Checkpoint(label);
  }
  void DeleteEach(const std::vector<Stored>& entries, const std::vector<Stored>& universe,
                  const std::string& label) {
    for (size_t i = 0; i < entries.size(); ++i) {
      Delete(entries[i]);
      Noise(universe);
      if ((i + 1) % (entries.size() / 2 + 1) == 0) Checkpoint(label + " " + std::to_string(i + 1));
    }
    Checkpoint(label);
  }
  std::vector<Stored> Present() const { return {present_.begin(), present_.end()}; }
  // The root's entries first, so that inner pages lose entries, then the rest in this order with
  // every tenth entry swapped with a later one at random.
  std::vector<Stored> RootFirst(const std::vector<Stored>& entries) {
    std::vector<Stored> out;
    if (const ReferencePage* root = model_->Page(model_->Root())) {
      for (const ReferenceItem& item : root->items) out.push_back({item.key, item.dataRef});
    }
    const size_t head = out.size();
    for (const Stored& e : entries) {
      if (std::none_of(out.begin(), out.begin() + long(head), [&](const Stored& r) {
            return !present_.key_comp()(r, e) && !present_.key_comp()(e, r);
          })) {
        out.push_back(e);
      }
    }
    for (size_t i = head; i + 1 < out.size(); i += 10) {
      std::swap(out[i], out[i + size_t(Pick(int(out.size() - i)))]);
    }
    return out;
  }

  std::mt19937 random_;
  std::unique_ptr<ReferenceIndex> model_;
  std::set<Stored, StoredOrder> present_{StoredOrder{false}};
  int ops_ = 0;
  std::string divergence_;

  // Every call made on fb_, and each reopen, for replays.
  struct Logged {
    enum Kind { kAdd, kDelete, kDeleteAll, kReopen } kind;
    std::string key;
    int32_t ref;
  };
  std::vector<Logged> log_;
  size_t agreed_ = 0;
  FileBlockHandle replay_ = nullptr;
};

TEST_P(CrossCheck, FilesAgreeSlotForSlot) {
  const CrossCase& c = GetParam();
  const Order back = c.order == Order::Ascending    ? Order::Descending
                     : c.order == Order::Descending ? Order::Ascending
                                                    : c.order;
  const std::vector<Stored> universe = Universe(c.peak + c.peak / 2);

  // Grow to the peak, then take away three fifths.
  std::vector<Stored> first;  // every third entry waits for the regrowth
  for (size_t i = 0; i < universe.size(); ++i) {
    if (i % 3 != 2) first.push_back(universe[i]);
  }
  AddAll(Arrange(first, c.order), universe, "growth");
  ASSERT_EQ(divergence_, "");
  const int peakDepth = model_->Depth();
  std::vector<Stored> doomed = Arrange(Present(), c.order);
  doomed.resize(doomed.size() * 3 / 5);
  DeleteEach(doomed, universe, "first deletions");
  ASSERT_EQ(divergence_, "");

  // Empty the index at once midway, grow again over every entry, then delete down to empty.
  DeleteAll();
  Checkpoint("after delete all");
  AddAll(Arrange(universe, c.order), universe, "regrowth");
  ASSERT_EQ(divergence_, "");
  DeleteEach(RootFirst(Arrange(Present(), back)), universe, "down to empty");
  ASSERT_EQ(divergence_, "");
  EXPECT_EQ(model_->KeyTotal(), 0);

  // The freed pages come back from the free chain, last freed first.
  std::vector<Stored> last = Arrange(universe, Order::Random);
  last.resize(std::min<size_t>(last.size(), 400));
  AddAll(Arrange(last, c.order), universe, "final growth");

  ASSERT_EQ(divergence_, "");
  EXPECT_GE(peakDepth, c.minDepth);
  const ReferencePaths& p = model_->Paths();
  std::ostringstream paths;
  paths << "splits " << p.splits << ", root growths " << p.rootGrowths << ", moves right "
        << p.movesRight << ", moves left " << p.movesLeft << ", predecessor swaps "
        << p.predecessorSwaps << ", borrows right " << p.borrowsRight << ", merges right "
        << p.mergesRight << ", borrows left " << p.borrowsLeft << ", merges left " << p.mergesLeft
        << ", root collapses " << p.rootCollapses << ", inner splits " << p.innerSplits
        << ", inner moves " << p.innerMoves << ", inner repairs " << p.innerRepairs;
  SCOPED_TRACE(paths.str());
  EXPECT_GT(p.splits, 0);
  EXPECT_GT(p.rootGrowths, 0);
  EXPECT_GT(p.predecessorSwaps, 0);
  EXPECT_GT(p.rootCollapses, 0);
  EXPECT_GT(p.mergesRight + p.mergesLeft, 0);
  if (c.order == Order::Random || c.order == Order::Clustered) {
    // Entries land everywhere, so every way of reshaping the tree must have run.
    EXPECT_GT(p.movesRight, 0);
    EXPECT_GT(p.movesLeft, 0);
    EXPECT_GT(p.borrowsRight, 0);
    EXPECT_GT(p.borrowsLeft, 0);
    EXPECT_GT(p.mergesRight, 0);
    EXPECT_GT(p.mergesLeft, 0);
  }
  if (c.wide) {
    EXPECT_GT(p.innerSplits, 0);
    EXPECT_GT(p.innerMoves, 0);
    EXPECT_GT(p.innerRepairs, 0);
  }
}

constexpr CrossCase kCases[] = {
    {"Len1UniqueAscending", 1, 0, Order::Ascending, 257, 2, 11},
    {"Len1UniqueDescending", 1, 0, Order::Descending, 257, 2, 12},
    {"Len1UniqueRandom", 1, 0, Order::Random, 257, 2, 13},
    {"Len1UniqueClustered", 1, 0, Order::Clustered, 257, 2, 14},
    {"Len1DuplicatesAscending", 1, 1, Order::Ascending, 4500, 3, 21},
    {"Len1DuplicatesDescending", 1, 1, Order::Descending, 4500, 3, 22},
    {"Len1DuplicatesRandom", 1, 1, Order::Random, 4000, 3, 23},
    {"Len1DuplicatesClustered", 1, 1, Order::Clustered, 4000, 3, 24},
    {"Len4UniqueAscending", 4, 0, Order::Ascending, 4500, 3, 31},
    {"Len4UniqueDescending", 4, 0, Order::Descending, 4500, 3, 32},
    {"Len4UniqueRandom", 4, 0, Order::Random, 4000, 3, 33},
    {"Len4UniqueClustered", 4, 0, Order::Clustered, 4000, 3, 34},
    {"Len4DuplicatesRandom", 4, 1, Order::Random, 4000, 3, 41},
    {"Len4DuplicatesClustered", 4, 1, Order::Clustered, 4000, 3, 42},
    {"Len50UniqueAscending", 50, 0, Order::Ascending, 4500, 3, 51},
    {"Len50UniqueDescending", 50, 0, Order::Descending, 4500, 3, 52},
    {"Len50UniqueRandom", 50, 0, Order::Random, 4000, 3, 53},
    {"Len50DuplicatesClustered", 50, 1, Order::Clustered, 4000, 3, 61},
    {"Len50DuplicatesRandom", 50, 1, Order::Random, 4000, 3, 62},
    {"Len1DuplicatesRandomWide", 1, 1, Order::Random, 8000, 3, 71, true},
    {"Len4UniqueClusteredWide", 4, 0, Order::Clustered, 8000, 3, 72, true},
};

INSTANTIATE_TEST_SUITE_P(Sequences, CrossCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrossCase>& info) {
                           return std::string(info.param.name);
                         });

// The worked sizes of moving items between neighbours and of repairing an underflow, on both
// sides: the reference must give the stated pages, and the library's file the same slots.
class WorkedSizes : public OneIndexTest {
 protected:
  void SetUp() override {
    OneIndexTest::SetUp();
    OpenIndex(8, 0);
  }
  static std::string K8(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", n);
    return text;
  }
  void Add(int n) {
    ASSERT_TRUE(model_.Add(K8(n), n));
    BTADDKEY(fb_, 1, n, PString(K8(n)));
    ASSERT_EQ(Status(), Ok()) << n;
  }
  void Remove(int n) {
    ASSERT_TRUE(model_.Remove(K8(n), n));
    BTDELETEKEY(fb_, 1, n, PString(K8(n)));
    ASSERT_EQ(Status(), Ok()) << n;
  }
  // 63 entries 100000, 200000, ... split the root leaf: page 1 keeps the 31 smallest, page 2
  // takes the 31 largest and the root, page 3, holds 3200000.
  void TwoLeaves() {
    for (int i = 1; i <= 63; ++i) Add(100000 * i);
  }
  // Fills the leaf whose first entry is first to 62 items with first + 10, first + 20, ...
  void Fill(int first, int count) {
    for (int i = 1; i <= count; ++i) Add(first + 10 * i);
  }
  std::vector<int> Refs(int32_t page) const {
    std::vector<int> refs;
    for (const ReferenceItem& item : model_.Page(page)->items) refs.push_back(item.dataRef);
    return refs;
  }
  void ExpectFileAgrees() {
    ASSERT_EQ(model_.Check(), "");
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    const IndexReader file(IndexPath(), {8});
    EXPECT_EQ(FileComparison(model_, file).Run(), "");
  }
  static std::vector<int> Slice(const std::vector<int>& v, int from, int to) {  // items from..to
    return {v.begin() + (from - 1), v.begin() + to};
  }
  static std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }

  ReferenceIndex model_{8, false};
};

TEST_F(WorkedSizes, FullFirstLeafMovesItemsIntoItsRightNeighbour) {
  TwoLeaves();
  Fill(100000, 31);
  const std::vector<int> p = Refs(1), q = Refs(2);
  const int separator = Refs(3)[0];
  Add(100085);  // after P's 9th entry
  EXPECT_EQ(Refs(1), Join({Slice(p, 1, 9), {100085}, Slice(p, 10, 46)}));
  EXPECT_EQ(Refs(3), std::vector<int>{p[46]});
  EXPECT_EQ(Refs(2), Join({Slice(p, 48, 62), {separator}, q}));
  EXPECT_EQ(model_.SlotCount(), 3);
  ExpectFileAgrees();
}

TEST_F(WorkedSizes, FullLastLeafMovesItemsIntoItsLeftNeighbour) {
  TwoLeaves();
  Fill(3300000, 31);
  const std::vector<int> p = Refs(1), q = Refs(2);
  const int separator = Refs(3)[0];
  Add(3300085);  // after Q's 9th entry
  EXPECT_EQ(Refs(1), Join({p, {separator}, Slice(q, 1, 9), {3300085}, Slice(q, 10, 14)}));
  EXPECT_EQ(Refs(3), std::vector<int>{q[14]});
  EXPECT_EQ(Refs(2), Slice(q, 16, 62));
  ExpectFileAgrees();
}

TEST_F(WorkedSizes, UnderflowBorrowsFiveFromARightSiblingOfForty) {
  TwoLeaves();
  Fill(3300000, 9);
  Remove(100000);
  EXPECT_EQ(Refs(1).size(), 35u);
  EXPECT_EQ(Refs(2).size(), 35u);
  EXPECT_EQ(Refs(3), std::vector<int>{3300040});
  ExpectFileAgrees();
}

TEST_F(WorkedSizes, UnderflowMergesWithASiblingOf31AndTheRootCollapses) {
  TwoLeaves();
  Remove(3100000);
  EXPECT_EQ(model_.Root(), 1);
  EXPECT_EQ(Refs(1).size(), 62u);                               // 30, the separator and 31
  EXPECT_EQ(model_.FreeChain(), (std::vector<int32_t>{3, 2}));  // the sibling, then the old root
  ExpectFileAgrees();
}

}  // namespace
}  // namespace kestro_test
