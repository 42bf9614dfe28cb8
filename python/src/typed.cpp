// Bindings of the typed level: kestro._kestro.Table (a file block through its schema) and
// TypedIndex (one of its keys by name). The Python package wraps them (kestro.open, kestro.create).
#include "typed.h"

#include <pybind11/stl.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "call.h"
#include "codec.h"
#include "entries.h"
#include "errors.h"
#include "iterator.h"
#include "raw.h"
#include "switches.h"
#include "table.h"

namespace kestro_py {

namespace py = pybind11;
namespace schema = kestro::schema;
using kestro::RecordNumber;

namespace {

constexpr uint8_t kReadWriteMode = 18;   // read and write, others denied both
constexpr uint8_t kReadOnlyMode = 0x20;  // read only, others denied writing

// A file block through its schema, as Python holds it.
struct TableBox {
  std::shared_ptr<Table> table;
  std::unique_ptr<Codec> codec;
  // The same flag is set in the FileBlockBox by MakeBox, and the two must agree. CloseTable and
  // the loads read this one.
  bool readOnly = false;
  std::string mode;

  std::string path() const { return table->path(); }
};
using TablePtr = std::shared_ptr<TableBox>;

// Shares ownership of the table, so an index object or an iterator made from it stays usable after
// Python has dropped its own reference to the Table. The reference that def() returns lives as
// long as that owner.
struct TypedIndexBox {
  TablePtr owner;
  size_t key = 0;  // 0-based in the schema
  int number() const { return static_cast<int>(key) + 1; }
  const schema::KeyDef& def() const { return owner->codec->schema().keys[key]; }
  Where at(const char* what) const { return Where{owner->table->box(), what, number()}; }
};

[[noreturn]] void ThrowSchema(const std::string& message, const std::string& path) {
  throw Raised(Raised::Kind::Schema, message, 0, path);
}

// Turns the schema parser's exception into Raised. `source` is the name the message carries: the
// schema file, or whatever the caller gave with the text.
schema::Schema ParseSchema(const std::string& text, const std::string& source) {
  try {
    return schema::ParseSchemaText(text, source);
  } catch (const schema::SchemaError& e) {
    ThrowSchema(e.what(), source);
  }
}

// How a file block is opened through its schema: the library-wide sizes (-1 or 0: as they are)
// and the file block's switches.
struct OpenSettings {
  int64_t poolBytes = 0;
  // Unlike poolBytes, 0 is a real size here: SizeCaches applies any value from 0 up, and -1 alone
  // leaves the cache as it is.
  int64_t recordCacheBytes = -1;
  bool journal = true;
  bool writeBehind = false;
};

// A size the library refuses for memory or range is raised; one refused because another file
// block is open leaves the sizes in use, as they are shared.
void CheckSize(const kestro::Status& status, const std::string& what, const std::string& path) {
  // ErrPoolInUse returns quietly, so an open made while another file block is open goes on with
  // the present sizes.
  if (status || status.code() == ErrPoolInUse) return;
  ThrowStatus(status, path + ": " + what, path);
}

// The record cache first: when the pool is then refused, the cache goes back to its size.
void SizeCaches(const OpenSettings& o, const std::string& path) {
  const int64_t cacheBefore = kestro::record_cache_size();
  if (o.recordCacheBytes >= 0) {
    CheckSize(kestro::set_record_cache_size(o.recordCacheBytes),
              "record_cache=" + std::to_string(o.recordCacheBytes), path);
  }
  if (o.poolBytes <= 0) return;
  // A size too small for ten buffers of any page gives the ring of ten.
  const kestro::Status pool = o.poolBytes < int64_t{10} * kestro::page_buffer_bytes()
                                  ? kestro::set_page_pool_size(10)
                                  : kestro::set_page_pool_bytes(o.poolBytes);
  // With ErrPoolInUse the open goes on, so the record cache keeps its new size; it goes back only
  // when CheckSize is about to throw.
  if (!pool && pool.code() != ErrPoolInUse) kestro::set_record_cache_size(cacheBefore);
  CheckSize(pool, "cache=" + std::to_string(o.poolBytes), path);
}

// Declares NAME in directory with the schema's record length and keys.
std::shared_ptr<FileBlockBox> Declare(const std::string& directory, const std::string& name,
                                      const schema::Schema& s, const OpenSettings& o) {
  // Makes no files: the caller creates or opens the block that comes back. The box takes the task
  // along with the block, so the two are kept together.
  auto task = std::make_shared<TaskBox>(directory);
  auto block = task->task().file_block(name, s.recordLength, s.Declarations());
  const std::string path = (directory == "." ? name : directory + "/" + name);
  if (!block) ThrowStatus(block.error(), path + ": cannot declare the file block", path);
  // Set before the caller opens the block, because a change of the journal takes effect at the
  // next open.
  block->set_journal(o.journal);
  block->set_write_behind(o.writeBehind);
  return std::make_shared<FileBlockBox>(task, std::move(*block), name);
}

// Called after the open, when the record length and the key declarations can be compared with the
// schema. Of several mismatches the first is reported.
void CheckFits(Table& table) {
  kestro::FileBlock& fb = table.block();
  std::vector<kestro::KeySpec> keys;
  const int count = fb.key_count().value_or(0);
  for (int k = 1; k <= count; ++k)
    keys.push_back(fb.index(k).declaration().value_or(kestro::KeySpec{}));
  const auto problems =
      schema::SchemaMismatches(table.schema(), fb.record_length().value_or(0), keys);
  if (!problems.empty()) {
    // Closed before the throw, so a refused schema does not leave the file block open.
    fb.close();
    ThrowSchema(table.path() + ": the schema does not fit the files: " + problems.front(),
                table.path());
  }
}

// The record image of a mapping; a value that does not fit is refused naming the file too.
std::vector<uint8_t> Encode(TableBox& self, py::handle mapping, const uint8_t* base = nullptr) {
  // Refused values and types get the path and the promise that nothing was changed; other kinds
  // pass as they are. The promise holds because add and update encode the mapping before they
  // write anything.
  try {
    return self.codec->Encode(mapping, base);
  } catch (const Raised& e) {
    if (e.kind() != Raised::Kind::Input && e.kind() != Raised::Kind::Type) throw;
    throw Raised(e.kind(), self.path() + ": " + e.what() + "; nothing was changed", 0, self.path());
  }
}

TablePtr MakeBox(std::shared_ptr<Table> table, bool readOnly) {
  auto box = std::make_shared<TableBox>();
  // The codec is made from the table's schema before the pointer is moved into the box; the other
  // way round it would read through an empty pointer.
  box->codec = std::make_unique<Codec>(table->schema());
  box->table = std::move(table);
  box->readOnly = readOnly;
  box->mode = readOnly ? "r" : "w";
  box->table->box().readOnly = readOnly;
  return box;
}

TablePtr CreateTable(const std::string& directory, const std::string& name,
                     const std::string& schemaText, const std::string& source, bool replace,
                     const OpenSettings& settings) {
  // Parsed before the lock is taken and before any file is made, so a bad schema changes nothing
  // on disk.
  schema::Schema s = ParseSchema(schemaText, source);
  // Directory "data" and name "orders" give data/orders.json; directory "." gives orders.json.
  // OpenTable builds the same name when no schema text is given.
  const std::string schemaFile = (directory == "." ? "" : directory + "/") + name + ".json";
  std::shared_ptr<Table> table;
  {
    LibraryCall call;
    // Before the files are made: a size refused changes nothing.
    SizeCaches(settings, directory == "." ? name : directory + "/" + name);
    auto box = Declare(directory, name, s, settings);
    table = std::make_shared<Table>(box, s);
    // Comes before the schema file is written: when an existing file block is refused here, its
    // schema file has not been truncated.
    Check(box->block().create(replace ? kestro::IfExists::Replace : kestro::IfExists::Refuse),
          Where{*box, "create"});
    std::ofstream out(schemaFile, std::ios::trunc);
    out << schema::JsonText(s.ToJson(), 2) << '\n';
    if (!out) {
      throw Raised(Raised::Kind::Os, schemaFile + ": cannot write the schema", 0, schemaFile, EIO);
    }
    Check(box->block().open(), Where{*box, "open"});
    // Needs the open block. Until this has run, the table reports no record as in use.
    table->ReadFreeRecords();
  }
  return MakeBox(std::move(table), false);
}

TablePtr OpenTable(const std::string& directory, const std::string& name, const std::string& mode,
                   const std::string& schemaText, const std::string& source,
                   const OpenSettings& settings) {
  // Checked before the schema is read or any size is changed.
  if (mode != "r" && mode != "w") {
    throw Raised(Raised::Kind::Input,
                 "mode is \"r\" (read) or \"w\" (read and write), not \"" + mode + "\"");
  }
  std::string text = schemaText;
  std::string from = source;
  const std::string path = directory == "." ? name : directory + "/" + name;
  // Schema text from the caller wins; the file beside the data is read only when there is none.
  if (text.empty()) {
    from = (directory == "." ? "" : directory + "/") + name + ".json";
    std::ifstream in(from, std::ios::binary);
    if (!in) {
      ThrowSchema(
          path + ": no schema: give schema= or keep it as " + from + " (kestro create --schema)",
          path);
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  schema::Schema s = ParseSchema(text, from);
  const bool readOnly = mode == "r";
  std::shared_ptr<Table> table;
  {
    LibraryCall call;
    SizeCaches(settings, path);
    auto box = Declare(directory, name, s, settings);
    table = std::make_shared<Table>(box, s);
    kestro::Task& task = box->task()->task();
    // The mode in force is noted, changed for this one open and put back right after it.
    const uint8_t previous = task.open_mode().value_or(kReadWriteMode);
    task.set_open_mode(readOnly ? kReadOnlyMode : kReadWriteMode);
    // The status is kept and not checked yet: a throw before the mode is put back would leave the
    // changed mode in force for later opens.
    const kestro::Status opened = box->block().open();
    task.set_open_mode(previous);  // the mode is library-wide: other opens keep theirs
    Check(opened, Where{*box, "open"});
    // Before the free chain is read, so a schema that does not fit ends the open first.
    CheckFits(*table);
    table->ReadFreeRecords();
  }
  return MakeBox(std::move(table), readOnly);
}

void CloseTable(TableBox& self) {
  kestro::Status s;
  {
    LibraryCall call;
    s = self.table->block().close();
    // Done whatever the close returned, and under the same hold of the lock.
    self.table->box().Changed();
  }
  // Opened for reading, the close's write of the data header is refused by the host; nothing
  // had changed.
  if (!self.readOnly) Check(s, Where{self.table->box(), "close"});
}

py::object Record(TableBox& self, RecordNumber n, bool missingRaises) {
  std::vector<uint8_t> record;
  bool found = false;
  {
    LibraryCall call;
    // Get answers from the free set in memory, so on a closed file block a number not in use would
    // be reported as a missing record rather than as a file block that is not open.
    if (!self.table->block().is_open()) {
      ThrowStatus(kestro::Status::failure(kestro::ErrNotOpen), self.path(), self.path());
    }
    found = self.table->Get(n, record);
  }
  // Decoded after the lock is let go: the bytes are a copy, and making Python objects needs the
  // GIL.
  if (found) return self.codec->Decode(record.data());
  if (missingRaises) {
    throw Raised(Raised::Kind::Missing, self.path() + ": no record " + std::to_string(n), 0,
                 self.path());
  }
  return py::none();
}

// Records in number order, read in runs.
class RecordsByNumber : public ValueSource {
 public:
  RecordsByNumber(TablePtr owner, bool withNumbers)
      : owner_(std::move(owner)), numbers_(withNumbers) {}
  // Serves records from the run in memory and takes the library lock only to read the next run.
  // Gives a new reference, or null once the walk is over.
  PyObject* Next() override {
    Table& t = *owner_->table;
    const int32_t length = t.schema().recordLength;
    while (true) {
      // A change made through the module since the run was read: read on from here afresh.
      if (at_ < got_ && t.box().changes() != changes_) got_ = at_;
      if (at_ < got_) {
        const RecordNumber n = first_ + at_++;
        // Free records are part of the run and are stepped over here.
        if (!inUse_[static_cast<size_t>(n - first_)]) continue;
        py::object record =
            owner_->codec->Decode(run_.data() + static_cast<size_t>(n - first_) * length);
        if (!numbers_) return record.release().ptr();
        return py::make_tuple(n, record).release().ptr();
      }
      // The end is final: once reached, records added later are not picked up by this iterator.
      if (done_) return nullptr;
      // Held to the end of this turn of the loop, so the last record, the run, its change count
      // and its in-use flags all belong to the same moment.
      LibraryCall call;
      const int32_t last = Value(t.block().last_record(), Where{t.box(), "records"});
      // Moves past what was served. If 10 records of a run starting at 1 were handed out when a
      // change came, got_ was cut to 10 and the next run starts at 11.
      first_ += got_;
      at_ = 0;
      got_ = 0;
      if (first_ > last) {
        done_ = true;
        continue;
      }
      // At most 256 records and at most 65535 bytes: records of 100 bytes come 256 at a time,
      // records of 1000 bytes 65 at a time.
      const int32_t perRun = std::max<int32_t>(1, std::min<int32_t>(256, 65535 / length));
      // Noted under the same lock as the read, so a change made afterwards shows as a difference
      // on the next call.
      changes_ = t.box().changes();
      got_ = t.ReadRun(first_, std::min(perRun, last - first_ + 1), run_);
      inUse_.assign(static_cast<size_t>(got_), false);
      for (int32_t i = 0; i < got_; ++i) inUse_[static_cast<size_t>(i)] = t.InUse(first_ + i);
      // Without this a read that gives nothing would be tried again for ever, as first_ would not
      // move.
      if (got_ == 0) done_ = true;
    }
  }

 private:
  TablePtr owner_;
  bool numbers_;
  // The number of the record at the start of run_; first_ + at_ is the next one to serve.
  RecordNumber first_ = 1;
  // Records held in run_, and also the step to the next run. Lowering it to at_ drops the rest of
  // the run.
  int32_t got_ = 0;
  int32_t at_ = 0;
  bool done_ = false;
  uint64_t changes_ = 0;
  std::vector<uint8_t> run_;
  std::vector<bool> inUse_;
};

// The records (or (key value, record number) entries) of an index walk.
class RecordsByKey : public ValueSource {
 public:
  enum class Yield { Records, Entries };
  // `equal` ends the walk at the first entry with another key. It lets find_all look up a whole
  // key with a lower bound alone.
  RecordsByKey(TypedIndexBox idx, KeyBounds bounds, bool reverse, Yield yield,
               std::optional<std::string> equal = {})
      : idx_(std::move(idx)),
        walk_(idx_.owner->table->boxPtr(), idx_.number(), std::move(bounds), reverse),
        yield_(yield),
        equal_(std::move(equal)) {}
  PyObject* Next() override {
    while (true) {
      std::optional<kestro::Entry> e;
      std::vector<uint8_t> record;
      bool found = false;
      kestro::Entry ready;
      // An entry the walk has ready is handed out without taking the lock. A walk that yields
      // records always takes it, as it has to read the record too.
      if (yield_ == Yield::Entries && walk_.NextReady(ready)) {
        e = ready;
      } else {
        LibraryCall call;
        e = walk_.Next();
        // The entry that ends an equal walk is not worth a read, so its record is not fetched.
        if (yield_ == Yield::Records && e && (!equal_ || e->key() == *equal_)) {
          found = idx_.owner->table->Get(e->record(), record);
        }
      }
      // Past the last entry, or at the first one with a different key when `equal` is set.
      if (!e || (equal_ && e->key() != *equal_)) return nullptr;
      if (yield_ == Yield::Entries) {
        return py::make_tuple(idx_.owner->codec->KeyValue(idx_.key, std::string(e->key())),
                              e->record())
            .release()
            .ptr();
      }
      if (found) return idx_.owner->codec->Decode(record.data()).release().ptr();
      // An entry whose record is not in use (an index out of step with its records): skipped.
    }
  }

 private:
  // Must stay declared before walk_: members are initialised in the order of declaration, and the
  // initialiser of walk_ reads idx_, because the parameter has been moved from by then.
  TypedIndexBox idx_;
  EntryWalk walk_;
  Yield yield_;
  std::optional<std::string> equal_;
};

// None leaves a side open. The upper bound is inclusive: PrefixEnd turns hi into the point beyond
// it, so keys that begin with hi's bytes are still in the range.
KeyBounds BoundsOf(const TypedIndexBox& idx, const py::object& lo, const py::object& hi) {
  KeyBounds bounds;
  if (!lo.is_none()) bounds.lo = idx.owner->codec->Key(idx.key, lo);
  if (!hi.is_none()) bounds.beyond = PrefixEnd(idx.owner->codec->Key(idx.key, hi));
  return bounds;
}

// The bounds are encoded here, so a value that does not fit the key is raised by the call itself
// and not by the first step of the iterator.
py::object Walk(const TypedIndexBox& idx, const py::object& lo, const py::object& hi, bool reverse,
                RecordsByKey::Yield yield) {
  return MakeIterator(std::make_unique<RecordsByKey>(idx, BoundsOf(idx, lo, hi), reverse, yield));
}

// The record of an index's first entry for key (exact, or a prefix for fewer parts), or none.
std::optional<std::vector<uint8_t>> FirstRecord(const TypedIndexBox& idx, const py::object& value) {
  bool partial = false;
  // Encoded before the lock is taken, as it reads Python objects. `partial` comes back true when
  // the value covers fewer parts than the key has.
  const std::string key = idx.owner->codec->Key(idx.key, value, &partial);
  LibraryCall call;
  Table& t = *idx.owner->table;
  kestro::Index index = t.block().index(idx.number());
  kestro::Index::iterator it = index.lower_bound(key);
  // Checked before the loop, since a failed search could otherwise pass for a key that is not
  // there.
  Check(it.status(), idx.at("find"));
  for (; it != index.end(); ++it) {
    const kestro::Entry e = *it;
    // For a key of city and name with just the city given, `key` holds the city's bytes alone and
    // is compared with the front of each entry. A whole key has to match in full.
    const bool match = partial ? e.key().substr(0, key.size()) == key : e.key() == key;
    if (!match) break;
    std::vector<uint8_t> record;
    // An entry whose record is not in use is passed over, and the next entry that matches is
    // tried.
    if (t.Get(e.record(), record)) return record;
  }
  // The loop also ends when a step fails; this keeps such a failure from being returned as no
  // record.
  Check(it.status(), idx.at("find"));
  return std::nullopt;
}

// Answers from the index alone: unlike FirstRecord, it neither reads the record nor asks whether
// it is in use.
std::optional<RecordNumber> FirstNumber(const TypedIndexBox& idx, const py::object& value) {
  bool partial = false;
  const std::string key = idx.owner->codec->Key(idx.key, value, &partial);
  LibraryCall call;
  kestro::Index index = idx.owner->table->block().index(idx.number());
  if (!partial) {
    auto found = index.find(key);
    // A result about the key itself gives None in Python; other errors go on to Value and are
    // raised.
    if (!found && found.error().is_key_result()) return std::nullopt;
    return Value(std::move(found), idx.at("find"));
  }
  kestro::Index::iterator it = index.lower_bound(key);
  Check(it.status(), idx.at("find"));
  // lower_bound stops at the first entry not below the prefix, which may belong to another key, so
  // the front is compared before the number is used.
  if (it == index.end() || (*it).key().substr(0, key.size()) != key) return std::nullopt;
  return (*it).record();
}

py::object AtRank(const TypedIndexBox& idx, int64_t rank) {
  std::vector<uint8_t> record;
  {
    LibraryCall call;
    Table& t = *idx.owner->table;
    // Tested while still 64 bits wide: cast to 32 bits first, a rank of 4294967297 would turn into
    // 1 and find the wrong entry.
    if (rank < 1 || rank > INT32_MAX) return py::none();
    auto e = t.block().index(idx.number()).at_rank(static_cast<int32_t>(rank));
    if (!e && e.error().is_key_result()) return py::none();
    const RecordNumber n = Value(std::move(e), idx.at("at rank")).record();
    if (!t.Get(n, record)) return py::none();
  }
  return idx.owner->codec->Decode(record.data());
}

int32_t Entries(const TypedIndexBox& idx) {
  LibraryCall call;
  return Value(idx.owner->table->block().index(idx.number()).size(), idx.at("size"));
}

// The key value of the entry of a rank (1..len), or None.
py::object KeyAtRank(const TypedIndexBox& idx, int64_t rank) {
  // Unlike AtRank, no record is read, so the key comes back whether or not its record is in use.
  std::string key;
  {
    LibraryCall call;
    if (rank < 1 || rank > INT32_MAX) return py::none();
    auto e = idx.owner->table->block().index(idx.number()).at_rank(static_cast<int32_t>(rank));
    if (!e && e.error().is_key_result()) return py::none();
    // Copied into a string, as the entry is a temporary that is gone at the end of this statement.
    key = std::string(Value(std::move(e), idx.at("at rank")).key());
  }
  return idx.owner->codec->KeyValue(idx.key, key);
}

// The nearest rank, counted from 1. A fraction of 0.5 over 9 entries gives ceil(4.5) = 5. An empty
// index gives 0, which no entry has and for which AtRank and KeyAtRank return None.
int64_t PercentileRank(double fraction, int64_t total) {
  if (total <= 0) return 0;
  const auto rank = static_cast<int64_t>(std::ceil(fraction * static_cast<double>(total)));
  // Fraction 0 gives rank 0 and is lifted to 1; the upper limit keeps rounding from going past the
  // last entry.
  return std::clamp<int64_t>(rank, 1, total);
}

schema::InputFormat FormatOf(const std::string& format) {
  if (format == "csv") return schema::InputFormat::Csv;
  if (format == "jsonl") return schema::InputFormat::JsonLines;
  throw Raised(Raised::Kind::Input, "format is \"csv\" or \"jsonl\", not \"" + format + "\"");
}

py::dict SummaryDict(const LoadSummary& s) {
  py::dict d;
  d["loaded"] = s.loaded;
  d["refused"] = s.refused;
  d["short_rows"] = s.shortRows;
  d["ignored"] = s.ignored;
  d["problems"] = s.problems;
  return d;
}

LoadOptions MakeLoadOptions(const std::string& format, const std::string& delimiter,
                            const std::string& comment, bool strictRows, int64_t maxErrors,
                            int64_t checkpoint) {
  LoadOptions o;
  o.format = FormatOf(format);
  // Counted in bytes, so a single character that takes several bytes in UTF-8 is refused, and so
  // is an empty delimiter.
  if (delimiter.size() != 1)
    throw Raised(Raised::Kind::Input, "a delimiter is one byte, not \"" + delimiter + "\"");
  if (comment.size() > 1)
    throw Raised(Raised::Kind::Input, "a comment marker is one byte, not \"" + comment + "\"");
  o.input.delimiter = delimiter[0];
  // -1 means no comment marker. The cast keeps a marker byte above 127 from turning negative where
  // char is signed: 0xFF would otherwise become -1 and look like none.
  o.input.comment = comment.empty() ? -1 : static_cast<unsigned char>(comment[0]);
  o.input.strictRows = strictRows;
  o.maxErrors = maxErrors;
  o.checkpoint = checkpoint;
  return o;
}

py::dict LoadFile(TableBox& self, const std::string& file, const LoadOptions& options) {
  // A table opened for reading is dealt with here, before the input file is opened or a row is
  // read.
  if (self.readOnly) WillChange(self.table->box());
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Saved at once, as building the message could change errno.
    const int err = errno;
    throw Raised(Raised::Kind::Os, file + ": cannot be read: " + std::strerror(err), 0, file, err);
  }
  LoadSummary summary;
  {
    // Load takes the library lock batch by batch and expects the GIL to be free. The end of this
    // scope takes the GIL back, on a throw too, before SummaryDict makes Python objects.
    py::gil_scoped_release released;
    try {
      summary = self.table->Load(in, file, options);
    } catch (const schema::SchemaError& e) {
      ThrowSchema(e.what(), file);
    }
  }
  return SummaryDict(summary);
}

// Rows of a Python iterable of mappings: encoded with the GIL, added in batches without it.
py::dict LoadRows(TableBox& self, const py::iterable& rows, const LoadOptions& options) {
  LoadSummary summary;
  std::vector<std::vector<uint8_t>> batch;
  std::vector<int64_t> lines;
  int64_t line = 0;
  int64_t sinceCheckpoint = 0;
  // Counts a refused row and throws once the limit is passed. It is called only where the library
  // lock is not held.
  auto refuse = [&](int64_t at, const std::string& why) {
    ++summary.refused;
    summary.problems.push_back("row " + std::to_string(at) + ": " + why);
    if (options.maxErrors >= 0 && summary.refused > options.maxErrors) {
      throw Raised(Raised::Kind::Input,
                   self.path() + ": " + summary.problems.back() + " (" +
                       std::to_string(summary.loaded) + " records loaded before it)",
                   0, self.path());
    }
  };
  auto flush = [&] {
    // Refusals are collected under the lock and counted after it is let go.
    std::vector<std::pair<int64_t, std::string>> refusedRows;
    {
      LibraryCall call;
      for (size_t i = 0; i < batch.size(); ++i) {
        try {
          self.table->Add(batch[i].data());
          ++summary.loaded;
          if (options.checkpoint > 0 && ++sinceCheckpoint >= options.checkpoint) {
            Check(self.table->block().flush(), Where{self.table->box(), "checkpoint"});
            sinceCheckpoint = 0;
          }
        } catch (const Raised& e) {
          if (e.kind() != Raised::Kind::Input) throw;
          refusedRows.emplace_back(lines[i], e.what());
          // Stops at the row that passes the limit, so no later row of the batch is added. With
          // maxErrors 0 the first refusal ends the batch and `refuse` then throws for it below.
          if (options.maxErrors >= 0 &&
              summary.refused + static_cast<int64_t>(refusedRows.size()) > options.maxErrors)
            break;
        }
      }
    }
    batch.clear();
    lines.clear();
    for (auto& [at, why] : refusedRows) refuse(at, why);
  };
  if (self.readOnly) WillChange(self.table->box());
  for (py::handle row : rows) {
    ++line;
    try {
      // Encode throws before either vector grows, so the two stay the same length and lines[i] is
      // the row number of batch[i].
      batch.push_back(self.codec->Encode(row));
      lines.push_back(line);
    } catch (const Raised& e) {
      // A value or type that does not fit counts as a refused row; any other failure ends the
      // load.
      if (e.kind() != Raised::Kind::Input && e.kind() != Raised::Kind::Type) throw;
      refuse(line, e.what());
    }
    // Bounds both the memory in use and the time other threads wait for the lock.
    if (batch.size() >= 256) flush();
  }
  // Adds what is left: of 600 rows, the loop flushes after 256 and 512, and this call adds the
  // last 88.
  flush();
  return SummaryDict(summary);
}

int64_t DumpTo(TableBox& self, const py::object& target, const std::string& format,
               const py::object& keyName) {
  schema::OutputFormat out;
  if (format == "csv") {
    out = schema::OutputFormat::Csv;
  } else if (format == "jsonl") {
    out = schema::OutputFormat::Json;
  } else {
    throw Raised(Raised::Kind::Input, "format is \"csv\" or \"jsonl\", not \"" + format + "\"");
  }
  // The format and the key are settled before the target is opened, because opening truncates it:
  // a wrong format leaves an existing file as it was. The key counts from 0 here, and -1 stands
  // for number order.
  const int key =
      keyName.is_none()
          ? -1
          : static_cast<int>(self.codec->KeyIndex(keyName.cast<std::string>(), self.path()));
  // Strings and path objects are opened here as files; anything else is treated as an object with
  // a write method.
  if (py::isinstance<py::str>(target) || py::hasattr(target, "__fspath__")) {
    const std::string file =
        py::str(py::module_::import("os").attr("fspath")(target)).cast<std::string>();
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream) {
      const int err = errno;
      throw Raised(Raised::Kind::Os, file + ": cannot be written: " + std::strerror(err), 0, file,
                   err);
    }
    int64_t written = 0;
    {
      py::gil_scoped_release released;
      written = self.table->Dump(stream, out, key);
      // Pushes the buffered text out while the GIL is still free, so that a write that fails shows
      // in the stream state tested below.
      stream.flush();
    }
    if (!stream) throw Raised(Raised::Kind::Os, file + ": cannot be written", 0, file, EIO);
    return written;
  }
  // A file object: the text in one piece, then one write.
  std::ostringstream text;
  int64_t written = 0;
  {
    // The GIL is free while the text is built and is back before the Python object's write is
    // called.
    py::gil_scoped_release released;
    written = self.table->Dump(text, out, key);
  }
  target.attr("write")(py::str(text.str()));
  return written;
}

void RegisterTable(py::module_& m) {
  // The holder is the same shared pointer type that indexes and iterators keep, so they and Python
  // share one TableBox.
  py::class_<TableBox, TablePtr> table(m, "Table",
                                       "A file block through its schema (see kestro.open).");
  table
      .def_static(
          "create",
          [](const std::string& directory, const std::string& name, const std::string& schema,
             const std::string& source, bool replace, int64_t poolBytes, int64_t recordCacheBytes,
             bool journal, bool writeBehind) {
            // The settings fill OpenSettings by position. Two are int64_t and two are bool, so a
            // swap would compile; the order has to follow the struct.
            return CreateTable(directory, name, schema, source, replace,
                               {poolBytes, recordCacheBytes, journal, writeBehind});
          },
          py::arg("directory"), py::arg("name"), py::arg("schema"), py::arg("source"),
          py::arg("replace"), py::arg("pool_bytes"), py::arg("record_cache_bytes"),
          py::arg("journal"), py::arg("write_behind"))
      .def_static(
          "open",
          [](const std::string& directory, const std::string& name, const std::string& mode,
             const std::string& schema, const std::string& source, int64_t poolBytes,
             int64_t recordCacheBytes, bool journal, bool writeBehind) {
            return OpenTable(directory, name, mode, schema, source,
                             {poolBytes, recordCacheBytes, journal, writeBehind});
          },
          py::arg("directory"), py::arg("name"), py::arg("mode"), py::arg("schema"),
          py::arg("source"), py::arg("pool_bytes"), py::arg("record_cache_bytes"),
          py::arg("journal"), py::arg("write_behind"))
      .def_property_readonly("path", &TableBox::path)
      .def_readonly("mode", &TableBox::mode)
      .def_property_readonly(
          "schema_json",
          [](TableBox& self) { return schema::JsonText(self.codec->schema().ToJson(), 2); })
      .def_property_readonly("key_names",
                             [](TableBox& self) {
                               std::vector<std::string> names;
                               for (const auto& k : self.codec->schema().keys)
                                 names.push_back(k.name);
                               return names;
                             })
      .def_property_readonly("field_names",
                             [](TableBox& self) {
                               std::vector<std::string> names;
                               for (const auto& f : self.codec->schema().fields)
                                 names.push_back(f.name);
                               return names;
                             })
      .def("set_row_type",
           [](TableBox& self, py::object rowType) { self.codec->SetRowType(std::move(rowType)); })
      .def_property_readonly("is_open",
                             [](TableBox& self) {
                               LibraryCall call;
                               return self.table->block().is_open();
                             })
      .def("close", &CloseTable)
      .def("flush",
           [](TableBox& self) {
             // Kept outside the inner scope, so the lock has been let go by the time a failure is
             // raised.
             kestro::Status s;
             {
               LibraryCall call;
               WillChange(self.table->box());
               s = self.table->block().flush();
             }
             Check(s, Where{self.table->box(), "flush"});
           })
      .def("add",
           [](TableBox& self, py::handle mapping) {
             // The mapping is read before the lock is taken, and a value that does not fit never
             // reaches the file.
             const std::vector<uint8_t> record = Encode(self, mapping);
             LibraryCall call;
             return self.table->Add(record.data());
           })
      .def("update",
           [](TableBox& self, RecordNumber n, py::handle changes) {
             // The record is read under one hold, the changes are encoded with the lock free, and
             // a second hold writes the result. Table::Update reads the record again, so the old
             // index entries it removes are worked out from what the file then holds.
             std::vector<uint8_t> before;
             {
               LibraryCall call;
               WillChange(self.table->box());
               if (!self.table->Get(n, before)) {
                 throw Raised(Raised::Kind::Missing,
                              self.path() + ": no record " + std::to_string(n), 0, self.path());
               }
             }
             // The present image is passed as the base on which the given changes are encoded.
             const std::vector<uint8_t> after = Encode(self, changes, before.data());
             LibraryCall call;
             self.table->Update(n, after.data());
           })
      .def("delete",
           [](TableBox& self, RecordNumber n) {
             LibraryCall call;
             self.table->Remove(n);
           })
      .def("record", [](TableBox& self, RecordNumber n) { return Record(self, n, true); })
      .def("get", [](TableBox& self, RecordNumber n) { return Record(self, n, false); })
      .def("contains",
           [](TableBox& self, RecordNumber n) {
             // Answered from the free set in memory; no record is read.
             LibraryCall call;
             return self.table->InUse(n);
           })
      .def("size",
           [](TableBox& self) {
             LibraryCall call;
             return self.table->size();
           })
      .def(
          "records",
          [](const TablePtr& self, bool withNumbers) {
            return MakeIterator(std::make_unique<RecordsByNumber>(self, withNumbers));
          },
          py::arg("numbers") = false)
      .def("load_file",
           [](TableBox& self, const std::string& file, const std::string& format,
              const std::string& delimiter, const std::string& comment, bool strictRows,
              int64_t maxErrors, int64_t checkpoint) {
             return LoadFile(
                 self, file,
                 MakeLoadOptions(format, delimiter, comment, strictRows, maxErrors, checkpoint));
           })
      .def("load_rows",
           [](TableBox& self, const py::iterable& rows, int64_t maxErrors, int64_t checkpoint) {
             // The rows are mappings already, so the text options are fillers: LoadRows uses the
             // error limit and the checkpoint alone.
             return LoadRows(self, rows,
                             MakeLoadOptions("csv", ",", "", false, maxErrors, checkpoint));
           })
      .def("dump", &DumpTo)
      .def("index", [](const TablePtr& self, const std::string& name) {
        return TypedIndexBox{self, self->codec->KeyIndex(name, self->path())};
      });
  // Write-behind can be switched on an open table. The journal is not offered here; it is given to
  // create and open, since a change needs an open to take effect.
  AddSwitch(
      table, kWriteBehindSwitch, [](TableBox& self) -> FileBlockBox& { return self.table->box(); },
      kWriteBehindDoc);

  py::class_<TypedIndexBox>(m, "TypedIndex", "One key of a file block, by its name in the schema.")
      .def_property_readonly("name", [](const TypedIndexBox& idx) { return idx.def().name; })
      .def_property_readonly("key_number", &TypedIndexBox::number)
      .def_property_readonly("duplicates",
                             [](const TypedIndexBox& idx) { return idx.def().duplicates; })
      .def("__len__", &Entries)
      .def("first_record",
           [](const TypedIndexBox& idx, const py::object& key) -> py::object {
             auto record = FirstRecord(idx, key);
             if (!record) return py::none();
             return idx.owner->codec->Decode(record->data());
           })
      .def("find", &FirstNumber)
      .def("key_of",
           [](const TypedIndexBox& idx, const py::object& key) {
             const std::string bytes = idx.owner->codec->Key(idx.key, key);
             return py::bytes(bytes);
           })
      .def("find_all",
           [](const TypedIndexBox& idx, const py::object& key) {
             bool partial = false;
             const std::string bytes = idx.owner->codec->Key(idx.key, key, &partial);
             KeyBounds bounds;
             bounds.lo = bytes;
             // Fewer parts than the key has: every entry that starts with these bytes is wanted,
             // so the walk gets an upper bound.
             if (partial) {
               bounds.beyond = PrefixEnd(bytes);
               return MakeIterator(std::make_unique<RecordsByKey>(idx, bounds, false,
                                                                  RecordsByKey::Yield::Records));
             }
             // A whole key needs no upper bound: the walk starts at it and ends at the first entry
             // whose key differs.
             return MakeIterator(std::make_unique<RecordsByKey>(
                 idx, bounds, false, RecordsByKey::Yield::Records, bytes));
           })
      .def("range",
           [](const TypedIndexBox& idx, const py::object& lo, const py::object& hi, bool reverse) {
             return Walk(idx, lo, hi, reverse, RecordsByKey::Yield::Records);
           })
      .def("entries",
           [](const TypedIndexBox& idx, const py::object& lo, const py::object& hi, bool reverse) {
             return Walk(idx, lo, hi, reverse, RecordsByKey::Yield::Entries);
           })
      .def("rank",
           [](const TypedIndexBox& idx, const py::object& key) {
             const std::string bytes = idx.owner->codec->Key(idx.key, key);
             LibraryCall call;
             return Value(idx.owner->table->block().index(idx.number()).rank_of(bytes),
                          idx.at("rank"));
           })
      .def("at", &AtRank)
      .def("key_at", &KeyAtRank)
      .def("percentile_rank",
           [](const TypedIndexBox& idx, double fraction) {
             // Written as a negated range test so that NaN, which fails both comparisons, is
             // refused as well.
             if (!(fraction >= 0 && fraction <= 1)) {
               throw Raised(Raised::Kind::Input,
                            "a percentile is a fraction 0..1, not " + std::to_string(fraction));
             }
             return PercentileRank(fraction, Entries(idx));
           })
      .def("histogram",
           [](const TypedIndexBox& idx, int buckets) {
             if (buckets < 1 || buckets > 1000)
               throw Raised(Raised::Kind::Input, "buckets lie in 1..1000");
             std::vector<Bucket> found;
             {
               // The lock covers the counting only; the bucket limits are turned into Python
               // values after it is let go.
               LibraryCall call;
               found = idx.owner->table->Histogram(idx.key, buckets);
             }
             py::list out;
             for (const Bucket& b : found) {
               out.append(py::make_tuple(idx.owner->codec->KeyValue(idx.key, b.from),
                                         idx.owner->codec->KeyValue(idx.key, b.to), b.count));
             }
             return out;
           })
      .def("verify", [](const TypedIndexBox& idx) {
        LibraryCall call;
        return Value(idx.owner->table->block().index(idx.number()).verify(), idx.at("verify"));
      });
}

}  // namespace

void RegisterTyped(py::module_& m) { RegisterTable(m); }

}  // namespace kestro_py
