// What one run of one backend measured, and its form on the pipe from the child process that ran
// it to the parent that prints the table.
#pragma once

#include <cstdint>
#include <string>

#include "backend.h"

namespace bench {

constexpr int kPhaseCount = 6;
const char* PhaseName(Phase phase);  // "load", "lookup", ...

struct PhaseResult {
  bool ran = false;
  int64_t ops = 0;
  double seconds = 0;
  double NsPerOp() const { return ops > 0 ? seconds * 1e9 / static_cast<double>(ops) : 0; }
};

struct Result {
  std::string backend;
  int64_t n = 0;
  bool ok = false;
  PhaseResult phases[kPhaseCount];
  int64_t peakRssBytes = 0;  // beyond what the harness itself holds
  int64_t fileBytes = 0;     // after the load and the lookups, written back
  int64_t treeHeight = -1;
};

// One line per figure, "name value...".
std::string Serialize(const Result& result);
// Reads what Serialize wrote; false when a figure is missing or malformed.
bool Parse(const std::string& text, Result* result);

}  // namespace bench
