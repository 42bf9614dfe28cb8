// load --format kestro: a full-fidelity dump restored into a new or empty file block, every
// record at its number, the free chain in its order and every entry; a restore that fails puts
// the target's files back as they were.
#include "commands/dump_restore.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "access/index_builder.h"
#include "access/record_adder.h"
#include "access/schema_files.h"
#include "access/write_session.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format_options.h"
#include "base/progress.h"
#include "examine/full_dump.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

// Makes the file block the dump restores into: new, from the dump's declaration and schema, or
// an existing empty one whose declaration is the dump's.
void OpenTarget(Block& block, const FullDumpHeader& h, const FilePath& path) {
  if (FileLength(path.dataFile()) < 0) {
    block.Declare(h.recordLength, h.keys);
    block.Create();
    if (h.schemaText && FileLength(path.schemaFile()) < 0) {
      errno = 0;
      std::ofstream out(path.schemaFile(), std::ios::binary);
      out << *h.schemaText;
      if (!out) Fail(kExitUsage, path.schemaFile() + ": cannot write the schema: " + LastCause());
    }
  }
  block.Open(Access::ReadWrite);
  bool same =
      block.recordLength() == h.recordLength && block.keyCount() == static_cast<int>(h.keys.size());
  for (int k = 1; same && k <= block.keyCount(); ++k) {
    const KestroSectionInfo key = block.Section(k);
    same = key.keyLength == h.keys[k - 1].length &&
           (key.allowDuplicates != 0) == h.keys[k - 1].duplicates;
  }
  if (!same) UsageError(path.given + ": the file block is declared otherwise than the dump");
  if (block.Section(0).slotCount != 0)
    UsageError(path.given +
               ": a full dump is restored into a new or empty file block only, so "
               "that every record keeps its number");
}

// The free records go back on the chain from its tail, so the chain is the dump's again and
// each link is rewritten with the value the dump holds.
void RestoreFreeChain(Block& block, const FullDumpHeader& h) {
  for (auto it = h.freeChain.rbegin(); it != h.freeChain.rend(); ++it) {
    block.Check(block.fb().erase(*it),
                "cannot put record " + std::to_string(*it) + " back on the free chain", 1);
  }
}

// A salvage dump has no entries: the keys come from the schema.
int64_t ComputeKeys(Block& block, const FullDumpHeader& h, const std::optional<Schema>& schema) {
  if (!schema) return -1;
  std::vector<bool> isFree(static_cast<size_t>(h.lastRecord) + 1, false);
  for (int32_t n : h.freeChain) isFree[n] = true;
  RecordAdder adder(block, *schema);
  int64_t failed = 0;
  ReadRecords(block.fb(), h.recordLength, 1, h.lastRecord, [&](int32_t n, const uint8_t* bytes) {
    if (isFree[n]) return true;
    const AddOutcome outcome = adder.AddKeys(n, bytes);
    if (!outcome.ok && ++failed <= 20)
      std::cerr << "kestro: " << block.path().given << ": record " << n << ": " << outcome.error
                << '\n';
    return true;
  });
  return failed;
}

