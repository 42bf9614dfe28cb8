// The typed core.
#include "table.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "call.h"
#include "errors.h"

namespace kestro_py {

using kestro::RecordNumber;
using kestro::Status;

namespace {

// Rows between two takings of the library lock in a load or a dump.
constexpr int kRowsPerHold = 256;

// The library's own lock, without the GIL (the caller let it go for the whole run).
class Hold {
 public:
  // Takes the lock for as long as the object lives, so a throw in the middle of a batch (a row
  // past the limit, a failed Check) still gives it back. Copying is deleted because a second
  // destructor would unlock once too often.
  Hold() { KestroLock(); }
  ~Hold() { KestroUnlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace

// Splits the library's refusals in two. ErrDuplicateKey and ErrIndexTooDeep concern one row's
// values: Refused raises them as Input, and a load counts the row and goes on. Any other code is
// raised as Library and ends the run.
bool IsFileFailure(int16_t code) { return code != ErrDuplicateKey && code != ErrIndexTooDeep; }

// Leaves free_ empty, so InUse answers false for every number until ReadFreeRecords has run after
// the open.
Table::Table(std::shared_ptr<FileBlockBox> box, schema::Schema s)
    : box_(std::move(box)), schema_(std::move(s)) {}

void Table::ReadFreeRecords() {
  // One flag per record number plus an unused slot 0, all in use until the chain says otherwise:
  // with last record 5 the vector has 6 elements.
  free_.assign(static_cast<size_t>(std::max(block().last_record().value_or(0), 0)) + 1, false);
  KestroSectionInfo info{};
  FileBlockHandle h = block().handle();
  if (h == nullptr || !KestroGetSectionInfo(h, 0, &info)) return;
  // At most freeCount steps, each inside the file: a damaged chain cannot loop or run off.
  int32_t slot = info.firstFree;
  for (int32_t i = 0; i < info.freeCount && slot >= 1 && slot < static_cast<int32_t>(free_.size());
       ++i) {
    free_[static_cast<size_t>(slot)] = true;
    int32_t next = -1;
    if (!KestroReadSlotLink(h, 0, slot, &next)) break;
    slot = next;
  }
}

// Numbers below 1 are ignored. The vector grows with the file: setting n = 6 on 6 elements resizes
// it to 7, and a number skipped on the way counts as in use.
void Table::SetFree(RecordNumber n, bool isFree) {
  if (n < 1) return;
  if (static_cast<size_t>(n) >= free_.size()) free_.resize(static_cast<size_t>(n) + 1, false);
  free_[static_cast<size_t>(n)] = isFree;
}

// A number beyond the vector is not in use, so a caller may ask for any n. The test n >= 1 has to
// come before the casts, as a negative number would turn into a huge index.
bool Table::InUse(RecordNumber n) const {
  return n >= 1 && static_cast<size_t>(n) < free_.size() && !free_[static_cast<size_t>(n)];
}

int32_t Table::size() { return Value(block().used_records(), Where{*box_, ""}); }

std::string Table::KeyOf(size_t k, const uint8_t* record) const {
  return schema::KeyFromRecord(schema_, schema_.keys[k], record);
}

// Both branches throw. The kind matters to the callers: Load and LoadRows take Input as one
// refused row and let Library pass through.
void Table::Refused(const Status& s, const std::string& what, const std::string& after) {
  const std::string text = path() + ": " + what + ": " + Describe(s) + "; " + after;
  if (IsFileFailure(s.code())) throw Raised(Raised::Kind::Library, text, s.code(), path());
  throw Raised(Raised::Kind::Input, text, s.code(), path());
}

// A null `from` makes this a plain insert and a null `to` a plain erase, which is how Add, Remove
// and their undo loops use it. When the insert of a move is refused, the old entry is inserted
// again and the refusal of the new one is returned.
Status Table::ChangeKey(size_t k, RecordNumber n, const std::string* from, const std::string* to) {
  // Keys count from 0 in the schema and indexes from 1 in the library, hence the + 1 wherever an
  // index is fetched.
  kestro::Index index = block().index(static_cast<int>(k) + 1);
  if (from != nullptr) {
    if (Status s = index.erase(*from, n); !s) return s;
  }
  if (to != nullptr) {
    if (Status s = index.insert(*to, n); !s) {
      if (from != nullptr) index.insert(*from, n);
      return s;
    }
  }
  return {};
}

// The record goes in first, because the index entries need its number, then the keys in schema
// order. If the third of three keys is refused, the entries of the first two are erased, then the
// record, and Refused throws.
RecordNumber Table::Add(const uint8_t* record) {
  WillChange(*box_);
  kestro::FileBlock& fb = block();
  // The last record and the head of the free chain are noted before the add, since a failed write
  // does not say which number it took.
  const int32_t lastBefore = fb.last_record().value_or(0);
  KestroSectionInfo before{};
  KestroGetSectionInfo(fb.handle(), 0, &before);
  auto added =
      fb.add(std::string_view(reinterpret_cast<const char*>(record), schema_.recordLength));
  if (!added) {
    // A failed write leaves the number taken: give it back (a failed take changed nothing).
    const int32_t lastAfter = fb.last_record().value_or(0);
    KestroSectionInfo after{};
    KestroGetSectionInfo(fb.handle(), 0, &after);
    // If the last record went from 9 to 10, number 10 was taken. If it stayed at 9 and the free
    // count fell from 3 to 2, the number came from the old head of the chain. If neither moved, 0
    // means there is nothing to give back.
    const RecordNumber taken = lastAfter > lastBefore
                                   ? lastAfter
                                   : (after.freeCount < before.freeCount ? before.firstFree : 0);
    if (taken > 0) fb.erase(taken);
    Refused(added.error(), "add record", "nothing was added");
  }
  const RecordNumber n = *added;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    const std::string key = KeyOf(k, record);
    if (Status s = ChangeKey(k, n, nullptr, &key); !s) {
      // The keys are worked out again from the same record image, so each erase names exactly the
      // entry that was inserted.
      for (size_t j = 0; j < k; ++j) {
        const std::string done = KeyOf(j, record);
        block().index(static_cast<int>(j) + 1).erase(done, n);
      }
      fb.erase(n);
      SetFree(n, true);
      Refused(s,
              "key " + schema_.keys[k].name + " " +
                  schema::KeyText(schema_, static_cast<int>(k) + 1, key),
              "nothing was added");
    }
  }
  // Set last, once every key is in, so the free set never shows a record that was then taken back.
  SetFree(n, false);
  return n;
}

// The keys move first and the record is written last, so a duplicate is refused while the old
// record is still in the file.
void Table::Update(RecordNumber n, const uint8_t* after) {
  WillChange(*box_);
  std::vector<uint8_t> before;
  if (!Get(n, before)) {
    throw Raised(Raised::Kind::Missing, path() + ": no record " + std::to_string(n), 0, path());
  }
  size_t done = 0;
  Status refused;
  std::string what;
  for (; done < schema_.keys.size(); ++done) {
    const std::string was = KeyOf(done, before.data());
    const std::string becomes = KeyOf(done, after);
    // A key whose bytes stay the same is left alone here, and the undo loop below skips it by the
    // same comparison.
    if (was == becomes) continue;
    if (refused = ChangeKey(done, n, &was, &becomes); !refused) {
      what = "key " + schema_.keys[done].name + " " +
             schema::KeyText(schema_, static_cast<int>(done) + 1, becomes);
      break;
    }
  }
  // A Status is true on success, so despite its name `refused` is true here when every key went
  // through, or when none had to change.
  if (refused) {
    refused = block().put(
        n, std::string_view(reinterpret_cast<const char*>(after), schema_.recordLength));
    if (refused) return;
    what = "record " + std::to_string(n);
  }
  // Undoes the keys in reverse. If the key at position 2 was refused, the loop handles 1 and 0, as
  // ChangeKey has dealt with the refused one itself. After a failed put, `done` equals the number
  // of keys and all that changed are moved back.
  while (done-- > 0) {
    const std::string was = KeyOf(done, before.data());
    const std::string becomes = KeyOf(done, after);
    if (was != becomes) ChangeKey(done, n, &becomes, &was);
  }
  Refused(refused, what, "record " + std::to_string(n) + " was left as it was");
}

// Entries go before the record. If an index or the erase of the record refuses, the entries
// already removed are inserted again from the image read at the start, and the free set is not
// touched.
void Table::Remove(RecordNumber n) {
  WillChange(*box_);
  std::vector<uint8_t> record;
  if (!Get(n, record)) {
    throw Raised(Raised::Kind::Missing, path() + ": no record " + std::to_string(n), 0, path());
  }
  size_t done = 0;
  Status refused;
  for (; done < schema_.keys.size(); ++done) {
    const std::string key = KeyOf(done, record.data());
    if (refused = ChangeKey(done, n, &key, nullptr); !refused) break;
  }
  if (refused) {
    refused = block().erase(n);
    if (refused) {
      SetFree(n, true);
      return;
    }
  }
  while (done-- > 0) {
    const std::string key = KeyOf(done, record.data());
    ChangeKey(done, n, nullptr, &key);
  }
  Refused(refused, "delete record " + std::to_string(n), "it was left as it was");
}

// A number not in use gives false without a read and leaves `out` as it was; a failed read of a
// record in use throws.
bool Table::Get(RecordNumber n, std::vector<uint8_t>& out) {
  if (!InUse(n)) return false;
  out.resize(static_cast<size_t>(schema_.recordLength));
  Check(block().get(n, std::as_writable_bytes(std::span(out))), Where{*box_, "get", 0, n});
  return true;
}

// Free records are read along with the others, so callers filter with InUse. They step on by the
// number returned, not by `count`; `out` keeps its full size either way.
int32_t Table::ReadRun(RecordNumber first, int32_t count, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(count) * static_cast<size_t>(schema_.recordLength));
  return Value(block().read_block(first, count, std::as_writable_bytes(std::span(out))),
               Where{*box_, "read", 0, first});
}

// A count that cannot be read is taken as 1, so the answer is no and the load goes row by row.
// Takes the lock itself, as Load is called without it.
bool Table::HoldsNothing() {
  Hold hold;
  if (block().used_records().value_or(1) != 0) return false;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    if (block().index(static_cast<int>(k) + 1).size().value_or(1) != 0) return false;
  }
  return true;
}

// Row errors turn up while reading, duplicate keys only after the last row, so both are merged by
// line before the error limit is applied. The checkpoint option is not used on this path.
LoadSummary Table::LoadSorted(schema::InputReader& reader, const std::string& source,
                              const LoadOptions& options) {
  constexpr int64_t kSortBytes = int64_t{256} << 20;  // the sort's memory, all keys together
  LoadSummary summary;
  std::vector<kestro::IndexBuild> builds;
  {
    Hold hold;
    WillChange(*box_);
    kestro::BuildOptions build;
    // The 256 MiB are shared out: four keys get 64 MiB each. Load comes here only for a schema
    // with at least one key, so the divisor is not 0.
    build.memory_bytes = kSortBytes / static_cast<int64_t>(schema_.keys.size());
    for (size_t k = 0; k < schema_.keys.size(); ++k) {
      const int key = static_cast<int>(k) + 1;
      builds.push_back(Value(kestro::IndexBuild::begin(block().index(key), build),
                             Where{*box_, "start the build of the index", key}));
    }
  }
  std::vector<RefusedRow> refused;
  std::vector<int64_t> lineOf;  // by record number
  std::optional<Raised> failure;
  schema::InputRow row;
  bool more = true;
  while (more && !failure) {
    Hold hold;
    // The count is tested before the reader is asked, so a full batch does not fetch a row and
    // then drop it.
    for (int i = 0; i < kRowsPerHold && (more = reader.Next(row)); ++i) {
      if (!row.error.empty()) {
        refused.push_back({row.line, row.error, 0});
        // Row errors alone past the limit end the reading; key refusals show at the end.
        if (options.maxErrors >= 0 && static_cast<int64_t>(refused.size()) > options.maxErrors) {
          more = false;
          break;
        }
        continue;
      }
      auto added = block().add(
          std::string_view(reinterpret_cast<const char*>(row.record.data()), schema_.recordLength));
      if (!added) {
        // A failed add is kept, not thrown: the records already added have no index entries yet.
        // The loop ends, the indexes are built for what was loaded, and the failure is thrown
        // after that.
        failure = Raised(Raised::Kind::Library,
                         path() + ": " + source + ":" + std::to_string(row.line) +
                             ": add record: " + Describe(added.error()),
                         added.error().code(), path());
        break;
      }
      const RecordNumber n = *added;
      SetFree(n, false);
      if (static_cast<size_t>(n) >= lineOf.size()) lineOf.resize(static_cast<size_t>(n) + 1, 0);
      lineOf[static_cast<size_t>(n)] = row.line;
      for (size_t k = 0; k < schema_.keys.size(); ++k) {
        Check(builds[k].add(KeyOf(k, row.record.data()), n),
              Where{*box_, "sort the entries of the index", static_cast<int>(k) + 1});
      }
      ++summary.loaded;
    }
    for (std::string& name : reader.TakeIgnoredNames()) summary.ignored.push_back(std::move(name));
  }
  // One hold from here to the end, unlike the batches above: other threads wait until the records
  // and the indexes agree again.
  Hold hold;
  // The records insertion in row order would refuse: in record (and so row) order, a record is
  // refused when a key of it is held in a unique index by an earlier record that was kept.
  std::map<RecordNumber, std::vector<std::pair<size_t, int32_t>>> groups;  // (key, group)
  std::map<std::pair<size_t, int32_t>, std::string> values;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    // An index that allows duplicates refuses no row for its key.
    if (schema_.keys[k].duplicates) continue;
    Check(builds[k].duplicates([&](int32_t group, std::string_view value, int32_t record) {
      groups[record].push_back({k, group});
      values[{k, group}] = std::string(value);
    }),
          Where{*box_, "sort the entries of the index", static_cast<int>(k) + 1});
  }
  // The groups already held by a kept record. Say records 1 and 2 share an id, and 2 and 3 share a
  // name, both unique: 1 is kept, 2 is refused and so holds nothing, and 3 finds its name free and
  // is kept.
  std::set<std::pair<size_t, int32_t>> held;
  for (auto& [record, memberOf] : groups) {
    const std::pair<size_t, int32_t>* first = nullptr;
    for (const auto& m : memberOf) {
      // Of several clashes the key that comes first in the schema is reported, as Add would stop
      // there.
      if (held.count(m) > 0 && (first == nullptr || m.first < first->first)) first = &m;
    }
    if (first == nullptr) {
      held.insert(memberOf.begin(), memberOf.end());
      continue;
    }
    const size_t k = first->first;
    refused.push_back({lineOf[static_cast<size_t>(record)],
                       "key " + schema_.keys[k].name + " " +
                           schema::KeyText(schema_, static_cast<int>(k) + 1, values[*first]) +
                           ": " + Describe(kestro::Status::failure(ErrDuplicateKey)),
                       record});
  }
  std::stable_sort(refused.begin(), refused.end(),
                   [](const RefusedRow& a, const RefusedRow& b) { return a.line < b.line; });
  // Past the limit, the load stops at the refused row that passed it: that row and every row
  // after it are taken back too, as a load row by row would never have added them.
  int64_t stopLine = -1;
  if (options.maxErrors >= 0 && static_cast<int64_t>(refused.size()) > options.maxErrors) {
    stopLine = refused[static_cast<size_t>(options.maxErrors)].line;
    refused.resize(static_cast<size_t>(options.maxErrors) + 1);
  }
  std::vector<RecordNumber> leftOut;
  for (const RefusedRow& r : refused) {
    if (r.record != 0) leftOut.push_back(r.record);
  }
  for (size_t n = 1; stopLine >= 0 && n < lineOf.size(); ++n) {
    if (lineOf[n] >= stopLine && InUse(static_cast<RecordNumber>(n))) {
      leftOut.push_back(static_cast<RecordNumber>(n));
    }
  }
  // A refused record at or after the stop line is in the list twice, but must be erased and
  // counted once. FinishBuilds also needs the list sorted for its binary search.
  std::sort(leftOut.begin(), leftOut.end());
  leftOut.erase(std::unique(leftOut.begin(), leftOut.end()), leftOut.end());
  for (RecordNumber n : leftOut) {
    Check(block().erase(n), Where{*box_, "take back", 0, n});
    SetFree(n, true);
  }
  FinishBuilds(builds, leftOut);
  summary.loaded -= static_cast<int64_t>(leftOut.size());
  summary.refused = static_cast<int64_t>(refused.size());
  for (const RefusedRow& r : refused)
    summary.problems.push_back(source + ":" + std::to_string(r.line) + ": " + r.why);
  summary.shortRows = reader.shortRows();
  if (failure) throw *failure;
  if (stopLine >= 0) {
    throw Raised(Raised::Kind::Input,
                 path() + ": " + summary.problems.back() + " (" + std::to_string(summary.loaded) +
                     " records loaded before it)",
                 0, path());
  }
  return summary;
}

