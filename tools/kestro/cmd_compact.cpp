// kestro compact SRC DST: a copy of a file block without its free records and with indexes built
// afresh from the source's entries (in order, so their pages come out full). Records are
// renumbered 1..N in their old order; the source is only read.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "clean_close.h"
#include "commands.h"
#include "errors.h"
#include "files.h"
#include "full_dump.h"
#include "progress.h"
#include "scan.h"
#include "schema_files.h"
#include "store.h"
#include "walk.h"
#include "write_session.h"

namespace kestro_cli {

namespace {

// Copies the live records of one file block into a new one, then carries each index entry over
// under its record's new number. RunCompact first makes sure that no target file exists and that
// the source was closed cleanly with a sound free chain. Records have to be copied before entries,
// because copying fills the table from old to new numbers that the entries are translated with. If
// the session is stopped or fails, the target files are deleted.
struct CompactOptions {
  std::string source;
  std::string target;
};

// Deletes whatever exists of the three target files; a failed removal is ignored. It may be called
// only after RunCompact found none of them present, so nothing from before this run is lost.
void RemoveTarget(const FilePath& target) {
  for (const std::string& f : {target.dataFile(), target.indexFile(), target.schemaFile()})
    std::remove(f.c_str());
}

int RunCompact(const CompactOptions& o) {
  const FilePath from = ParseFilePath(o.source);
  const FilePath to = ParseFilePath(o.target);
  for (const std::string& f : {to.dataFile(), to.indexFile(), to.schemaFile()}) {
    if (FileLength(f) >= 0) UsageError(o.target + ": " + f + " exists already");
  }
  Store source(from);
  source.Open(Access::ReadOnly);
  // The copy loop ends at the header's slotCount, so records written past it would be left out
  // without a word.
  if (LeftOpen(source)) {
    Fail(kExitUsage, o.source + ": the files were not closed cleanly; " + RebuildAdvice(source) +
                         " (compact copies only what the headers count)");
  }
  const KestroSectionInfo records = source.Section(0);
  const FreeChain chain = WalkFreeChain(source.fb(), 0, records, "record free chain");
  // isFree decides which records are dropped, so a chain that cannot be relied on might lose live
  // ones.
  if (!chain.sound) Fail(kExitProblems, o.source + ": " + chain.problems.front());
  const std::vector<KeyDeclaration> keys = source.keyDeclarations();

  Store target(to);
  // Record length and keys come from the source and must be declared before the files are created.
  target.Declare(records.slotSize, keys);
  target.Create();
  if (const auto schema = SchemaTextFor(from, ""); schema) {
    std::ofstream(to.schemaFile(), std::ios::binary) << *schema;
  }
  target.Open(Access::ReadWrite);
  WriteSession session(target, 0);
  // New number by old number, with 0 for a record that was not copied. With records 1..5 of which
  // 2 and 4 are free, 1, 3 and 5 become 1, 2 and 3.
  std::vector<int32_t> renumbered(static_cast<size_t>(records.slotCount) + 1, 0);
  int64_t copied = 0;
  ReadRecords(
      source.fb(), records.slotSize, 1, records.slotCount, [&](int32_t n, const uint8_t* bytes) {
        if (!session.goOn()) return false;
        if (chain.isFree[n]) return true;
        // The library writes the new record's number straight into the table.
        BTADDREC(target.fb(), &renumbered[n], bytes);
        if (!BTOK()) {
          session.Failed(o.target, "record " + std::to_string(n) + ": " + DescribeCode(BTERROR()));
          return false;
        }
        ++copied;
        return true;
      });
  int64_t entries = 0;
  int64_t dangling = 0;
  for (int k = 1; k <= source.keyCount() && session.goOn(); ++k) {
    IndexScan scan(source, k);
    for (bool more = scan.First(); more && session.goOn(); more = scan.Next()) {
      const int32_t ref = scan.ref();
      // The range test must come before the lookup. A 0 in the table means the entry points to a
      // free record.
      if (ref < 1 || ref > records.slotCount || renumbered[ref] == 0) {
        ++dangling;  // an entry of no live record: verify names it
        continue;
      }
      KeyString key{};
      ToKeyString(scan.key(), key);
      // The key's bytes are taken over from the source entry, so no schema is needed to build them
      // again.
      BTADDKEY(target.fb(), static_cast<int16_t>(k), renumbered[ref], key);
      if (!BTOK()) {
        session.Failed(o.target, "key " + std::to_string(k) + ": " + DescribeCode(BTERROR()));
        break;
      }
      ++entries;
    }
  }
  // A result of 0 or more is the exit code of a run that did not complete; a negative one means
  // that all was copied.
  const int stopped = session.Finish("copied " + Grouped(copied) + " records");
  if (stopped >= 0) {
    RemoveTarget(to);
    std::cerr << "kestro: " << o.target << ": the unfinished copy was removed; " << o.source
              << " is unchanged\n";
    return stopped;
  }
  KestroFileBlockInfo before{};
  KestroGetFileBlockInfo(source.fb(), &before);
  std::cout << "compacted " << o.source << " into " << o.target << ": " << Grouped(copied)
            << " records (" << Grouped(chain.length) << " free records left out), "
            << Grouped(entries) << " entries in " << keys.size() << " index"
            << (keys.size() == 1 ? "" : "es") << "; data file "
            << Grouped(FileLength(before.dataName)) << " -> " << Grouped(FileLength(to.dataFile()))
            << " bytes";
  if (!keys.empty()) {
    std::cout << ", index file " << Grouped(FileLength(before.indexName)) << " -> "
              << Grouped(FileLength(to.indexFile())) << " bytes";
  }
  std::cout << '\n';
  if (dangling > 0) {
    std::cout << Grouped(dangling) << " entries of no live record were left out (kestro verify "
              << o.source << " names them)\n";
    // The copy is complete and stays, but the exit code tells scripts that the source had
    // problems.
    return kExitProblems;
  }
  return kExitOk;
}

}  // namespace

// The options are shared with the callback because they must outlive this function. Parsing just
// stores the work in run, which the caller starts later, so run itself has to exist until parsing
// is over.
void AddCompactCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<CompactOptions>();
  CLI::App* sub = app.add_subcommand(
      "compact", "Copy a file block without its free records and with freshly built indexes");
  sub->add_option("SRC", o->source, "The file block to copy: DIR/NAME")->required();
  sub->add_option("DST", o->target, "The new file block: DIR/NAME (must not exist)")->required();
  sub->footer(
      "Live records are renumbered 1..N in their old order and every index entry follows its\n"
      "record; NAME.json is copied along. SRC is only read. An interrupted or failed compact\n"
      "removes the unfinished copy.");
  sub->callback([o, &run] { run = [o] { return RunCompact(*o); }; });
}

}  // namespace kestro_cli
