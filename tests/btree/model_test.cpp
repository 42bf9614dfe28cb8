// The whole index against an ordered reference: every addition and deletion is mirrored in a
// std::set of (key, data reference) in the index's order, and after each batch the count, both
// scans, both rank conversions and the verifier must agree with it, also after a close and
// reopen. Unique and duplicate indexes, key lengths 1, 4 and 50, entries added and removed in
// ascending, descending and random order, down to empty, emptied at once midway, and regrown.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "one_index_fixture.h"

namespace kestro_test {
namespace {

enum class Order { Ascending, Descending, Random };

struct ModelCase {
  const char* name;
  int keyLength;
  int duplicates;
  Order order;
  int entries;  // entries at the peak
  uint32_t seed;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Unsigned bytes, then length, then (with duplicates) the data reference; references stay at 0
// and above, where their numeric order is the index's order.
struct EntryOrder {
  bool refs;
  bool operator()(const Entry& a, const Entry& b) const {
    const int c = a.first.compare(b.first);
    if (c != 0) return c < 0;
    return refs && a.second < b.second;
  }
};
using Model = std::set<Entry, EntryOrder>;

constexpr int kBatch = 400;

class IndexModel : public OneIndexTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    OneIndexTest::SetUp();
    const ModelCase& c = GetParam();
    OpenIndex(c.keyLength, c.duplicates);
    random_.seed(c.seed);
    model_ = Model(EntryOrder{c.duplicates != 0});
  }

  // Distinct entries in the index's order. A key may be longer than the index keeps: the
  // reference holds what the index stores, the call passes the whole key.
  struct Planned {
    std::string given;
    Entry stored;
  };
  std::vector<Planned> PlanEntries(int count) {
    const ModelCase& c = GetParam();
    Model seen{EntryOrder{c.duplicates != 0}};
    std::vector<Planned> out;
    while (static_cast<int>(out.size()) < count) {
      // Duplicates draw from a small alphabet so that equal keys abound.
      const int alphabet = c.duplicates ? 6 : 256;
      const int length = static_cast<int>(random_() % (c.keyLength + 3)) + (c.duplicates ? 1 : 0);
      std::string given;
      for (int i = 0; i < length; ++i) {
        const int b = static_cast<int>(random_() % alphabet);
        given.push_back(static_cast<char>(c.duplicates ? 'A' + b : b));
      }
      Entry stored{given.substr(0, c.keyLength), static_cast<int32_t>(random_() % 1000000)};
      if (seen.insert(stored).second) out.push_back({given, stored});
      if (!c.duplicates && c.keyLength == 1 && seen.size() == 257) break;  // every key there is
    }
    std::sort(out.begin(), out.end(), [&](const Planned& a, const Planned& b) {
      return EntryOrder{c.duplicates != 0}(a.stored, b.stored);
    });
    if (c.order == Order::Descending) std::reverse(out.begin(), out.end());
    if (c.order == Order::Random) std::shuffle(out.begin(), out.end(), random_);
    return out;
  }

  void Apply(const Planned& p) {
    BTADDKEY(fb_, 1, p.stored.second, PString(p.given));
    ASSERT_EQ(Status(), Ok()) << "adding entry " << model_.size();
    model_.insert(p.stored);
    Tick();
    // Now and then the same entry again (or, unique, its key with another reference): refused.
    if (random_() % 16 == 0) {
      const int32_t ref = GetParam().duplicates ? p.stored.second : p.stored.second + 1;
      BTADDKEY(fb_, 1, ref, PString(p.given));
      ASSERT_EQ(Status(), Failed(ErrDuplicateKey));
      ASSERT_EQ(BTUSEDKEYS(fb_, 1), static_cast<int32_t>(model_.size()));
    }
  }

  void RemoveOne(const Entry& e) {
    // A unique index ignores the reference given.
    const int32_t ref = GetParam().duplicates ? e.second : e.second + 7;
    ASSERT_EQ(Remove(e.first, ref), Ok()) << "removing entry, " << model_.size() << " left";
    model_.erase(e);
    Tick();
    if (random_() % 16 == 0) {
      ASSERT_EQ(Remove(e.first, e.second), Failed(ErrDeleteKeyNotFound));
    }
  }

  // Removes count entries from the end the order names.
  void RemoveSome(size_t count) {
    const Order order = GetParam().order;
    for (size_t i = 0; i < count && !model_.empty(); ++i) {
      Entry e;
      if (order == Order::Ascending) {
        e = *model_.begin();
      } else if (order == Order::Descending) {
        e = *model_.rbegin();
      } else {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(random_() % model_.size()));
        e = *it;
      }
      RemoveOne(e);
      if (HasFatalFailure()) return;
    }
  }

  void Tick() {
    if (++operations_ % kBatch == 0) Check("batch");
  }

