// The sorted build of an empty index, seen through its C interface and the closed file. For a
// table of sizes, fill factors and sort budgets (in memory, in runs, in runs merged early) the
// built tree must verify, hold exactly the entries given in key order with every leaf but the last
// two holding the chosen number of items, and use every slot it takes. The reference index then
// adopts the tree from the file, and a random sequence of insertions and deletions runs on both:
// the index files must agree slot for slot afterwards. Duplicates, filters and refusals follow.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "one_index_fixture.h"
#include "support/file_comparison.h"
#include "support/index_reader.h"
#include "support/reference_index.h"

namespace kestro_test {
namespace {

struct BuildCase {
  const char* name;
  int keyLength;
  int duplicates;
  int entries;
  int32_t fill;         // 0: the default (62)
  int64_t memoryBytes;  // 0: the default
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

constexpr BuildCase kCases[] = {
    {"Empty", 8, 0, 0, 0, 0},
    {"OneEntry", 8, 0, 1, 0, 0},
    {"FullRoot", 8, 0, 62, 0, 0},
    {"FirstTwoLeaves", 8, 0, 63, 0, 0},
    {"TwoFullLeaves", 8, 0, 125, 0, 0},
    {"ThreeLeavesJustOver", 8, 0, 126, 0, 0},
    {"TwoLevelsFull", 8, 1, 3968, 0, 0},
    {"ThreeLevels", 6, 1, 20000, 0, 0},
    {"LeastFill", 8, 0, 5000, 31, 0},
    {"FillBetweenTooFewForTheLast", 8, 0, 1000, 45, 0},
    {"FillOutOfRangeMeansFull", 8, 0, 700, 70, 0},
    {"LongKeysInRuns", 50, 0, 3000, 0, 16 * 1024},
    {"RunsMergedEarly", 12, 1, 12000, 0, 16 * 1024},
    {"OneByteKeysWithDuplicates", 1, 1, 900, 40, 0},
};

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct EntryLess {
  bool refs;
  bool operator()(const Entry& a, const Entry& b) const {
    return ReferenceIndex::CompareKeys(a.first, b.first, a.second, b.second, refs) < 0;
  }
};

class BulkBuild : public OneIndexTest {
 protected:
  // Random keys, each cut to the key length as the index stores it; a unique index gets
  // distinct keys, one with duplicates shares every key among a few records.
  std::vector<Entry> MakeEntries(int count, int keyLength, bool duplicates, uint32_t seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::set<std::string> used;
    std::vector<std::string> keys;
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
      std::string key;
      if (duplicates && !keys.empty() && pick(3) == 0) {
        key = keys[pick(static_cast<int>(keys.size()))];
      } else {
        do {
          key.clear();
          const int length = 1 + pick(keyLength + 4);
          for (int b = 0; b < length; ++b)
            key.push_back(
                static_cast<char>(pick(keyLength == 1 ? 256 : 40) + (keyLength == 1 ? 0 : 48)));
          key = key.substr(0, keyLength);
        } while (!duplicates && !used.insert(key).second);
        keys.push_back(key);
      }
      entries.emplace_back(key, i + 1);
    }
    std::shuffle(entries.begin(), entries.end(), random);
    return entries;
  }

  // Begins, adds every entry, finishes and disposes; the status of the finish.
  StatusValue Build(const std::vector<Entry>& entries, int32_t fill = 0, int64_t memory = 0,
                    KestroBuildFilter keep = nullptr, void* context = nullptr) {
    KestroIndexBuildOptions options{fill, memory};
    KestroIndexBuild* build = KestroBeginIndexBuild(fb_, 1, &options);
    EXPECT_EQ(Status(), Ok());
    if (build == nullptr) return Status();
    for (const Entry& e : entries) {
      KestroAddBuildEntry(build, e.second, PString(e.first));
      EXPECT_EQ(Status(), Ok());
    }
    KestroFinishIndexBuild(build, keep, context);
    const StatusValue finished = Status();
    KestroDisposeIndexBuild(&build);
    EXPECT_EQ(Status(), Ok());
    EXPECT_EQ(build, nullptr);
    return finished;
  }

  // The tree as the closed file holds it, for the reference to adopt.
  std::map<int32_t, ReferencePage> PagesFromFile(const IndexReader& file, int32_t root) {
    std::map<int32_t, ReferencePage> pages;
    std::vector<int32_t> pending;
    if (root != 0) pending.push_back(root);
    while (!pending.empty()) {
      const int32_t n = pending.back();
      pending.pop_back();
      const IndexPage page = file.Page(1, n);
      ReferencePage& r = pages[n];
      r.child0 = page.child0;
      r.child0Count = page.child0Count;
      if (page.child0 != 0) pending.push_back(page.child0);
      for (const IndexItem& item : page.items) {
        r.items.push_back({item.dataRef, item.child, item.subtreeCount, item.key});
        if (item.child != 0) pending.push_back(item.child);
      }
    }
    return pages;
  }

