// kestro compact SRC DST: a copy of a file block without its free records and with indexes built
// afresh from the source's entries (in order, so their pages come out full). Records are
// renumbered 1..N in their old order; the source is only read.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "access/block.h"
#include "access/clean_close.h"
#include "access/index_builder.h"
#include "access/schema_files.h"
#include "access/write_session.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/progress.h"
#include "commands/commands.h"
#include "inspect/full_dump.h"
#include "inspect/walk.h"

namespace kestro_cli {

namespace {

struct CompactOptions {
  std::string source;
  std::string target;
};

void RemoveTarget(const FilePath& target) {
  for (const std::string& f : {target.dataFile(), target.indexFile(), target.schemaFile()})
    std::remove(f.c_str());
}

// What a compact did: records and entries copied, and what it left out.
struct CompactTally {
  int64_t copied = 0;
  int64_t entries = 0;
  int64_t dangling = 0;  // entries of no live record
};

// The live records of the source appended to the target in their old order; renumbered[n] is
// the number record n got (0 for a free one, or one not copied).
std::vector<int32_t> CopyRecords(const CompactOptions& o, Block& source, Block& target,
                                 const FreeChain& chain, WriteSession& session, CompactTally& t) {
  const KestroSectionInfo records = source.Section(0);
  std::vector<int32_t> renumbered(static_cast<size_t>(records.slotCount) + 1, 0);
  ReadRecords(
      source.fb(), records.slotSize, 1, records.slotCount, [&](int32_t n, const uint8_t* bytes) {
        if (!session.goOn()) return false;
        if (chain.isFree[n]) return true;
        const auto added =
            target.fb().add(RecordBytes(bytes, static_cast<size_t>(records.slotSize)));
        if (!added) {
          session.Failed(o.target,
                         "record " + std::to_string(n) + ": " + kestro::to_string(added.error()));
          return false;
        }
        renumbered[n] = *added;
        ++t.copied;
        return true;
      });
  return renumbered;
}

// Every entry of every index pointed at its record's new number. The target's indexes are
// empty: each is written in one sorted pass from the source's entries, so its pages come out
// full.
void CopyEntries(const CompactOptions& o, Block& source, Block& target,
                 const std::vector<int32_t>& renumbered, WriteSession& session, CompactTally& t) {
  const int32_t last = static_cast<int32_t>(renumbered.size()) - 1;
  try {
    IndexBuilder builder(target);
    for (int k = 1; k <= source.keyCount() && session.goOn(); ++k) {
      source.ForEachEntry(k, nullptr, [&](const kestro::Entry& e, int64_t) {
        if (!session.goOn()) return false;
        const int32_t ref = e.record();
        if (ref < 1 || ref > last || renumbered[ref] == 0) {
          ++t.dangling;  // an entry of no live record: verify names it
          return true;
        }
        builder.Add(k, e.key(), renumbered[ref]);
        ++t.entries;
        return true;
      });
    }
    if (session.goOn()) builder.Finish({});
  } catch (const ToolError& e) {
    session.Failed(o.target, e.what());
  }
}

void PrintCompactText(const CompactOptions& o, const Block& source, const FilePath& to,
                      const FreeChain& chain, const CompactTally& t) {
  const KestroFileBlockInfo before = source.Geometry();
  const size_t keys = static_cast<size_t>(source.keyCount());
  std::cout << "compacted " << o.source << " into " << o.target << ": " << Grouped(t.copied)
            << " records (" << Grouped(chain.length) << " free records left out), "
            << Grouped(t.entries) << " entries in " << keys << " index" << (keys == 1 ? "" : "es")
            << "; data file " << Grouped(FileLength(before.dataName)) << " -> "
            << Grouped(FileLength(to.dataFile())) << " bytes";
  if (keys > 0) {
    std::cout << ", index file " << Grouped(FileLength(before.indexName)) << " -> "
              << Grouped(FileLength(to.indexFile())) << " bytes";
  }
  std::cout << '\n';
  if (t.dangling > 0) {
    std::cout << Grouped(t.dangling) << " entries of no live record were left out (kestro verify "
              << o.source << " names them)\n";
  }
}

int RunCompact(const CompactOptions& o) {
  const FilePath from = ParseFilePath(o.source);
  const FilePath to = ParseFilePath(o.target);
  for (const std::string& f : {to.dataFile(), to.indexFile(), to.schemaFile()}) {
    if (FileLength(f) >= 0) UsageError(o.target + ": " + f + " exists already");
  }
  Block source(from);
  source.Open(Access::ReadOnly);
  if (LeftOpen(source.fb())) {
    Fail(kExitUsage, o.source + ": the files were not closed cleanly; " + RebuildAdvice(from) +
                         " (compact copies only what the headers count)");
  }
  const KestroSectionInfo records = source.Section(0);
  const FreeChain chain = WalkFreeChain(source.fb(), 0, records, "record free chain");
  if (!chain.sound) Fail(kExitProblems, o.source + ": " + chain.problems.front());

  Block target(to);
  target.Declare(records.slotSize, source.keySpecs());
  target.Create();
  if (const auto schema = SchemaTextFor(from, ""); schema) {
    std::ofstream(to.schemaFile(), std::ios::binary) << *schema;
  }
  target.Open(Access::ReadWrite);
  WriteSession session(target, 0);
  CompactTally tally;
  const std::vector<int32_t> renumbered = CopyRecords(o, source, target, chain, session, tally);
  CopyEntries(o, source, target, renumbered, session, tally);
  const int stopped = session.Finish("copied " + Grouped(tally.copied) + " records");
  if (stopped >= 0) {
    RemoveTarget(to);
    std::cerr << "kestro: " << o.target << ": the unfinished copy was removed; " << o.source
              << " is unchanged\n";
    return stopped;
  }
  PrintCompactText(o, source, to, chain, tally);
  return tally.dangling > 0 ? kExitProblems : kExitOk;
}

}  // namespace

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
