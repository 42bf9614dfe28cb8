// kestro rebuild: a consistent pair of files from the data file alone. The library makes the
// data header anew and empty indexes; the tool then deletes again the records that were on the
// old free chain (when it checks out) and, with a schema, adds every live record's keys.
#include <iostream>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "loader.h"
#include "progress.h"
#include "schema.h"
#include "store.h"
#include "walk.h"

namespace kestro_cli {

namespace {

struct RebuildOptions {
  std::string file;
  std::string schema;
  int recordLength = 0;
  std::vector<std::string> keys;
  bool emptyIndexes = false;
};

// What the files said before the rebuild.
struct OldState {
  bool headerRead = false;  // the data header was read (the open may still have failed later)
  bool opened = false;      // the whole file block opened
  int16_t openCode = 0;
  KestroSectionInfo records{};
  std::vector<KeyDeclaration> keys;  // when opened
};

OldState Probe(Store& store) {
  OldState old;
  old.openCode = store.TryOpen(Access::ReadOnly);
  old.opened = old.openCode == 0;
  old.records = store.Section(0);
  // A file block fresh from its declaration has section 0 all zero; an open that read the
  // data header holds its record length there even when it failed on the index file.
  old.headerRead = old.records.slotSize > 0;
  if (old.opened) {
    for (int k = 1; k <= store.keyCount(); ++k) {
      const KestroSectionInfo key = store.Section(k);
      old.keys.push_back({key.keyLength, key.allowDuplicates != 0});
    }
  }
  return old;
}

int RunRebuild(const RebuildOptions& o) {
  const FilePath path = ParseFilePath(o.file);
  const std::optional<Schema> schema = FindSchema(path, o.schema);
  if (schema && (o.recordLength != 0 || !o.keys.empty()))
    UsageError("give either a schema or --record-length and --key");
  Store store(path);
  OldState old = Probe(store);
  if (!old.headerRead) store.FailWith("cannot read the data file's header", old.openCode);
  if (!old.opened) {
    std::cout << "the files did not open (" << DescribeCode(old.openCode)
              << "); rebuilding from the data file\n";
  }

  int recordLength = old.records.slotSize;
  std::vector<KeyDeclaration> keys = old.keys;
  if (schema) {
    recordLength = schema->recordLength;
    keys = schema->Declarations();
  } else if (o.recordLength != 0 || !o.keys.empty()) {
    if (o.recordLength != 0) recordLength = o.recordLength;
    keys.clear();
    for (const std::string& k : o.keys) keys.push_back(ParseKeyDeclaration(k));
  } else if (!old.opened) {
    UsageError(o.file +
               ": the keys are not known from the files; give --schema, or --key for each key");
  }
  if (recordLength != old.records.slotSize) {
    UsageError(o.file + ": the record length would be " + std::to_string(recordLength) +
               " but the data file's is " + std::to_string(old.records.slotSize) +
               "; every record would be misread");
  }
  if (keys.size() > 8) UsageError("a file block has at most 8 keys");
  if (!schema && !keys.empty() && !o.emptyIndexes) {
    UsageError(o.file +
               ": without a schema the keys cannot be added again and every index would be left "
               "empty; give --schema, or --empty-indexes to rebuild all the same");
  }

  store.Declare(recordLength, keys);
  store.Rebuild();
  const KestroSectionInfo records = store.Section(0);
  std::cout << "rebuilt " << o.file << ": " << Grouped(records.slotCount) << " records of "
            << recordLength << " bytes, " << keys.size() << " empty index"
            << (keys.size() == 1 ? "" : "es") << '\n';
  bool complete = true;

  // The old chain is followed through the records themselves, which the rebuild left as they
  // were; deleting them again from the tail makes the same chain.
  KestroSectionInfo oldChain = old.records;
  oldChain.slotCount = records.slotCount;
  FreeChain chain;
  if (old.records.firstFree != -1 || old.records.freeCount != 0) {
    chain = WalkFreeChain(store.fb(), 0, oldChain, "the old record free chain");
    if (chain.wellFormed) {
      for (auto it = chain.order.rbegin(); it != chain.order.rend(); ++it) {
        BTDELETEREC(store.fb(), *it);
        store.Check("cannot delete record " + std::to_string(*it) + " again");
      }
      std::cout << "free records: " << Grouped(chain.length) << " deleted records stay deleted";
      if (chain.length != old.records.freeCount) {
        std::cout << " (the old header counted " << Grouped(old.records.freeCount) << ")";
      }
      std::cout << '\n';
    } else {
      complete = false;
      for (const std::string& p : chain.problems) std::cout << "free records: " << p << '\n';
      std::cout << "free records: not restored; records deleted before come back as live records\n";
      chain = FreeChain{};
      chain.isFree.assign(static_cast<size_t>(records.slotCount) + 1, false);
    }
  } else {
    chain.isFree.assign(static_cast<size_t>(records.slotCount) + 1, false);
    std::cout << "free records: none\n";
  }

  if (keys.empty()) {
    store.Close();
    return complete ? kExitOk : kExitProblems;
  }
  if (!schema) {
    store.Close();
    std::cout << "keys: not restored (no schema to compute them from); the indexes are empty\n";
    return kExitProblems;
  }
  RecordAdder adder(store, *schema);
  Progress progress("adding keys", records.slotCount);
  const auto start = std::chrono::steady_clock::now();
  int64_t restored = 0;
  int64_t failed = 0;
  ReadRecords(store.fb(), recordLength, 1, records.slotCount, [&](int32_t n, const uint8_t* bytes) {
    progress.Update(n);
    if (chain.isFree[n]) return true;
    const AddOutcome outcome = adder.AddKeys(n, bytes);
    if (outcome.ok) {
      ++restored;
      return true;
    }
    if (++failed <= 20) {
      progress.Finish();
      std::cout << "keys: record " << n << ": " << outcome.error << "; its keys are not indexed\n";
    }
    return true;
  });
  progress.Finish();
  store.Close();
  const double seconds = SecondsSince(start);
  std::cout << "keys: added the keys of " << Grouped(restored) << " records ("
            << Rate(restored, seconds) << ")";
  if (failed > 0) std::cout << "; " << Grouped(failed) << " records could not be indexed";
  std::cout << '\n';
  return complete && failed == 0 ? kExitOk : kExitProblems;
}

}  // namespace

void AddRebuildCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<RebuildOptions>();
  CLI::App* sub = app.add_subcommand(
      "rebuild", "Make a consistent file block anew from its data file, and re-index it");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("--schema", o->schema,
                  "Schema to re-add every record's keys (default: NAME.json beside the files)");
  sub->add_option("--record-length", o->recordLength,
                  "Without a schema: the record length (default: the data file's)");
  sub->add_option("--key", o->keys,
                  "Without a schema: a key LEN or LEN:dup, repeated (default: the index file's)")
      ->allow_extra_args(false);  // one value each: "--key 8 c2" leaves c2 to FILE
  sub->add_flag("--empty-indexes", o->emptyIndexes,
                "Without a schema: rebuild although every index is left empty");
  sub->footer(
      "The data header is made anew from the file's length and every index is emptied. Records\n"
      "that were on the old free chain are deleted again when that chain checks out (in range, no\n"
      "cycle); with a schema every live record's keys are added again. Exit 1 when something "
      "could\n"
      "not be restored (a broken free chain, keys without a schema, a refused key).");
  sub->callback([o, &run] { run = [o] { return RunRebuild(*o); }; });
}

}  // namespace kestro_cli