  // The leaves from left to right, as item counts.
  void LeafCounts(const IndexReader& file, int32_t n, std::vector<int>& out) {
    const IndexPage page = file.Page(1, n);
    if (page.IsLeaf()) {
      out.push_back(page.itemCount);
      return;
    }
    LeafCounts(file, page.child0, out);
    for (const IndexItem& item : page.items) LeafCounts(file, item.child, out);
  }
};

class BuildShapes : public BulkBuild, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildShapes, TreeIsSoundFullAndWorksOnAsInsertionsLeaveIt) {
  const BuildCase& c = GetParam();
  const bool dups = c.duplicates != 0;
  OpenIndex(c.keyLength, c.duplicates);
  const std::vector<Entry> entries = MakeEntries(c.entries, c.keyLength, dups, 20 + c.entries);
  ASSERT_EQ(Build(entries, c.fill, c.memoryBytes), Ok());

  ASSERT_TRUE(Sound());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), c.entries);
  std::vector<Entry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), EntryLess{dups});
  EXPECT_EQ(Scan(), sorted);
  if (c.entries > 0) {
    int32_t ref = 0;
    KeyBuffer key;
    BTRANKTOKEY(fb_, 1, &ref, key.get(), (c.entries + 1) / 2);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(Entry(key.str(), ref), sorted[(c.entries + 1) / 2 - 1]);
  }

  BTCLOSEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(DirectoryEntries(dir_.path()), (std::vector<std::string>{"IDX.MDA", "IDX.MIN"}));
  const IndexReader built(IndexPath(), {c.keyLength});
  const IndexHeader header = built.Header(1);
  EXPECT_EQ(header.keyTotal, c.entries);
  if (c.entries > 62) {
    const int fill = c.fill >= 31 && c.fill <= 62 ? c.fill : 62;
    std::vector<int> leaves;
    LeafCounts(built, header.root, leaves);
    for (size_t i = 0; i + 2 < leaves.size(); ++i) EXPECT_EQ(leaves[i], fill) << "leaf " << i;
  }
  ReferenceIndex model(c.keyLength, dups);
  model.Adopt(header.root, header.keyTotal, header.slotCount, PagesFromFile(built, header.root));
  ASSERT_EQ(model.Check(), "");  // sound, and every slot taken is a page of the tree
  EXPECT_EQ(model.Entries(), sorted);

  // Later insertions and deletions, on the library and on the reference alike.
  BTOPENFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  std::mt19937 random(7);
  std::vector<Entry> present = sorted;
  const std::vector<Entry> more = MakeEntries(c.entries / 2 + 80, c.keyLength, dups, 99);
  for (size_t i = 0; i < more.size(); ++i) {
    if (!present.empty() && random() % 2 == 0) {
      const size_t at = random() % present.size();
      const Entry gone = present[at];
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_TRUE(model.Remove(gone.first, gone.second));
      ASSERT_EQ(Remove(gone.first, gone.second), Ok());
    }
    const Entry added(more[i].first, more[i].second + c.entries);
    const bool fresh = model.Add(added.first, added.second);
    BTADDKEY(fb_, 1, added.second, PString(added.first));
    ASSERT_EQ(Status(), fresh ? Ok() : Failed(ErrDuplicateKey));
  }
  ASSERT_TRUE(Sound());
  BTCLOSEFILEBLOCK(fb_);
  ASSERT_EQ(Status(), Ok());
  const IndexReader after(IndexPath(), {c.keyLength});
  EXPECT_EQ(FileComparison(model, after).Run(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BuildShapes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Records to leave out of a build, for the filter.
bool KeepUnlisted(void* context, int32_t dataRef, const unsigned char*) {
  return static_cast<std::set<int32_t>*>(context)->count(dataRef) == 0;
}

struct Visit {
  int32_t group;
  Entry entry;
  bool operator==(const Visit&) const = default;
};
void Collect(void* context, int32_t group, int32_t dataRef, const unsigned char* key) {
  static_cast<std::vector<Visit>*>(context)->push_back(
      {group, {std::string(reinterpret_cast<const char*>(key + 1), key[0]), dataRef}});
}

TEST_F(BulkBuild, DuplicatesAreListedRefusedOrFilteredOut) {
  OpenIndex(4, 0);
  // "BB" three times, "DD" twice (the second as a key cut to 4 bytes), the rest once.
  const std::vector<Entry> entries = {{"EE", 1},    {"BB", 7},   {"DD", 3}, {"AA", 2}, {"BB", 5},
                                      {"DDDDX", 9}, {"DDDD", 4}, {"BB", 6}, {"CC", 8}};
  KestroIndexBuild* build = KestroBeginIndexBuild(fb_, 1, nullptr);
  ASSERT_NE(build, nullptr);
  for (const Entry& e : entries) KestroAddBuildEntry(build, e.second, PString(e.first));
  std::vector<Visit> visits;
  KestroListBuildDuplicates(build, Collect, &visits);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(
      visits,
      (std::vector<Visit>{
          {1, {"BB", 5}}, {1, {"BB", 6}}, {1, {"BB", 7}}, {2, {"DDDD", 4}}, {2, {"DDDD", 9}}}));

  KestroFinishIndexBuild(build, nullptr, nullptr);
  EXPECT_EQ(Status(), Failed(ErrDuplicateKey));
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 0);
  EXPECT_TRUE(Sound());

  std::set<int32_t> dropped = {6, 7, 9};
  KestroFinishIndexBuild(build, KeepUnlisted, &dropped);
  EXPECT_EQ(Status(), Ok());
  KestroDisposeIndexBuild(&build);
  EXPECT_TRUE(Sound());
  EXPECT_EQ(Scan(), (std::vector<Entry>{
                        {"AA", 2}, {"BB", 5}, {"CC", 8}, {"DD", 3}, {"DDDD", 4}, {"EE", 1}}));
}

TEST_F(BulkBuild, AnIndexWithDuplicatesRefusesOnlyTheSameEntryTwice) {
  OpenIndex(4, 1);
  EXPECT_EQ(Build({{"K", 3}, {"K", 1}, {"K", 2}}), Ok());
  EXPECT_EQ(Scan(), (std::vector<Entry>{{"K", 1}, {"K", 2}, {"K", 3}}));
  BTDELETEALLKEYS(fb_, 1);
  EXPECT_EQ(Build({{"K", 3}, {"L", 1}, {"K", 3}}), Failed(ErrDuplicateKey));
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 0);
  EXPECT_TRUE(Sound());
}

