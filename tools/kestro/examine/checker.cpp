// The file block check.
#include "examine/checker.h"

#include <functional>
#include <memory>

#include "access/clean_close.h"
#include "access/schema_files.h"
#include "base/files.h"
#include "base/progress.h"
#include "examine/index_walk.h"

namespace kestro_cli {

namespace {

constexpr int kShownPerPlace = 20;  // further problems of one place are counted, not listed

// Problems of one place; beyond kShownPerPlace only counted.
class Findings {
 public:
  // Keeps a reference to the report, so the report must outlive this object.
  Findings(CheckReport& report, std::string where) : report_(report), where_(std::move(where)) {}
  // The closing line is written when the object goes out of scope, so the list is complete only
  // after that. It goes into the list directly and not through Add, because Add has already
  // counted the hidden problems: 25 problems raise problemCount by 25 and leave 20 messages and
  // "and 5 more problems like these".
  ~Findings() {
    if (hidden_ > 0) {
      report_.problems.push_back({where_, "and " + Grouped(hidden_) + " more problems like these"});
    }
  }
  // A copy would write the closing line a second time.
  Findings(const Findings&) = delete;
  Findings& operator=(const Findings&) = delete;

  void Add(const std::string& message) {
    ++report_.problemCount;
    ++count_;
    if (count_ <= kShownPerPlace) {
      report_.problems.push_back({where_, message});
    } else {
      ++hidden_;
    }
  }
  int64_t count() const { return count_; }

