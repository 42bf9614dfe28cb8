// The steps of a resume, each refusing before anything is changed.
#include "access/load_resume.h"

#include <optional>

#include "base/errors.h"
#include "base/figures.h"
#include "base/settings.h"

namespace kestro_cli {

namespace {

// --resume: the position of the files' last commit, refused (before anything is changed) when
// there is none or this load's options would do otherwise with a line.
LoadPosition ResumePoint(const std::string& tag, const std::string& file, const LoadPosition& now) {
  if (tag.empty()) {
    UsageError(file +
               ": nothing to resume: the files' last commit holds no position of a load (the "
               "last load ran to its end, or was stopped and closed the files: its last message "
               "names the --skip to go on with)");
  }
  const std::optional<LoadPosition> at = DecodeLoadPosition(tag);
  if (!at) {
    UsageError(file +
               ": nothing to resume: the tag of the files' last commit is not a "
               "position of kestro load");
  }
  const std::string differ = OptionsDiffer(*at, now);
  if (!differ.empty()) {
    UsageError(file + ": cannot resume: " + differ +
               "; give the options of the interrupted load; nothing was changed");
  }
  return *at;
}

// --resume: reads again, without taking them, the rows the interrupted load took before its
// last commit, and checks that the input is the one it read, byte for byte up to there.
PassedRows PassOverTakenRows(InputReader& reader, const LoadPosition& at, const std::string& file,
                             const std::string& input) {
  PassedRows passed;
  InputRow row;
  while (passed.rows < at.rows && reader.taken() < at.offset && reader.Next(row)) {
    ++passed.rows;
    passed.line = row.line;
  }
  const int64_t taken = reader.taken();
  if (taken < at.offset) {
    UsageError(input + ": not the input of the interrupted load: it ends at byte " +
               Grouped(taken) + ", before byte " + Grouped(at.offset) +
               " where that load's last commit stands; nothing was changed");
  }
  if (taken != at.offset || passed.rows != at.rows || reader.digest() != at.inputDigest) {
    UsageError(input + ": not the input of the interrupted load: its first " + Grouped(at.offset) +
               " bytes (through line " + Grouped(at.line) +
               ") are not those that load read; nothing was changed");
  }
  if (at.rows == 0) {
    Note() << "kestro: " << file << ": resuming from the first row of " << input
           << " (the interrupted load had committed none)\n";
  } else {
    Note() << "kestro: " << file << ": resuming after line " << Grouped(at.line) << " of " << input
           << " (" << Counted(at.rows, "row")
           << " the interrupted load took before its last commit)\n";
  }
  return passed;
}

}  // namespace

PassedRows ResumeAtLastCommit(Block& block, InputReader& reader, const std::string& file,
                              const std::string& input, const LoadPosition& options) {
  const LoadPosition at = ResumePoint(block.ReadLastCommit(), file, options);
  const PassedRows passed = PassOverTakenRows(reader, at, file, input);
  block.CutBackToLastCommit();
  return passed;
}

}  // namespace kestro_cli