TEST_F(BulkBuild, RefusesWhatIsNotAnEmptyIndexOfAnOpenFileBlock) {
  OpenIndex(4, 0);
  EXPECT_EQ(KestroBeginIndexBuild(fb_, 2, nullptr), nullptr);
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  EXPECT_EQ(KestroBeginIndexBuild(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));

  // An entry that arrives between the start and the end.
  KestroIndexBuild* build = KestroBeginIndexBuild(fb_, 1, nullptr);
  ASSERT_NE(build, nullptr);
  KestroAddBuildEntry(build, 1, PString("A"));
  Add("B", 2);
  KestroFinishIndexBuild(build, nullptr, nullptr);
  EXPECT_EQ(Status(), Failed(ErrIndexNotEmpty));
  EXPECT_EQ(Scan(), (std::vector<Entry>{{"B", 2}}));
  EXPECT_EQ(KestroBeginIndexBuild(fb_, 1, nullptr), nullptr);
  EXPECT_EQ(Status(), Failed(ErrIndexNotEmpty));

  // A file block closed under a build.
  BTCLOSEFILEBLOCK(fb_);
  KestroAddBuildEntry(build, 3, PString("C"));
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  KestroFinishIndexBuild(build, nullptr, nullptr);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  KestroDisposeIndexBuild(&build);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(KestroBeginIndexBuild(fb_, 1, nullptr), nullptr);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
}

TEST_F(BulkBuild, AnIndexEmptiedEntryByEntryGivesUpItsFreeChain) {
  OpenIndex(6, 0);
  for (int i = 0; i < 500; ++i) Add(i);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Remove(i), Ok());
  ASSERT_GT(Section().freeCount, 0);
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) entries.emplace_back(K(i), i + 1);
  ASSERT_EQ(Build(entries), Ok());
  EXPECT_EQ(Section().firstFree, -1);
  EXPECT_EQ(Section().freeCount, 0);
  EXPECT_EQ(Section().slotCount, 5);  // leaves of 62, 62, 37 and 36 and the root, from slot 1
  EXPECT_TRUE(Sound());
  for (int i = 200; i < 300; ++i) Add(i);
  Reopen();
  EXPECT_TRUE(Sound());
  EXPECT_EQ(BTUSEDKEYS(fb_, 1), 300);
}

}  // namespace
}  // namespace kestro_test