 private:
  CheckReport& report_;
  std::string where_;
  int64_t count_ = 0;
  int64_t hidden_ = 0;
};

// Takes the counts as the header states them, not capped to the file, since the point is to
// compare the two.
void CheckDataHeader(const KestroFileBlockInfo& geometry, const KestroSectionInfo& records,
                     CheckReport& report) {
  Findings out(report, "data file");
  if (records.slotSize < 1) {
    out.Add("the record length is " + std::to_string(records.slotSize));
    // The expected length below is computed from the record length, so nothing useful can follow
    // from one below 1.
    return;
  }
  if (records.slotCount < 0 || records.freeCount < 0 || records.freeCount > records.slotCount) {
    out.Add("the header counts " + std::to_string(records.slotCount) +
            (records.slotCount == 1 ? " record" : " records") + " of which " +
            std::to_string(records.freeCount) + " free");
  }
  // -1 marks an empty chain. The start and the count must agree on that: a start without free
  // records is as wrong as free records without a start.
  if ((records.firstFree == -1) != (records.freeCount == 0)) {
    out.Add("the free chain starts at " + std::to_string(records.firstFree) +
            " but the header counts " + std::to_string(records.freeCount) +
            (records.freeCount == 1 ? " free record" : " free records"));
  }
  const int64_t length = FileLength(geometry.dataName);
  // Widened to 64 bits before multiplying, as count times length can pass the 32-bit range. A
  // negative count was reported above and is taken as 0 here, so that it does not make the
  // expected length shorter than the header.
  const int64_t expected =
      KestroDataHeaderBytes + int64_t{std::max(records.slotCount, 0)} * records.slotSize;
  if (length < expected) {
    out.Add("the file is " + Grouped(length) + " bytes; " + Counted(records.slotCount, "record") +
            " of " + std::to_string(records.slotSize) +
            (records.slotCount == 1 ? " bytes needs " : " bytes need ") + Grouped(expected) +
            " (cut short?)");
  } else if (length > expected) {
    out.Add("the file is " + Grouped(length) + " bytes, " + Grouped(length - expected) +
            " more than its " + Counted(records.slotCount, "record") +
            (records.slotCount == 1 ? " needs:" : " need:") +
            " the files were not closed cleanly (a writer stopped before its "
            "close) or the header was changed");
  }
}

// Writes into the findings of its caller, so header problems share the limit of 20 with the other
// problems of the same key.
void CheckKeyHeader(const KestroSectionInfo& key, Findings& out) {
  if (key.slotCount < 0 || key.freeCount < 0 || key.freeCount > key.slotCount) {
    out.Add("the header counts " + std::to_string(key.slotCount) + " pages of which " +
            std::to_string(key.freeCount) + " free");
  }
  if ((key.firstFree == -1) != (key.freeCount == 0)) {
    out.Add("the free page chain starts at " + std::to_string(key.firstFree) +
            " but the header counts " + std::to_string(key.freeCount) + " free pages");
  }
  // Pages count from 1 to slotCount, and root 0 stands for an index without pages in its tree;
  // that is why 0 is within the range.
  if (key.root < 0 || key.root > key.slotCount) {
    out.Add("the root is page " + std::to_string(key.root) + ", outside 0.." +
            std::to_string(key.slotCount));
  }
  if (key.keyTotal < 0) out.Add("KeyTotal is " + std::to_string(key.keyTotal));
  // An empty tree and a total of zero go together; one without the other means the header
  // contradicts itself.
  if ((key.root == 0) != (key.keyTotal == 0)) {
    out.Add("the root is page " + std::to_string(key.root) + " and KeyTotal is " +
            std::to_string(key.keyTotal));
  }
}

void CheckIndexLength(const KestroFileBlockInfo& geometry, CheckReport& report) {
  Findings out(report, "index file");
  const int64_t length = FileLength(geometry.indexName);
  // Row 0 comes before the counted rows, hence the plus one: rowCount 3 with rows of 4096 bytes
  // needs 4 x 4096 = 16384 bytes.
  const int64_t expected = (int64_t{geometry.rowCount} + 1) * geometry.rowSize;
  if (length < expected) {
    out.Add("the file is " + Grouped(length) + " bytes; rows 0.." +
            std::to_string(geometry.rowCount) + " of " + Grouped(geometry.rowSize) +
            " bytes need " + Grouped(expected) + " (cut short?)");
  } else if (length > expected) {
    out.Add("the file is " + Grouped(length) + " bytes, rows beyond row " +
            std::to_string(geometry.rowCount) +
            " that no header counts: the files were not closed cleanly, or an index was emptied");
  }
}

std::string KeyPlace(int k, const std::optional<Schema>& schema) {
  std::string where = "key " + std::to_string(k);
  // The schema may describe fewer keys than the files have. The bound keeps the lookup inside its
  // list, and such a key is shown by its number alone.
  if (schema && k <= static_cast<int>(schema->keys.size()))
    where += " (" + schema->keys[k - 1].name + ")";
  return where;
}

// The entry of each record in one complete index: entryOf[n] is the place of record n's entry
// among the walked entries, -1 for none. An entry that points outside the records or to a free
// one, and a second entry of a record, are problems.
std::vector<int32_t> EntriesByRecord(const IndexWalk& walk, int key, const Schema& schema,
                                     int32_t slots, const std::function<bool(int32_t)>& isFree,
                                     Findings& out) {
  // One place more than there are records, so that record numbers, which start at 1, index it
  // directly; place 0 stays unused. The result is therefore never empty, even without records, and
  // the caller can use an empty vector to mean "not compared".
  std::vector<int32_t> entryOf(static_cast<size_t>(slots) + 1, -1);
  const std::vector<WalkedEntry>& entries = walk.entries();
  for (size_t e = 0; e < entries.size(); ++e) {
    const int32_t ref = entries[e].ref;
    const std::string shown = KeyText(schema, key, entries[e].key);
    // The range test must come first: the tests after it rely on a valid record number, and the
    // last one uses it as an index. With 50 records, a reference to 0 or 51 ends here.
    if (ref < 1 || ref > slots) {
      out.Add("the entry \"" + shown + "\" points to record " + std::to_string(ref) +
              ", outside 1.." + std::to_string(slots));
    } else if (isFree(ref)) {
      out.Add("the entry \"" + shown + "\" points to record " + std::to_string(ref) +
              ", which is free");
    } else if (entryOf[ref] >= 0) {
      // The first entry found keeps the record, and each later one is reported against it.
      out.Add("record " + std::to_string(ref) + " has two entries (\"" +
              KeyText(schema, key, entries[entryOf[ref]].key) + "\" and \"" + shown + "\")");
    } else {
      entryOf[ref] = static_cast<int32_t>(e);
    }
  }
  return entryOf;
}

// One live record against its entry in one index: there is one, and it is the key its fields
// give.
void CheckRecordEntry(int32_t n, const uint8_t* bytes, int key, const Schema& schema,
                      const IndexWalk& walk, const std::vector<int32_t>& entryOf, Findings& out) {
  // The key computed from the fields can be longer than an index stores, so the comparison uses
  // only its first KestroMaxKeyLength bytes. The message shows it in full.
  const std::string expected = KeyFromRecord(schema, schema.keys[key - 1], bytes);
  const int32_t e = entryOf[n];
  // The walk was complete, so -1 does mean that the index lacks the record.
  if (e < 0) {
    out.Add("record " + std::to_string(n) + " has no entry (its fields give \"" +
            KeyText(schema, key, expected) + "\")");
  } else if (walk.entries()[e].key != expected.substr(0, KestroMaxKeyLength)) {
    out.Add("the entry of record " + std::to_string(n) + " is \"" +
            KeyText(schema, key, walk.entries()[e].key) + "\", its fields give \"" +
            KeyText(schema, key, expected) + "\"");
  }
}

// Records against index entries: every live record's keys present, every entry pointing to a
// live record whose fields give its key. An index whose walk was cut short is not compared.
void CheckRecordsAgainstKeys(Block& block, const Schema& schema, const KestroSectionInfo& records,
                             const std::vector<bool>& freeRecords,
                             std::vector<std::unique_ptr<IndexWalk>>& walks, CheckReport& report) {
  // `records` must be capped to what the file holds, because its slotCount sets how far the data
  // file is read. walks[k] belongs to key k + 1.
  const int keys = static_cast<int>(walks.size());
  const int32_t slots = std::max(records.slotCount, 0);
  const std::function<bool(int32_t)> isFree = [&](int32_t n) {
    // The list of free records may be shorter than the records; a number beyond its end counts as
    // live.
    return n < static_cast<int32_t>(freeRecords.size()) && freeRecords[n];
  };
  std::vector<std::vector<int32_t>> entryOf(keys);
  std::vector<std::unique_ptr<Findings>> out;
  for (int k = 0; k < keys; ++k) {
    // Findings can be neither copied nor moved, so a vector cannot hold them directly. They all
    // live until the function returns, which lets problems from the entries and from the records
    // of one key share one limit and one closing line.
    out.push_back(std::make_unique<Findings>(report, KeyPlace(k + 1, schema)));
    // An incomplete walk leaves entryOf[k] empty, and the loop over the records then skips that
    // index. Otherwise every record behind the unread part would be reported as having no entry.
    if (walks[k]->complete())
      entryOf[k] = EntriesByRecord(*walks[k], k + 1, schema, slots, isFree, *out[k]);
  }
  Progress progress("checking records", slots);
  // The data file is read once, and each live record is compared with all the indexes on the way,
  // rather than once per index.
  ReadRecords(block.fb(), records.slotSize, 1, slots, [&](int32_t n, const uint8_t* bytes) {
    progress.Update(n);
    if (isFree(n)) return true;
    for (int k = 0; k < keys; ++k) {
      if (!entryOf[k].empty())
        CheckRecordEntry(n, bytes, k + 1, schema, *walks[k], entryOf[k], *out[k]);
    }
    return true;
  });
  report.schemaChecked = true;
}

// The record free chain, walked within the records the data file holds.
FreeChain CheckRecordChain(Block& block, const KestroSectionInfo& recordsHeld,
                           CheckReport& report) {
  // Section 0 is the data file; the keys start at section 1.
  FreeChain freeRecords = WalkFreeChain(block.fb(), 0, recordsHeld, "record free chain");
  Findings out(report, "records");
  for (const std::string& p : freeRecords.problems) out.Add(p);
  return freeRecords;
}

// Whether the records can be checked against the entries: a schema that fits the files.
bool SchemaFits(Block& block, const std::optional<Schema>& schema, CheckReport& report) {
  // No schema is not a problem, only a smaller check. A schema that does not fit adds its
  // mismatches to the report, so it makes the check fail, and the records are not compared either,
  // since keys computed with it would mean nothing.
  if (!schema) return false;
  const std::vector<std::string> mismatches = SchemaMismatches(*schema, block);
  Findings out(report, "schema");
  for (const std::string& m : mismatches) out.Add(m);
  return mismatches.empty();
}

KeySummary SummaryOf(int k, const std::optional<Schema>& schema, const IndexWalk& walk) {
  KeySummary summary;
  summary.number = k;
  if (schema && k <= static_cast<int>(schema->keys.size())) summary.name = schema->keys[k - 1].name;
  summary.entries = walk.entryCount();
  summary.pages = walk.pagesReached();
  summary.height = walk.height();
  return summary;
}

// One key's header, free page chain and index; the walk holds its entries when collect is set.
std::unique_ptr<IndexWalk> CheckKey(Block& block, int k, const std::optional<Schema>& schema,
                                    int32_t pagesInFile, bool collect, CheckReport& report) {
  const KestroSectionInfo info = block.Section(k);
  // One object for all the steps on this key, so header, free chain, library check and walk add to
  // one list in that order.
  Findings out(report, KeyPlace(k, schema));
  CheckKeyHeader(info, out);
  // The chain is followed only through pages that the file really holds, while the header check
  // above saw the uncapped numbers.
  const FreeChain freePages =
      WalkFreeChain(block.fb(), k, CappedSection(info, pagesInFile), "free page chain");
  for (const std::string& p : freePages.problems) out.Add(p);
  // Order, occupancy, depth, counts and KeyTotal are the library's to check; the walk adds
  // what only the files show, and collects the entries for the records.
  const std::string unsound =
      block.Check(block.index(k).verify(), "cannot verify key " + std::to_string(k));
  // The library's answer is text, and empty text means that it found nothing wrong.
  if (!unsound.empty()) out.Add(unsound);
  auto walk = std::make_unique<IndexWalk>(block.fb(), k, info, pagesInFile, freePages, collect);
  // The callback refers to `out`, which ends with this function, so the walk has to run here and
  // not later in the caller.
  walk->Run([&out](const std::string& problem) { out.Add(problem); });
  // Comes after Run, because the entries, pages and height are what the walk has found, not what
  // the header claims.
  report.keys.push_back(SummaryOf(k, schema, *walk));
  return walk;
}

}  // namespace

// The steps depend on each other: the free chain is needed to tell live records from free ones,
// and the walks must have collected their entries before the records are compared. Problems are
// gathered along the way, and a damaged header does not end the check.
CheckReport CheckFileBlock(Block& block, const std::optional<Schema>& schema) {
  CheckReport report;
  const KestroFileBlockInfo geometry = block.Geometry();
  const KestroSectionInfo records = block.Section(0);
  CheckDataHeader(geometry, records, report);
  report.closedCleanly = !LeftOpen(block.fb());

  const int32_t recordsInFile = RecordsInFile(geometry, records.slotSize);
  // From here on the work stays within the file: when the header counts 100 records and the file
  // holds 90, the chain and the records are read up to 90, and CheckDataHeader has already
  // reported the difference.
  const KestroSectionInfo recordsHeld = CappedSection(records, recordsInFile);
  const FreeChain freeRecords = CheckRecordChain(block, recordsHeld, report);
  report.freeRecords = freeRecords.length;
  // Uses the length of the chain as walked, not the header's free count: 100 slots with a chain of
  // 8 give 92 records.
  report.records = std::max(records.slotCount, 0) - freeRecords.length;

  const int keys = block.keyCount();
  if (keys > 0) CheckIndexLength(geometry, report);
  // Settled before the walks, since each walk must know whether to keep its entries. Without a
  // fitting schema they would take memory for nothing.
  const bool collect = SchemaFits(block, schema, report);

  std::vector<std::unique_ptr<IndexWalk>> walks;
  const int32_t pagesInFile = PagesInFile(geometry);
  // Keys are numbered from 1 but stored from 0, so walks[k - 1] holds key k. All walks are kept,
  // because the comparison needs every index at once.
  for (int k = 1; k <= keys; ++k)
    walks.push_back(CheckKey(block, k, schema, pagesInFile, collect, report));
  // `collect` is true only when there is a schema, which makes it valid to dereference it here.
  if (collect)
    CheckRecordsAgainstKeys(block, *schema, recordsHeld, freeRecords.isFree, walks, report);
  return report;
}

}  // namespace kestro_cli
