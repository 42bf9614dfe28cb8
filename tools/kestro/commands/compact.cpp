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
#include "base/format_options.h"
#include "base/progress.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "examine/full_dump.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

struct CompactOptions {
  std::string source;
  std::string target;
  bool json = false;
};

// What a compact did; `done` once the copy is complete.
struct CompactReport {
  std::string source;
  std::string target;  // as given; empty in place
  bool done = false;
  int64_t copied = 0;
  int64_t freeLeftOut = 0;
  int64_t entries = 0;
  int64_t dangling = 0;  // entries of no live record, left out
  int indexes = 0;
  int64_t dataBefore = 0, dataAfter = 0;
  int64_t indexBefore = 0, indexAfter = 0;
};

void RemoveTarget(const FilePath& target) {
  for (const std::string& f : {target.dataFile(), target.indexFile(), target.schemaFile()})
    std::remove(f.c_str());
}

// The source as compact copies it: closed cleanly, with a sound free chain.
struct CompactSource {
  Block block;
  KestroSectionInfo records{};
  FreeChain chain;
  explicit CompactSource(const FilePath& path) : block(path) {}
};

void OpenSource(CompactSource& s, const std::string& sourceName, const FilePath& from) {
  s.block.Open(Access::ReadOnly);
  if (LeftOpen(s.block.fb())) {
    Fail(kExitUsage, sourceName + ": the files were not closed cleanly; " + RebuildAdvice(from) +
                         " (compact copies only what the headers count)");
  }
  s.records = s.block.Section(0);
  s.chain = WalkFreeChain(s.block.fb(), 0, s.records, "record free chain");
  if (!s.chain.sound) Fail(kExitProblems, sourceName + ": " + s.chain.problems.front());
}

// Makes the target's files, declared as the source's, with its schema beside them.
void CreateTarget(Block& target, const CompactSource& s, const FilePath& from, const FilePath& to) {
  target.Declare(s.records.slotSize, s.block.keySpecs());
  target.Create();
  if (const auto schema = SchemaTextFor(from, ""); schema) {
    std::ofstream(to.schemaFile(), std::ios::binary) << *schema;
  }
  target.Open(Access::ReadWrite);
}

// Adds the live records in their order; renumbered[n] is the new number of record n.
std::vector<int32_t> CopyRecords(const CompactSource& s, Block& target, WriteSession& session,
                                 const std::string& targetName, CompactReport& report) {
  std::vector<int32_t> renumbered(static_cast<size_t>(s.records.slotCount) + 1, 0);
  const auto length = static_cast<size_t>(s.records.slotSize);
  ReadRecords(s.block.fb(), s.records.slotSize, 1, s.records.slotCount,
              [&](int32_t n, const uint8_t* bytes) {
                if (!session.goOn()) return false;
                if (s.chain.isFree[n]) return true;
                const auto added = target.fb().add(RecordBytes(bytes, length));
                if (!added) {
                  session.Failed(
                      targetName,
                      "record " + std::to_string(n) + ": " + kestro::to_string(added.error()),
                      added.error().code());
                  return false;
                }
                renumbered[n] = *added;
                ++report.copied;
                return true;
              });
  return renumbered;
}

// The target's indexes are empty: each is written in one sorted pass from the source's entries,
// renumbered, so its pages come out full.
void CopyEntries(const CompactSource& s, Block& target, WriteSession& session,
                 const std::vector<int32_t>& renumbered, const std::string& targetName,
                 CompactReport& report) {
  try {
    IndexBuilder builder(target);
    for (int k = 1; k <= s.block.keyCount() && session.goOn(); ++k) {
      s.block.ForEachEntry(k, nullptr, [&](const kestro::Entry& e, int64_t) {
        if (!session.goOn()) return false;
        const int32_t ref = e.record();
        if (ref < 1 || ref > s.records.slotCount || renumbered[ref] == 0) {
          ++report.dangling;  // an entry of no live record: verify names it
          return true;
        }
        builder.Add(k, e.key(), renumbered[ref]);
        ++report.entries;
        return true;
      });
    }
    if (session.goOn()) builder.Finish({});
  } catch (const ToolError& e) {
    session.Failed(targetName, e.what());
  }
}

