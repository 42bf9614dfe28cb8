// kestro compact SRC [DST]: a copy of a file block without its free records and with indexes
// built afresh from the source's entries (in order, so their pages come out full). Records are
// renumbered 1..N in their old order; the source is only read. Without DST the copy is made in a
// directory beside SRC and then put in SRC's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
#include "base/settings.h"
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

// Copies `from` into `to` (which must not exist); the exit code, and `summary` says what was done.
int Compact(const std::string& sourceName, const FilePath& from, const std::string& targetName,
            const FilePath& to, std::string& summary) {
  for (const std::string& f : {to.dataFile(), to.indexFile(), to.schemaFile()}) {
    if (FileLength(f) >= 0) UsageError(targetName + ": " + f + " exists already");
  }
  Block source(from);
  source.Open(Access::ReadOnly);
  if (LeftOpen(source.fb())) {
    Fail(kExitUsage, sourceName + ": the files were not closed cleanly; " + RebuildAdvice(from) +
                         " (compact copies only what the headers count)");
  }
  const KestroSectionInfo records = source.Section(0);
  const FreeChain chain = WalkFreeChain(source.fb(), 0, records, "record free chain");
  if (!chain.sound) Fail(kExitProblems, sourceName + ": " + chain.problems.front());
  const std::vector<kestro::KeySpec> keys = source.keySpecs();

  Block target(to);
  target.Declare(records.slotSize, keys);
  target.Create();
  if (const auto schema = SchemaTextFor(from, ""); schema) {
    std::ofstream(to.schemaFile(), std::ios::binary) << *schema;
  }
  target.Open(Access::ReadWrite);
  WriteSession session(target, 0);
  std::vector<int32_t> renumbered(static_cast<size_t>(records.slotCount) + 1, 0);
  int64_t copied = 0;
  ReadRecords(
      source.fb(), records.slotSize, 1, records.slotCount, [&](int32_t n, const uint8_t* bytes) {
        if (!session.goOn()) return false;
        if (chain.isFree[n]) return true;
        const auto added =
            target.fb().add(RecordBytes(bytes, static_cast<size_t>(records.slotSize)));
        if (!added) {
          session.Failed(targetName,
                         "record " + std::to_string(n) + ": " + kestro::to_string(added.error()),
                         added.error().code());
          return false;
        }
        renumbered[n] = *added;
        ++copied;
        return true;
      });
  int64_t entries = 0;
  int64_t dangling = 0;
  // The target's indexes are empty: each is written in one sorted pass from the source's
  // entries, renumbered, so its pages come out full.
  try {
    IndexBuilder builder(target);
    for (int k = 1; k <= source.keyCount() && session.goOn(); ++k) {
      source.ForEachEntry(k, nullptr, [&](const kestro::Entry& e, int64_t) {
        if (!session.goOn()) return false;
        const int32_t ref = e.record();
        if (ref < 1 || ref > records.slotCount || renumbered[ref] == 0) {
          ++dangling;  // an entry of no live record: verify names it
          return true;
        }
        builder.Add(k, e.key(), renumbered[ref]);
        ++entries;
        return true;
      });
    }
    if (session.goOn()) builder.Finish({});
  } catch (const ToolError& e) {
    session.Failed(targetName, e.what());
  }
  // The copy is removed when it stops: its files are not the user's to keep.
  const int stopped = session.Finish("copied " + Counted(copied, "record"), false);
  if (stopped >= 0) {
    RemoveTarget(to);
    std::cerr << "kestro: " << targetName << ": the unfinished copy was removed; " << sourceName
              << " is unchanged\n";
    return stopped;
  }
  const KestroFileBlockInfo before = source.Geometry();
  summary = ": " + Counted(copied, "record") + " (" + Counted(chain.length, "free record") +
            " left out), " + Grouped(entries) + (entries == 1 ? " entry" : " entries") + " in " +
            std::to_string(keys.size()) + " index" + (keys.size() == 1 ? "" : "es") +
            "; data file " + Grouped(FileLength(before.dataName)) + " -> " +
            Grouped(FileLength(to.dataFile())) + " bytes";
  if (!keys.empty()) {
    summary += ", index file " + Grouped(FileLength(before.indexName)) + " -> " +
               Grouped(FileLength(to.indexFile())) + " bytes";
  }
  summary += '\n';
  if (dangling > 0) {
    summary += Grouped(dangling) + " entries of no live record were left out (kestro verify " +
               sourceName + " names them)\n";
    return kExitProblems;
  }
  return kExitOk;
}