// Once one index fails, those already written would not match it, so the whole file block is made
// anew. Nothing older is lost, as LoadSorted starts only when the file block holds nothing.
void Table::FinishBuilds(std::vector<kestro::IndexBuild>& builds,
                         const std::vector<RecordNumber>& leftOut) {
  for (size_t k = 0; k < builds.size(); ++k) {
    const Where where{*box_, "build the index", static_cast<int>(k) + 1};
    // With no record left out, the build finishes without a filter and saves a search for each
    // entry.
    kestro::Status s = leftOut.empty()
                           ? builds[k].finish()
                           : builds[k].finish([&](std::string_view, int32_t record) {
                               return !std::binary_search(leftOut.begin(), leftOut.end(), record);
                             });
    if (s) s = builds[k].discard();
    if (s) continue;
    // The file block is made empty again, as it was before the load.
    builds.clear();
    block().close();
    block().create(kestro::IfExists::Replace);
    block().open();
    // The free set still describes the loaded records and has to be read again.
    ReadFreeRecords();
    throw Raised(Raised::Kind::Library,
                 where.Text() + ": " + Describe(s) + "; " + path() +
                     " was left empty, as it was before the load",
                 s.code(), path());
  }
}

// Outside the sorted path each row goes through Add with its key checks. Records added before a
// throw stay in the file; the limit's message says how many.
LoadSummary Table::Load(std::istream& in, const std::string& source, const LoadOptions& options) {
  schema::InputReader reader(in, options.format, schema_, source, options.input);
  if (!schema_.keys.empty() && HoldsNothing()) return LoadSorted(reader, source, options);
  LoadSummary summary;
  schema::InputRow row;
  int64_t sinceCheckpoint = 0;
  bool more = true;
  while (more) {
    Hold hold;
    for (int i = 0; i < kRowsPerHold && (more = reader.Next(row)); ++i) {
      std::string error = row.error;
      if (error.empty()) {
        try {
          Add(row.record.data());
          ++summary.loaded;
          // Only records that went in are counted: with 50000, a flush follows the 50000th, the
          // 100000th and so on.
          if (options.checkpoint > 0 && ++sinceCheckpoint >= options.checkpoint) {
            Check(block().flush(), Where{*box_, "checkpoint"});
            sinceCheckpoint = 0;
          }
          continue;
        } catch (const Raised& e) {
          if (e.kind() != Raised::Kind::Input) throw;
          error = e.what();
          // Messages from Add begin with the path, while a problem line begins with the source and
          // line, so the path is cut off here. The error raised at the limit puts it in front
          // again.
          const std::string prefix = path() + ": ";
          if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
        }
      }
      ++summary.refused;
      summary.problems.push_back(source + ":" + std::to_string(row.line) + ": " + error);
      // With 0 the first refused row raises; a negative limit lets any number pass.
      if (options.maxErrors >= 0 && summary.refused > options.maxErrors) {
        throw Raised(Raised::Kind::Input,
                     path() + ": " + summary.problems.back() + " (" +
                         std::to_string(summary.loaded) + " records loaded before it)",
                     0, path());
      }
    }
    for (std::string& name : reader.TakeIgnoredNames()) summary.ignored.push_back(std::move(name));
  }
  summary.shortRows = reader.shortRows();
  return summary;
}