  void Check(const char* where) {
    SCOPED_TRACE(std::string(where) + ", after operation " + std::to_string(operations_));
    const std::vector<Entry> expected(model_.begin(), model_.end());
    const auto total = static_cast<int32_t>(expected.size());
    ASSERT_EQ(BTUSEDKEYS(fb_, 1), total);
    ASSERT_TRUE(Sound());
    ASSERT_EQ(Scan(), expected);
    ASSERT_EQ(ScanBackward(), std::vector<Entry>(expected.rbegin(), expected.rend()));
    peakDepth_ = std::max(peakDepth_, Depth());

    // Every rank in a small index; first, last and a spread of others in a large one.
    const int32_t step = std::max<int32_t>(1, total / 150);
    for (int32_t r = 1; r <= total; r = (r == total || r + step <= total) ? r + step : total) {
      KeyBuffer key;
      int32_t ref = -1;
      BTRANKTOKEY(fb_, 1, &ref, key.get(), r);
      ASSERT_EQ(Status(), Ok()) << "rank " << r;
      ASSERT_EQ(Entry(key.str(), ref), expected[r - 1]) << "rank " << r;
      int32_t rank = -1;
      BTKEYTORANK(fb_, 1, ref, PString(key.str()), &rank);
      ASSERT_EQ(Status(), Ok());
      ASSERT_EQ(rank, r);
    }
  }

  void CheckAndReopen(const char* where) {
    Check(where);
    if (HasFatalFailure()) return;
    Reopen();
    Check((std::string(where) + ", reopened").c_str());
  }

  std::vector<Entry> ScanBackward() {
    std::vector<Entry> out;
    BTCLEARKEY(fb_, 1);
    KeyBuffer key;
    int32_t ref = 0;
    for (;;) {
      BTPREVKEY(fb_, 1, &ref, key.get());
      if (!BTOK()) break;
      out.emplace_back(key.str(), ref);
    }
    EXPECT_EQ(Status(), Failed(ErrNoPrevKey));
    return out;
  }

  int Depth() {
    int depth = 0;
    for (int32_t page = Section().root; page != 0 && depth < 8; page = Page(page).child0) ++depth;
    return depth;
  }

  std::mt19937 random_;
  Model model_{EntryOrder{false}};
  long operations_ = 0;
  int peakDepth_ = 0;
};

TEST_P(IndexModel, AgreesWithAnOrderedReference) {
  const ModelCase& c = GetParam();
  const std::vector<Planned> first = PlanEntries(c.entries);
  for (const Planned& p : first) {
    Apply(p);
    if (HasFatalFailure()) return;
  }
  CheckAndReopen("grown");
  if (HasFatalFailure()) return;

  RemoveSome(model_.size() / 2);
  if (HasFatalFailure()) return;
  Check("halved");
  if (HasFatalFailure()) return;

  BTDELETEALLKEYS(fb_, 1);
  ASSERT_EQ(Status(), Ok());
  model_.clear();
  CheckAndReopen("emptied at once");
  if (HasFatalFailure()) return;

  const std::vector<Planned> second = PlanEntries(c.entries / 2);
  for (const Planned& p : second) {
    Apply(p);
    if (HasFatalFailure()) return;
  }
  Check("regrown");
  if (HasFatalFailure()) return;

  RemoveSome(model_.size());
  if (HasFatalFailure()) return;
  CheckAndReopen("removed one by one");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Section().root, 0);

  const std::vector<Planned> third = PlanEntries(c.entries / 4);
  for (const Planned& p : third) {
    Apply(p);
    if (HasFatalFailure()) return;
  }
  CheckAndReopen("regrown again");
  if (HasFatalFailure()) return;

  // Large indexes reach three levels, so inner pages are repaired too.
  if (c.entries >= 4000) {
    EXPECT_GE(peakDepth_, 3);
  }
}

std::vector<ModelCase> AllCases() {
  struct Order3 {
    const char* name;
    Order order;
  };
  const Order3 orders[] = {{"Ascending", Order::Ascending},
                           {"Descending", Order::Descending},
                           {"Random", Order::Random}};
  static std::vector<std::string> names;  // the cases keep pointers into it
  std::vector<ModelCase> cases;
  names.reserve(18);
  uint32_t seed = 1;
  for (int duplicates : {0, 1}) {
    for (int keyLength : {1, 4, 50}) {
      for (const Order3& o : orders) {
        names.push_back(std::string(duplicates ? "Duplicates" : "Unique") + "Length" +
                        std::to_string(keyLength) + o.name);
        const int entries = (keyLength == 1 && !duplicates) ? 257 : 4500;
        cases.push_back({names.back().c_str(), keyLength, duplicates, o.order, entries, seed++});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexModel, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro_test
