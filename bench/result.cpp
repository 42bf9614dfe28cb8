// The text form of a Result: one line per figure, as a child process writes it to its parent.
#include "result.h"

#include <sstream>

namespace bench {

// Carries a Result between processes as lines of a name and its values. Serialize and Parse share
// the phase names given here, which must stay free of spaces because Parse reads word by word.
// Phases that didn't run are not written and keep their defaults in the Result that Parse fills.
const char* PhaseName(Phase phase) {
  static const char* const kNames[kPhaseCount] = {"load",      "lookup",    "scan",
                                                  "keytorank", "ranktokey", "delete"};
  return kNames[static_cast<int>(phase)];
}

std::string Serialize(const Result& r) {
  std::ostringstream out;
  // Seventeen significant digits bring a double back exactly.
  out.precision(17);
  out << "backend " << r.backend << "\nn " << r.n << "\n";
  for (int p = 0; p < kPhaseCount; ++p)
    if (r.phases[p].ran)
      out << "phase " << PhaseName(Phase(p)) << " " << r.phases[p].ops << " " << r.phases[p].seconds
          << "\n";
  // The ok line comes last, so a text that breaks off before it makes Parse return false.
  out << "rss " << r.peakRssBytes << "\nfiles " << r.fileBytes << "\nheight " << r.treeHeight
      << "\nok 1\n";
  return out.str();
}

bool Parse(const std::string& text, Result* r) {
  std::istringstream in(text);
  std::string word;
  bool ok = false;
  while (in >> word) {
    if (word == "backend") {
      in >> r->backend;
    } else if (word == "n") {
      in >> r->n;
    } else if (word == "phase") {
      std::string name;
      PhaseResult phase;
      in >> name >> phase.ops >> phase.seconds;
      phase.ran = true;
      int p = 0;
      while (p < kPhaseCount && name != PhaseName(Phase(p))) ++p;
      if (p == kPhaseCount) return false;
      r->phases[p] = phase;
    } else if (word == "rss") {
      in >> r->peakRssBytes;
    } else if (word == "files") {
      in >> r->fileBytes;
    } else if (word == "height") {
      in >> r->treeHeight;
    } else if (word == "ok") {
      in >> ok;
    } else {
      return false;
    }
    // Catches a value that is absent or not a number, right after its name.
    if (!in) return false;
  }
  r->ok = ok;
  return ok;
}

}  // namespace bench