// In number order the lock covers the reading and the printing is done outside it; in key order
// each batch is read and printed under one hold.
int64_t Table::Dump(std::ostream& out, schema::OutputFormat format, int key) {
  const std::optional<schema::Schema> withSchema = schema_;
  schema::RecordPrinter printer(out, format, withSchema, 0, false);
  printer.SetLoadable(true);
  printer.Header();
  int64_t written = 0;
  const int32_t length = schema_.recordLength;
  if (key < 0) {
    // A run stays within 65535 bytes: 655 records of 100 bytes, and at least one record however
    // long it is.
    const int32_t perRun = std::max<int32_t>(1, 65535 / length);
    std::vector<uint8_t> run;
    int32_t last = 0;
    {
      Hold hold;
      // Taken once, so records added beyond it during the dump are not written.
      last = Value(block().last_record(), Where{*box_, "dump"});
    }
    std::vector<bool> inUse;
    for (RecordNumber n = 1; n <= last;) {
      int32_t got = 0;
      {
        Hold hold;  // the free set changes under the lock only
        got = ReadRun(n, std::min(perRun, last - n + 1), run);
        inUse.assign(static_cast<size_t>(got), false);
        for (int32_t i = 0; i < got; ++i) inUse[static_cast<size_t>(i)] = InUse(n + i);
      }
      for (int32_t i = 0; i < got; ++i) {
        if (!inUse[static_cast<size_t>(i)]) continue;
        printer.Print(n + i, run.data() + static_cast<size_t>(i) * length, length, false);
        ++written;
      }
      // A read that gives nothing would leave n where it is and the loop would never end.
      if (got == 0) break;
      n += got;
    }
    return written;
  }
  kestro::Index index = block().index(key + 1);
  std::vector<uint8_t> record(static_cast<size_t>(length));
  kestro::Index::iterator it;
  kestro::Index::iterator end;
  {
    Hold hold;
    it = index.begin();
    end = index.end();
  }
  while (it != end) {
    Hold hold;  // an iterator keeps its place between holds
    for (int i = 0; i < kRowsPerHold && it != end; ++i, ++it) {
      const RecordNumber n = (*it).record();
      Check(block().get(n, std::as_writable_bytes(std::span(record))), Where{*box_, "dump", 0, n});
      printer.Print(n, record.data(), length, false);
      ++written;
    }
  }
  // Asked after the loop, so a walk cut short by a failure is not taken for a complete dump.
  Check(it.status(), Where{*box_, "dump", key + 1});
  return written;
}

// Gives KeyHistogram two lookups in place of the keys themselves: the key at a rank and the number
// of entries before a key. Both capture locals by reference and must not outlive this call.
std::vector<Bucket> Table::Histogram(size_t k, int buckets) {
  const int keyNumber = static_cast<int>(k) + 1;
  kestro::Index index = block().index(keyNumber);
  const Where where{*box_, "histogram", keyNumber};
  schema::RankedKeys keys;
  keys.total = Value(index.size(), where);
  keys.keyLength = static_cast<size_t>(schema_.keys[k].length);
  keys.keyAt = [&](int64_t rank) {
    return std::string(Value(index.at_rank(static_cast<int32_t>(rank)), where).key());
  };
  keys.entriesBefore = [&](const std::string& key) {
    // Ranks count from 1, so the entry of rank 1 has 0 entries before it.
    return int64_t{Value(index.rank_of(key), where)} - 1;
  };
  // The first part of a compound key alone decides whether the key is treated as text.
  const schema::FieldType type = schema_.fields[schema_.keys[k].parts[0]].type;
  const bool textKey = type == schema::FieldType::Text || type == schema::FieldType::Bytes;
  return schema::KeyHistogram(keys, buckets, textKey);
}

}  // namespace kestro_py