// Without DST: the copy is made in a directory of its own beside the files, then its files take
// the place of the old ones. The old files are linked into that directory first, so that a whole
// file block is on disk at every moment: if the swap is cut short, the directory holds the old
// pair (NAME.MDA.old, NAME.MIN.old) and the new one.
int CompactInPlace(const std::string& sourceName, const FilePath& from) {
  const std::string work = from.directory + "/.kestro-compact-" + std::to_string(::getpid());
  if (::mkdir(work.c_str(), 0700) != 0) {
    Fail(kExitUsage, sourceName + ": cannot make the directory " + work +
                         " for the copy: " + std::strerror(errno));
  }
  const FilePath copy = ParseFilePath(work + "/" + from.name);
  std::string summary;
  int code = kExitUsage;
  try {
    code = Compact(sourceName, from, copy.given, copy, summary);
  } catch (...) {
    std::filesystem::remove_all(work);
    throw;
  }
  if (summary.empty()) {  // stopped or failed: the copy was removed, the files are as they were
    std::filesystem::remove_all(work);
    return code;
  }
  const bool keys = FileLength(copy.indexFile()) >= 0;
  const std::vector<std::string> swapped =
      keys ? std::vector<std::string>{".MDA", ".MIN"} : std::vector<std::string>{".MDA"};
  for (const std::string& extension : swapped) {
    const std::string old = from.directory + "/" + from.name + extension;
    if (::link(old.c_str(), (work + "/" + from.name + extension + ".old").c_str()) != 0) {
      const std::string cause = std::strerror(errno);
      std::filesystem::remove_all(work);
      Fail(kExitUsage, sourceName + ": cannot keep " + old + " while the copy takes its place: " +
                           cause + "; the file block is unchanged");
    }
  }
  for (const std::string& extension : swapped) {
    const std::string old = from.directory + "/" + from.name + extension;
    if (::rename((work + "/" + from.name + extension).c_str(), old.c_str()) != 0) {
      Fail(kExitUsage, sourceName + ": cannot put the compacted " + extension + " file in place: " +
                           std::strerror(errno) + "; the old files are kept in " + work + " as " +
                           from.name + ".MDA.old and " + from.name + ".MIN.old: move them back");
    }
  }
  if (const int dir = ::open(from.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);  // the renames are durable before the old files go
    ::close(dir);
  }
  std::filesystem::remove_all(work);
  Summary() << "compacted " << sourceName << " in place" << summary;
  return code;
}

int RunCompact(const CompactOptions& o) {
  const FilePath from = ParseFilePath(o.source);
  if (o.target.empty()) return CompactInPlace(o.source, from);
  std::string summary;
  const int code = Compact(o.source, from, o.target, ParseFilePath(o.target), summary);
  Summary() << "compacted " << o.source << " into " << o.target << summary;
  return code;
}

}  // namespace

void AddCompactCommand(CLI::App& app, Command& run) {
  auto o = std::make_shared<CompactOptions>();
  CLI::App* sub = app.add_subcommand(
      "compact", "Copy a file block without its free records and with freshly built indexes");
  sub->add_option("SRC", o->source, "The file block to copy: DIR/NAME")->required();
  sub->add_option("DST", o->target,
                  "The new file block: DIR/NAME (must not exist); without it SRC is compacted in "
                  "place");
  sub->footer(
      "Live records are renumbered 1..N in their old order and every index entry follows its\n"
      "record; NAME.json is copied along. SRC is only read. An interrupted or failed compact\n"
      "removes the unfinished copy. In place, the copy is made beside SRC and then renamed over\n"
      "it, so the disk needs room for both; the old files are removed only once the new ones\n"
      "are in place.");
  sub->callback([o, &run] { run = [o] { return RunCompact(*o); }; });
}

}  // namespace kestro_cli