// The target's files as they were before a restore, put back when it fails. A target a dump may
// be restored into is new or empty, so its files are small; larger ones are refused before
// anything is written and need no copy.
class TargetSnapshot {
 public:
  explicit TargetSnapshot(const FilePath& path) {
    for (const std::string& name : {path.dataFile(), path.indexFile(), path.schemaFile()}) {
      const int64_t length = FileLength(name);
      files_.push_back({name, length >= 0, {}});
      if (length < 0 || length > kMaxCopied) continue;
      std::ifstream in(name, std::ios::binary);
      files_.back().bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  // Gives every file its bytes back, and removes those the restore made.
  void PutBack() const {
    for (const File& f : files_) {
      if (!f.existed) {
        std::remove(f.name.c_str());
      } else if (f.bytes.size() <= kMaxCopied && FileLength(f.name) >= 0) {
        std::ofstream(f.name, std::ios::binary | std::ios::trunc) << f.bytes;
      }
    }
  }

 private:
  static constexpr int64_t kMaxCopied = 1 << 20;
  struct File {
    std::string name;
    bool existed;
    std::string bytes;
  };
  std::vector<File> files_;
};

// The free records a dump names, each once and within its records.
std::vector<bool> FreeRecordsOf(const FullDumpHeader& h, const std::string& source) {
  std::vector<bool> isFree(static_cast<size_t>(h.lastRecord) + 1, false);
  for (int32_t n : h.freeChain) {
    if (n < 1 || n > h.lastRecord) BadDump(source, 1, "a free record outside the records");
    if (isFree[static_cast<size_t>(n)])
      BadDump(source, 1, "the free chain names record " + std::to_string(n) + " twice");
    isFree[static_cast<size_t>(n)] = true;
  }
  return isFree;
}

// What a restore put into the target, for its two printers.
struct RestoreSummary {
  std::string file;
  std::string source;
  int64_t records = 0;
  int64_t freeRecords = 0;
  int64_t entries = 0;
  // The keys came with the dump's entries; or, of a salvage dump, were computed from the schema
  // (some records refused), or could not be computed (no schema).
  enum class Keys { FromDump, Computed, ComputedWithFailures, NotComputed };
  Keys keys = Keys::FromDump;
};

void PrintRestoredText(const RestoreSummary& r) {
  std::cout << "restored " << Counted(r.records, "record") << " and "
            << Counted(r.entries, "entry", "entries") << " into " << r.file;
  if (r.freeRecords > 0) std::cout << " (" << Grouped(r.freeRecords) << " free)";
  std::cout << '\n';
  if (r.keys == RestoreSummary::Keys::NotComputed) {
    std::cout << "keys: the dump holds no entries and there is no schema to compute them from; "
                 "the indexes are empty\n";
  } else if (r.keys != RestoreSummary::Keys::FromDump) {
    std::cout << "keys: computed from the schema"
              << (r.keys == RestoreSummary::Keys::ComputedWithFailures ? ", with failures" : "")
              << '\n';
  }
}

void PrintRestoredJson(const RestoreSummary& r) {
  static const char* const keys[] = {"fromDump", "computed", "computedWithFailures", "notComputed"};
  const nlohmann::ordered_json doc = {
      {"file", r.file},       {"input", r.source},
      {"records", r.records}, {"freeRecords", r.freeRecords},
      {"entries", r.entries}, {"keys", keys[static_cast<int>(r.keys)]}};
  std::cout << JsonText(doc) << '\n';
}

// The restore itself, line by line after the dump's header: every record at its number, then
// the free chain, then the entries into sorted builds written at the end. Any failure is thrown
// or returned, and LoadFullDump puts the target back.
class DumpRestore {
 public:
  DumpRestore(const std::string& source, const FilePath& path, int64_t checkpoint,
              const FullDumpHeader& h, bool json)
      : json_(json),
        source_(source),
        path_(path),
        h_(h),
        isFree_(FreeRecordsOf(h, source)),
        block_(path),
        record_(static_cast<size_t>(h.recordLength)) {
    OpenTarget(block_, h, path);
    schema_ = FindSchema(path, "");
    // Checkpoints before the indexes are written would show records without their keys, so a
    // dump with keys is restored without them.
    session_.emplace(block_, h.keys.empty() ? checkpoint : 0);
  }

  void ReadLines(std::istream& in) {
    std::string text;
    while (session_->goOn() && std::getline(in, text)) {
      ++line_;
      if (!Line(text)) break;
    }
  }

  // The exit code; complete when the target holds the whole dump.
  int Finish(bool& complete) {
    BuildIndexes();
    int64_t keyFailures = 0;
    if (ended_ && h_.salvage && !h_.keys.empty()) keyFailures = ComputeKeys(block_, h_, schema_);
    const std::string reached = "restored " + Counted(next_ - 1, "record") + " and " +
                                Counted(entries_, "entry", "entries");
    const int stopped = session_->Finish(reached, false);
    if (stopped >= 0) return stopped;
    if (!ended_) {
      std::cerr << "kestro: " << source_ << ": the dump ends before its E line (cut short?)\n";
      return kExitProblems;
    }
    complete = true;
    PrintRestored(keyFailures);
    return keyFailures != 0 ? kExitProblems : kExitOk;  // no keys computed, or some refused
  }

 private:
  // False when the restore stops reading: a failure, or the end line.
  bool Line(const std::string& text) {
    std::istringstream fields(text);
    char kind = 0;
    fields >> kind;
    if (kind == 'R') return Record(fields);
    if (!chainRestored_) {
      if (next_ != h_.lastRecord + 1)
        BadDump(source_, line_, "records are missing before this line");
      RestoreFreeChain(block_, h_);
      chainRestored_ = true;
    }
    if (kind == 'K') return Entry(fields);
    if (kind == 'E') {
      End(fields);
      return false;
    }
    BadDump(source_, line_, "a line of an unknown kind");
  }

  bool Record(std::istringstream& fields) {
    int32_t n = 0;
    std::string hex;
    fields >> n >> hex;
    if (n != next_) BadDump(source_, line_, "record " + std::to_string(next_) + " expected");
    try {
      const std::string bytes = FromHex(hex);
      if (bytes.size() != record_.size()) throw InputError("length");
      std::copy(bytes.begin(), bytes.end(), record_.begin());
    } catch (const InputError&) {
      BadDump(source_, line_,
              "the record is not " + std::to_string(h_.recordLength) + " bytes of hex");
    }
    const auto added = block_.fb().add(RecordBytes(record_));
    if (!added) {
      session_->Failed(Where(), "record: " + kestro::to_string(added.error()),
                       added.error().code());
      return false;
    }
    if (*added != n)
      BadDump(source_, line_, "record " + std::to_string(n) + " became " + std::to_string(*added));
    ++next_;
    session_->Done();
    return true;
  }

  bool Entry(std::istringstream& fields) {
    int key = 0;
    int32_t ref = 0;
    std::string hex;
    fields >> key >> ref >> hex;
    if (key < 1 || key > static_cast<int>(h_.keys.size()))
      BadDump(source_, line_, "no key " + std::to_string(key));
    if (ref < 1 || ref > h_.lastRecord || isFree_[static_cast<size_t>(ref)]) {
      BadDump(source_, line_,
              "an entry of record " + std::to_string(ref) +
                  (ref < 1 || ref > h_.lastRecord ? ", which the dump does not hold"
                                                  : ", which its free chain names as deleted"));
    }
    std::string keyBytes;
    try {
      keyBytes = block_.CutKey(key, FromHex(hex));
    } catch (const InputError&) {
      BadDump(source_, line_, "the key is not hex");
    }
    CheckAgainstSchema(key, ref, keyBytes);
    try {
      if (!builder_) builder_.emplace(block_);
      builder_->Add(key, keyBytes, ref);
    } catch (const ToolError& e) {
      session_->Failed(Where(), e.what());
      return false;
    }
    ++entries_;
    session_->Done();
    return true;
  }

  // With a schema of the file block's keys, an entry must be the key of its record's fields.
  void CheckAgainstSchema(int key, int32_t ref, const std::string& keyBytes) {
    if (!schema_ || static_cast<int>(schema_->keys.size()) != block_.keyCount()) return;
    block_.Check(block_.fb().get(ref, RecordBuffer(record_)),
                 "cannot read record " + std::to_string(ref), kExitProblems);
    const std::string expected = block_.CutKey(
        key, KeyFromRecord(*schema_, schema_->keys[static_cast<size_t>(key - 1)], record_.data()));
    if (expected != keyBytes) {
      BadDump(source_, line_,
              "key " + std::to_string(key) + " of record " + std::to_string(ref) +
                  " is not the key the schema makes of the record's fields");
    }
  }

  void End(std::istringstream& fields) {
    int64_t records = -1;
    int64_t written = -1;
    fields >> records >> written;
    if (records != next_ - 1 || written != entries_) {
      BadDump(source_, line_,
              "the dump's end counts " + std::to_string(records) +
                  (records == 1 ? " record and " : " records and ") + std::to_string(written) +
                  (written == 1 ? " entry" : " entries") + ", its lines hold " +
                  std::to_string(next_ - 1) + " and " + std::to_string(entries_) +
                  " (lines are missing)");
    }
    ended_ = true;
  }

  void BuildIndexes() {
    if (builder_ && !session_->failed()) {
      try {
        builder_->Finish({});
      } catch (const ToolError& e) {
        session_->Failed(source_, e.what());
      }
    }
    builder_.reset();
  }

  void PrintRestored(int64_t keyFailures) const {
    RestoreSummary r{path_.given, source_, next_ - 1, static_cast<int64_t>(h_.freeChain.size()),
                     entries_};
    if (keyFailures < 0) {
      r.keys = RestoreSummary::Keys::NotComputed;
    } else if (h_.salvage && !h_.keys.empty()) {
      r.keys = keyFailures > 0 ? RestoreSummary::Keys::ComputedWithFailures
                               : RestoreSummary::Keys::Computed;
    }
    if (json_) {
      PrintRestoredJson(r);
    } else {
      PrintRestoredText(r);
    }
  }

  std::string Where() const { return source_ + ":" + std::to_string(line_); }

  const bool json_;
  const std::string& source_;
  const FilePath& path_;
  const FullDumpHeader& h_;
  const std::vector<bool> isFree_;
  Block block_;
  std::vector<uint8_t> record_;
  std::optional<Schema> schema_;
  std::optional<WriteSession> session_;
  std::optional<IndexBuilder> builder_;
  int64_t line_ = 1;
  int32_t next_ = 1;
  int64_t entries_ = 0;
  bool chainRestored_ = false;
  bool ended_ = false;
};

int RestoreFullDump(std::istream& in, const std::string& source, const FilePath& path,
                    int64_t checkpoint, const FullDumpHeader& h, bool json, bool& complete) {
  DumpRestore restore(source, path, checkpoint, h, json);
  restore.ReadLines(in);
  return restore.Finish(complete);
}

}  // namespace

int LoadFullDump(std::istream& in, const std::string& source, const FilePath& path,
                 int64_t checkpoint, bool json) {
  std::string text;
  if (!std::getline(in, text)) BadDump(source, 1, "empty input: no dump header");
  const FullDumpHeader h = ParseFullDumpHeader(text, source);
  const TargetSnapshot before(path);
  bool complete = false;
  int code = kExitUsage;
  try {
    code = RestoreFullDump(in, source, path, checkpoint, h, json, complete);
  } catch (const ToolError& e) {
    before.PutBack();
    Fail(e.exitCode(),
         std::string(e.what()) + "; nothing was restored: " + path.given + " is as it was");
  }
  if (!complete) {
    before.PutBack();
    std::cerr << "kestro: nothing was restored: " << path.given << " is as it was\n";
  }
  return code;
}
}  // namespace kestro_cli
