// The file block check.
#include "checker.h"

#include <sys/stat.h>

#include <memory>

#include "key_codec.h"
#include "progress.h"
#include "walk.h"

namespace kestro_cli {

namespace {

// Compares what a file block's headers claim with what its files hold, and collects the
// disagreements instead of stopping at the first. CheckFileBlock drives the work: the data header
// and record free chain come first, then for each key its header, free page chain and tree, and
// last the records against the entries that the tree walks kept. Findings groups messages by place
// in the shared CheckReport and adds its summary line when it goes out of scope. An IndexWalk
// refers to its key's free chain without copying it, so that chain must stay where it is while the
// walk runs.
constexpr int kMaxDepth = 5;  // the cursor records five levels
constexpr int kMaxItems = 62;
constexpr int kMinItems = 31;
constexpr int kShownPerPlace = 20;  // further problems of one place are counted, not listed

// Gives -1 when stat fails, which callers compare like any length: it is below every expected
// size, so such a file is reported as too short.
int64_t FileLength(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Lists at most ten numbers, then ", ..." when there are more, so one message stays readable
// however many pages are lost.
std::string NumberList(const std::vector<int32_t>& numbers) {
  std::string out;
  const size_t shown = std::min<size_t>(numbers.size(), 10);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  if (numbers.size() > shown) out += ", ...";
  return out;
}

// Problems of one place; beyond kShownPerPlace only counted.
class Findings {
 public:
  Findings(CheckReport& report, std::string where) : report_(report), where_(std::move(where)) {}
  // The summary is written here because the number of hidden problems is final only when the place
  // is done. It is not added to problemCount: 25 problems of one place give 20 listed lines, one
  // line for the other 5, and a problemCount raised by 25.
  ~Findings() {
    if (hidden_ > 0) {
      report_.problems.push_back({where_, "and " + Grouped(hidden_) + " more problems like these"});
    }
  }
  // A copy would write the summary line a second time from its own destructor.
  Findings(const Findings&) = delete;
  Findings& operator=(const Findings&) = delete;

  // Counts the problem in the report in any case, and lists it only while this place is within
  // kShownPerPlace.
  void Add(const std::string& message) {
    ++report_.problemCount;
    ++count_;
    if (count_ <= kShownPerPlace) {
      report_.problems.push_back({where_, message});
    } else {
      ++hidden_;
    }
  }
  // Includes the hidden problems; CheckFileBlock takes 0 to mean that nothing was found for this
  // key so far.
  int64_t count() const { return count_; }

 private:
  CheckReport& report_;
  std::string where_;
  int64_t count_ = 0;
  int64_t hidden_ = 0;
};

struct Entry {
  std::string key;
  int32_t ref;
};

// One index walked from its root, in entry order.
class IndexWalk {
 public:
  // The page count is the smaller of the header's count and what the file holds, with a negative
  // header count taken as 0. Pages are numbered from 1, so reached_ gets one element more and
  // element 0 stays unused.
  IndexWalk(FileBlockHandle fb, int key, const KestroSectionInfo& info, int32_t pagesInFile,
            const FreeChain& freePages, bool collect)
      : fb_(fb),
        key_(key),
        info_(info),
        inFile_(std::min(std::max(info.slotCount, 0), pagesInFile)),
        free_(freePages.isFree),
        freeKnown_(freePages.wellFormed),
        collect_(collect),
        reached_(static_cast<size_t>(inFile_) + 1, false) {}

  // Walks the tree once; the entries stay for the comparison with the records.
  void Run(Findings& findings) {
    // The private methods report through out_, which is set just for the length of this call; the
    // caller's Findings need not outlive it.
    out_ = &findings;
    WalkFromRoot();
    out_ = nullptr;
  }

  std::vector<Entry>& entries() { return entries_; }
  int64_t entryCount() const { return entryCount_; }
  int32_t pagesReached() const { return pagesReached_; }
  int height() const { return leafDepth_ < 0 ? 0 : leafDepth_; }
  // False means some entries may be missing from entries(), so a record without an entry proves
  // nothing.
  bool complete() const { return !readFailed_; }

 private:
  void WalkFromRoot() {
    if (info_.root == 0) {
      if (info_.keyTotal != 0)
        out_->Add("the index has no root but KeyTotal is " + std::to_string(info_.keyTotal));
      return;
    }
    // The root counts as level 1. A total of -1 says the root itself could not be walked, and then
    // there is nothing to hold against KeyTotal.
    const int64_t total = Walk(info_.root, 1, "the root pointer");
    if (total >= 0 && total != info_.keyTotal) {
      out_->Add("the tree holds " + Grouped(total) + " entries, KeyTotal says " +
                Grouped(info_.keyTotal));
    }
    // Lost slots can only be told when the whole tree and the whole free chain were read.
    if (!readFailed_ && freeKnown_) CheckEveryPageAccounted();
  }

  // Returns the number of entries in the subtree, or -1 when it could not be read.
  int64_t Walk(int32_t page, int depth, const std::string& from) {
    const std::string name = "page " + std::to_string(page);
    if (page < 1 || page > info_.slotCount) {
      out_->Add(from + " leads to page " + std::to_string(page) + ", outside 1.." +
                std::to_string(info_.slotCount));
      // Marks the walk as incomplete, which turns off both the lost page check and this key's
      // comparison with the records.
      readFailed_ = true;
      return -1;
    }
    if (page > inFile_) {
      out_->Add(from + " leads to page " + std::to_string(page) +
                ", which lies beyond the end of the index file");
      readFailed_ = true;
      return -1;
    }
    // Marking a page before its children are walked also ends cycles: a pointer back to an
    // ancestor is reported here and not followed. readFailed_ stays as it is, since the page was
    // already handled the first time.
    if (reached_[page]) {
      out_->Add(name + " is reached twice (again from " + from + ")");
      return -1;
    }
    reached_[page] = true;
    ++pagesReached_;
    // free_ may be shorter than the page range, so its size is tested first. The page is walked
    // all the same, because the tree does lead to it.
    if (page < static_cast<int32_t>(free_.size()) && free_[page]) {
      out_->Add(name + " is in the tree and on the free page chain");
    }
    // Stops before the page is read, so a chain of ever deeper pages cannot drive the recursion
    // on.
    if (depth > kMaxDepth) {
      out_->Add(name + " lies on level " + std::to_string(depth) + "; an index has at most five");
      readFailed_ = true;
      return -1;
    }
    // Each level of the recursion needs a page of its own: the items after a child are still read
    // from it when the walk of that child returns.
    auto p = std::make_unique<KestroPageInfo>();
    if (!KestroReadPage(fb_, static_cast<int16_t>(key_), page, p.get())) {
      out_->Add(name + " cannot be read (outside the index file, or an item count outside 0..62)");
      readFailed_ = true;
      return -1;
    }
    const int count = p->itemCount;
    const bool isRoot = depth == 1;
    // The root may hold as little as one item, while other pages must be at least half full. A
    // wrong count is reported and the walk goes on with the items there are.
    if (count < (isRoot ? 1 : kMinItems) || count > kMaxItems) {
      out_->Add(name + " holds " + std::to_string(count) + " items; " +
                (isRoot ? "the root holds 1..62" : "a page below the root holds 31..62"));
    }
    // The first pointer alone decides whether a page is a leaf; Pointer then reports the items
    // that disagree with it.
    const bool leaf = p->child0 == 0;
    if (leaf) {
      // The first leaf reached sets the level that the later ones must match.
      if (leafDepth_ < 0) {
        leafDepth_ = depth;
      } else if (leafDepth_ != depth) {
        out_->Add(name + " is a leaf on level " + std::to_string(depth) +
                  ", other leaves lie on level " + std::to_string(leafDepth_));
      }
      if (p->child0Count != 0)
        out_->Add(name + " is a leaf but counts " + std::to_string(p->child0Count) +
                  " entries before its first item");
    }
    int64_t total = 0;
    total += Pointer(*p, 0, depth, name, leaf);
    for (int i = 1; i <= count; ++i) {
      const KestroPageItem& item = p->items[i - 1];
      // An overlong key is reported, and the entry below then takes just the bytes the index
      // allows.
      if (item.keyLength > info_.keyLength) {
        out_->Add(name + " item " + std::to_string(i) + " has a key of " +
                  std::to_string(item.keyLength) + " bytes; the index holds at most " +
                  std::to_string(info_.keyLength));
      }
      Visit(Entry{std::string(reinterpret_cast<const char*>(item.key),
                              std::min<int>(item.keyLength, info_.keyLength)),
                  item.dataRef},
            name + " item " + std::to_string(i));
      // The item itself counts as one. A root with 31 entries under its first pointer and a single
      // item with 31 below it comes to 31 + 1 + 31 = 63.
      total += 1 + Pointer(*p, i, depth, name, leaf);
    }
    return total;
  }

  // Walks pointer j of page p and checks its count; returns the entries below it.
  int64_t Pointer(const KestroPageInfo& p, int j, int depth, const std::string& name, bool leaf) {
    const int32_t child = j == 0 ? p.child0 : p.items[j - 1].child;
    // An item's subtreeCount includes the item itself, while child0Count has no item to include.
    // An item with 31 entries below it stores 32, and a leaf item stores 1, which leaves 0 here.
    const int64_t stored = j == 0 ? p.child0Count : int64_t{p.items[j - 1].subtreeCount} - 1;
    const std::string which =
        j == 0 ? name + " first pointer" : name + " item " + std::to_string(j);
    if (child == 0) {
      if (!leaf) out_->Add(which + " has no child in an inner page");
      if (stored != 0)
        out_->Add(which + " counts " + std::to_string(stored) +
                  " entries below it but has no child");
      return 0;
    }
    // The child is reported and still walked, so its page counts as reached and not as lost.
    if (leaf) out_->Add(which + " has a child in a leaf page");
    const int64_t below = Walk(child, depth + 1, which);
    // When the child could not be counted, the stored count stands in for it, with negatives taken
    // as 0. Otherwise one unreadable page would bring a false count mismatch on each level above
    // it.
    if (below < 0) return std::max<int64_t>(stored, 0);
    if (below != stored) {
      out_->Add(which + " counts " + Grouped(stored) + " entries below it, page " +
                std::to_string(child) + " holds " + Grouped(below));
    }
    return below;
  }

  // Checks one entry against the one before it, across page borders too, because Walk delivers
  // entries in tree order. Equality under CompareEntries is also an error.
  void Visit(Entry entry, const std::string& where) {
    ++entryCount_;
    if (hasPrevious_ && CompareEntries(previous_.key, previous_.ref, entry.key, entry.ref,
                                       info_.allowDuplicates != 0) >= 0) {
      out_->Add(where + " (record " + std::to_string(entry.ref) +
                ") does not sort after the entry before it (record " +
                std::to_string(previous_.ref) + ")" +
                (info_.allowDuplicates ? "" : "; equal keys in a unique index?"));
    }
    // An entry out of order still becomes the next one's reference. For the keys A, Z, B, C only B
    // is reported, since C is compared with B and not with Z. The copy has to be taken before the
    // entry is moved away below.
    previous_ = entry;
    hasPrevious_ = true;
    if (collect_) entries_.push_back(std::move(entry));
  }

  // Looks at pages that lie within the file; slots the header counts beyond its end are left out.
  // It relies on a full walk and a well-formed free chain, or else pages would be called lost that
  // were merely not seen.
  void CheckEveryPageAccounted() {
    std::vector<int32_t> lost;
    for (int32_t page = 1; page <= inFile_; ++page) {
      const bool isFree = page < static_cast<int32_t>(free_.size()) && free_[page];
      if (!reached_[page] && !isFree) lost.push_back(page);
    }
    if (!lost.empty()) {
      out_->Add(Grouped(static_cast<int64_t>(lost.size())) +
                " page slots are neither in the tree nor free: " + NumberList(lost));
    }
  }

  FileBlockHandle fb_;
  int key_;
  KestroSectionInfo info_;
  // Must stay declared before reached_, whose size is computed from it during construction.
  int32_t inFile_;  // pages 1..inFile_ lie within the index file
  // Refers to the isFree list of the FreeChain given to the constructor.
  const std::vector<bool>& free_;
  bool freeKnown_;
  bool collect_;
  Findings* out_ = nullptr;
  std::vector<bool> reached_;
  std::vector<Entry> entries_;
  // The last entry visited; meaningless until hasPrevious_ is true.
  Entry previous_;
  bool hasPrevious_ = false;
  int64_t entryCount_ = 0;
  int32_t pagesReached_ = 0;
  // Level of the first leaf reached, or -1 while none was; height() turns that into 0.
  int leafDepth_ = -1;
  bool readFailed_ = false;
};

void CheckDataHeader(const KestroFileBlockInfo& geometry, const KestroSectionInfo& records,
                     CheckReport& report) {
  Findings out(report, "data file");
  if (records.slotSize < 1) {
    out.Add("the record length is " + std::to_string(records.slotSize));
    // Without a usable record length the size calculation below would mean nothing.
    return;
  }
  if (records.slotCount < 0 || records.freeCount < 0 || records.freeCount > records.slotCount) {
    out.Add("the header counts " + std::to_string(records.slotCount) + " records of which " +
            std::to_string(records.freeCount) + " free");
  }
  // -1 ends the chain, so it may stand as the start exactly when no record is free.
  if ((records.firstFree == -1) != (records.freeCount == 0)) {
    out.Add("the free chain starts at " + std::to_string(records.firstFree) +
            " but the header counts " + std::to_string(records.freeCount) + " free records");
  }
  const int64_t length = FileLength(geometry.dataName);
  // Computed in 64 bits, with a negative count taken as 0. Ten records of 128 bytes need 256 +
  // 1280 = 1536 bytes.
  const int64_t expected = 256 + int64_t{std::max(records.slotCount, 0)} * records.slotSize;
  if (length < expected) {
    out.Add("the file is " + Grouped(length) + " bytes; " + Grouped(records.slotCount) +
            " records of " + std::to_string(records.slotSize) + " bytes need " + Grouped(expected) +
            " (cut short?)");
  } else if (length > expected) {
    out.Add("the file is " + Grouped(length) + " bytes, " + Grouped(length - expected) +
            " more than its " + Grouped(records.slotCount) +
            " records need (a header not written back? rebuild restores it)");
  }
}

void CheckKeyHeader(const KestroSectionInfo& key, Findings& out) {
  if (key.slotCount < 0 || key.freeCount < 0 || key.freeCount > key.slotCount) {
    out.Add("the header counts " + std::to_string(key.slotCount) + " pages of which " +
            std::to_string(key.freeCount) + " free");
  }
  if ((key.firstFree == -1) != (key.freeCount == 0)) {
    out.Add("the free page chain starts at " + std::to_string(key.firstFree) +
            " but the header counts " + std::to_string(key.freeCount) + " free pages");
  }
  // Page 0 stands for "no root", so it is allowed here although page numbers start at 1.
  if (key.root < 0 || key.root > key.slotCount) {
    out.Add("the root is page " + std::to_string(key.root) + ", outside 0.." +
            std::to_string(key.slotCount));
  }
  if (key.keyTotal < 0) out.Add("KeyTotal is " + std::to_string(key.keyTotal));
  // An index without a root must be empty, and an empty one must have no root.
  if ((key.root == 0) != (key.keyTotal == 0)) {
    out.Add("the root is page " + std::to_string(key.root) + " and KeyTotal is " +
            std::to_string(key.keyTotal));
  }
}

void CheckIndexLength(const KestroFileBlockInfo& geometry, CheckReport& report) {
  Findings out(report, "index file");
  const int64_t length = FileLength(geometry.indexName);
  // Rows are numbered from 0, so there is one more than rowCount: a rowCount of 9 with rows of
  // 1000 bytes needs 10,000. The sum is widened first so that neither step overflows 32 bits. A
  // longer file is not reported.
  const int64_t expected = (int64_t{geometry.rowCount} + 1) * geometry.rowSize;
  if (length < expected) {
    out.Add("the file is " + Grouped(length) + " bytes; rows 0.." +
            std::to_string(geometry.rowCount) + " of " + Grouped(geometry.rowSize) +
            " bytes need " + Grouped(expected) + " (cut short?)");
  }
}

// Keys are numbered from 1 but stored from 0. A schema with fewer keys than the files leaves the
// name out.
std::string KeyPlace(int k, const std::optional<Schema>& schema) {
  std::string where = "key " + std::to_string(k);
  if (schema && k <= static_cast<int>(schema->keys.size()))
    where += " (" + schema->keys[k - 1].name + ")";
  return where;
}

// Records against index entries: every live record's keys present, every entry pointing to a
// live record whose fields give its key.
void CheckRecordsAgainstKeys(const Store& store, const Schema& schema,
                             const KestroSectionInfo& records, const std::vector<bool>& freeRecords,
                             std::vector<std::unique_ptr<IndexWalk>>& walks, CheckReport& report) {
  const int keys = static_cast<int>(walks.size());
  // For each key, the position in its walk's entries by record number, or -1 for a record without
  // an entry. The list stays empty for a key whose walk was incomplete, and the record pass skips
  // such keys.
  std::vector<std::vector<int32_t>> entryOf(keys);
  std::vector<std::unique_ptr<Findings>> out;
  const int32_t slots = std::max(records.slotCount, 0);
  auto isFree = [&](int32_t n) {
    return n < static_cast<int32_t>(freeRecords.size()) && freeRecords[n];
  };
  for (int k = 0; k < keys; ++k) {
    // These Findings are separate from those of the tree walk, so each key may list another
    // kShownPerPlace problems here.
    out.push_back(std::make_unique<Findings>(report, KeyPlace(k + 1, schema)));
    if (!walks[k]->complete()) continue;
    entryOf[k].assign(static_cast<size_t>(slots) + 1, -1);
    const std::vector<Entry>& entries = walks[k]->entries();
    for (size_t e = 0; e < entries.size(); ++e) {
      const int32_t ref = entries[e].ref;
      const std::string shown = KeyText(schema, k + 1, entries[e].key);
      // The range is tested first because ref serves as an index in the branches after it.
      if (ref < 1 || ref > slots) {
        out[k]->Add("the entry \"" + shown + "\" points to record " + std::to_string(ref) +
                    ", outside 1.." + std::to_string(slots));
      } else if (isFree(ref)) {
        out[k]->Add("the entry \"" + shown + "\" points to record " + std::to_string(ref) +
                    ", which is free");
      } else if (entryOf[k][ref] >= 0) {
        // The first entry stays recorded, and the record's fields are later compared with that
        // one.
        out[k]->Add("record " + std::to_string(ref) + " has two entries (\"" +
                    KeyText(schema, k + 1, entries[entryOf[k][ref]].key) + "\" and \"" + shown +
                    "\")");
      } else {
        entryOf[k][ref] = static_cast<int32_t>(e);
      }
    }
  }
  Progress progress("checking records", slots);
  // Second pass: each live record's keys are built from its fields and compared with the entry
  // noted for it. Going by record number, it also finds the records that no entry points to.
  ReadRecords(store.fb(), records.slotSize, 1, slots, [&](int32_t n, const uint8_t* bytes) {
    progress.Update(n);
    if (isFree(n)) return true;
    for (int k = 0; k < keys; ++k) {
      if (entryOf[k].empty()) continue;
      const std::string expected = KeyFromRecord(schema, schema.keys[k], bytes);
      const int32_t e = entryOf[k][n];
      if (e < 0) {
        out[k]->Add("record " + std::to_string(n) + " has no entry (its fields give \"" +
                    KeyText(schema, k + 1, expected) + "\")");
      } else if (walks[k]->entries()[e].key != expected.substr(0, 50)) {
        out[k]->Add("the entry of record " + std::to_string(n) + " is \"" +
                    KeyText(schema, k + 1, walks[k]->entries()[e].key) + "\", its fields give \"" +
                    KeyText(schema, k + 1, expected) + "\"");
      }
    }
    return true;
  });
  report.schemaChecked = true;
}

}  // namespace

// Follows first pointers only, so it agrees with the walk's height when all leaves lie on one
// level. An unreadable page ends the count, and the loop stops at 6, which also ends a cycle of
// pointers; a result of 6 means the path is deeper than an index may be.
int IndexHeight(FileBlockHandle fb, int key, int32_t root) {
  int height = 0;
  auto page = std::make_unique<KestroPageInfo>();
  for (int32_t p = root; p != 0 && height <= kMaxDepth; p = page->child0) {
    if (!KestroReadPage(fb, static_cast<int16_t>(key), p, page.get())) break;
    ++height;
  }
  return height;
}

CheckReport CheckFileBlock(const Store& store, const std::optional<Schema>& schema) {
  CheckReport report;
  KestroFileBlockInfo geometry{};
  KestroGetFileBlockInfo(store.fb(), &geometry);
  const KestroSectionInfo records = store.Section(0);
  CheckDataHeader(geometry, records, report);

  const int32_t recordsInFile = RecordsInFile(geometry, records.slotSize);
  // The chain walk and the record comparison use a section capped by what the file holds, while
  // report.records is still taken from the header's own count.
  const KestroSectionInfo recordsHeld = CappedSection(records, recordsInFile);
  FreeChain freeRecords = WalkFreeChain(store.fb(), 0, recordsHeld, "record free chain");
  {
    Findings out(report, "records");
    for (const std::string& p : freeRecords.problems) out.Add(p);
  }
  report.freeRecords = freeRecords.length;
  report.records = std::max(records.slotCount, 0) - freeRecords.length;

  const int keys = store.keyCount();
  if (keys > 0) CheckIndexLength(geometry, report);

  std::vector<std::string> mismatches;
  if (schema) {
    mismatches = SchemaMismatches(*schema, store);
    Findings out(report, "schema");
    for (const std::string& m : mismatches) out.Add(m);
  }
  // Keys built with a schema that does not fit the files would differ from the entries for no
  // fault of the index, so entries are collected only when the schema matches.
  const bool collect = schema && mismatches.empty();

  std::vector<std::unique_ptr<IndexWalk>> walks;
  std::vector<FreeChain> pageChains;
  // Needed for correctness: each IndexWalk refers into an element of this vector, and growing it
  // would move the elements and leave those references dangling.
  pageChains.reserve(keys);
  const int32_t pagesInFile = PagesInFile(geometry);
  for (int k = 1; k <= keys; ++k) {
    const KestroSectionInfo info = store.Section(k);
    Findings out(report, KeyPlace(k, schema));
    CheckKeyHeader(info, out);
    pageChains.push_back(
        WalkFreeChain(store.fb(), k, CappedSection(info, pagesInFile), "free page chain"));
    for (const std::string& p : pageChains.back().problems) out.Add(p);
    // The walk gets the header as it stands, not capped, so it can tell a page outside the
    // header's count from one beyond the end of the file.
    walks.push_back(
        std::make_unique<IndexWalk>(store.fb(), k, info, pagesInFile, pageChains.back(), collect));
    walks.back()->Run(out);
    // Covers the key header and the free page chain as well as the tree, since they share this
    // Findings.
    if (out.count() == 0) {
      // A second opinion from the library's own verifier, when the walk found nothing.
      char message[256] = {};
      if (!KestroVerifyIndex(store.fb(), static_cast<int16_t>(k), message, sizeof message)) {
        out.Add(std::string("the library's index check: ") + message);
      }
    }
    KeySummary summary;
    summary.number = k;
    if (schema && k <= static_cast<int>(schema->keys.size()))
      summary.name = schema->keys[k - 1].name;
    summary.entries = walks.back()->entryCount();
    summary.pages = walks.back()->pagesReached();
    summary.height = walks.back()->height();
    report.keys.push_back(summary);
  }
  if (collect)
    CheckRecordsAgainstKeys(store, *schema, recordsHeld, freeRecords.isFree, walks, report);
  return report;
}

}  // namespace kestro_cli