// Copies `from` into `to` (which must not exist); the exit code. The report is done when the
// copy is complete; a copy that stopped is removed.
int Compact(const std::string& sourceName, const FilePath& from, const std::string& targetName,
            const FilePath& to, CompactReport& report) {
  for (const std::string& f : {to.dataFile(), to.indexFile(), to.schemaFile()}) {
    if (FileLength(f) >= 0) UsageError(targetName + ": " + f + " exists already");
  }
  CompactSource source(from);
  OpenSource(source, sourceName, from);
  Block target(to);
  CreateTarget(target, source, from, to);
  WriteSession session(target, 0);
  const std::vector<int32_t> renumbered = CopyRecords(source, target, session, targetName, report);
  CopyEntries(source, target, session, renumbered, targetName, report);
  // The copy is removed when it stops: its files are not the user's to keep.
  const int stopped = session.Finish("copied " + Counted(report.copied, "record"), false);
  if (stopped >= 0) {
    RemoveTarget(to);
    std::cerr << "kestro: " << targetName << ": the unfinished copy was removed; " << sourceName
              << " is unchanged\n";
    return stopped;
  }
  const KestroFileBlockInfo before = source.block.Geometry();
  report.done = true;
  report.freeLeftOut = source.chain.length;
  report.indexes = source.block.keyCount();
  report.dataBefore = FileLength(before.dataName);
  report.dataAfter = FileLength(to.dataFile());
  if (report.indexes > 0) {
    report.indexBefore = FileLength(before.indexName);
    report.indexAfter = FileLength(to.indexFile());
  }
  return report.dangling > 0 ? kExitProblems : kExitOk;
}

void PrintCompactText(const CompactReport& r) {
  Summary() << "compacted " << r.source
            << (r.target.empty() ? std::string(" in place") : " into " + r.target) << ": "
            << Counted(r.copied, "record") << " (" << Counted(r.freeLeftOut, "free record")
            << " left out), " << Grouped(r.entries) << (r.entries == 1 ? " entry" : " entries")
            << " in " << r.indexes << " index" << (r.indexes == 1 ? "" : "es") << "; data file "
            << Grouped(r.dataBefore) << " -> " << Grouped(r.dataAfter) << " bytes";
  if (r.indexes > 0) {
    Summary() << ", index file " << Grouped(r.indexBefore) << " -> " << Grouped(r.indexAfter)
              << " bytes";
  }
  Summary() << '\n';
  if (r.dangling > 0) {
    Summary() << Grouped(r.dangling) << " entries of no live record were left out (kestro verify "
              << r.source << " names them)\n";
  }
}

void PrintCompactJson(const CompactReport& r) {
  nlohmann::ordered_json doc = {{"source", r.source}};
  doc["target"] =
      r.target.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.target);
  doc["inPlace"] = r.target.empty();
  doc["records"] = r.copied;
  doc["freeRecordsLeftOut"] = r.freeLeftOut;
  doc["entries"] = r.entries;
  doc["entriesOfNoRecordLeftOut"] = r.dangling;
  doc["indexes"] = r.indexes;
  doc["dataFile"] = {{"bytesBefore", r.dataBefore}, {"bytesAfter", r.dataAfter}};
  if (r.indexes > 0)
    doc["indexFile"] = {{"bytesBefore", r.indexBefore}, {"bytesAfter", r.indexAfter}};
  std::cout << JsonText(doc, 2) << '\n';
}

void PrintCompact(const CompactOptions& o, const CompactReport& r) {
  if (o.json) {
    PrintCompactJson(r);
  } else {
    PrintCompactText(r);
  }
}

// Without DST: the copy is made in a directory of its own beside the files, then its files take
// the place of the old ones. The old files are linked into that directory first, so that a whole
// file block is on disk at every moment: if the swap is cut short, the directory holds the old
// pair (NAME.MDA.old, NAME.MIN.old) and the new one.
void SwapInTheCopy(const std::string& sourceName, const FilePath& from, const std::string& work,
                   const FilePath& copy) {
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
}

int CompactInPlace(const std::string& sourceName, const FilePath& from, CompactReport& report) {
  const std::string work = from.directory + "/.kestro-compact-" + std::to_string(::getpid());
  if (::mkdir(work.c_str(), 0700) != 0) {
    Fail(kExitUsage, sourceName + ": cannot make the directory " + work +
                         " for the copy: " + std::strerror(errno));
  }
  const FilePath copy = ParseFilePath(work + "/" + from.name);
  int code = kExitUsage;
  try {
    code = Compact(sourceName, from, copy.given, copy, report);
  } catch (...) {
    std::filesystem::remove_all(work);
    throw;
  }
  // Stopped or failed, the copy was removed and the files are as they were.
  if (report.done) SwapInTheCopy(sourceName, from, work, copy);
  std::filesystem::remove_all(work);
  return code;
}

int RunCompact(const CompactOptions& o) {
  const FilePath from = ParseFilePath(o.source);
  CompactReport report;
  report.source = o.source;
  report.target = o.target;
  const int code = o.target.empty()
                       ? CompactInPlace(o.source, from, report)
                       : Compact(o.source, from, o.target, ParseFilePath(o.target), report);
  if (report.done) PrintCompact(o, report);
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
  AddJsonOutput(sub, o->json);
  sub->footer(
      "Live records are renumbered 1..N in their old order and every index entry follows its\n"
      "record; NAME.json is copied along. SRC is only read. An interrupted or failed compact\n"
      "removes the unfinished copy. In place, the copy is made beside SRC and then renamed over\n"
      "it, so the disk needs room for both; the old files are removed only once the new ones\n"
      "are in place.");
  sub->callback([o, &run] { run = [o] { return RunCompact(*o); }; });
}

}  // namespace kestro_cli
