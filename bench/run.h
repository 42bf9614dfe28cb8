// The harness of one child process: runs the six phases of the workload on one backend, checks
// every answer, and measures time, peak memory and file sizes.
#pragma once

#include <string>

#include "backend.h"
#include "result.h"

namespace bench {

// Runs the workload with n entries in a fresh scratch directory below baseDir (removed at the
// end), timing the phases in CPU time of the process or, with wallClock, in wall time. A wrong
// answer or a failing store ends the process with a message on stderr.
Result RunBackend(const BackendLine& line, int64_t n, const std::string& baseDir, bool wallClock);

}  // namespace bench
