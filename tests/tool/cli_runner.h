// Running the kestro binary from a test as a user would: one child process per command, with
// its exit code, stdout and stderr captured in files of a scratch directory.
#pragma once

#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_cli_test {

struct Run {
  int code = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

// Runs `kestro args...` with stdin from stdinFile, in the working directory cwd (the test's
// own when empty). stderr is a file, so no progress bar is drawn.
Run RunKestro(const kestro_test::ScratchDir& dir, const std::vector<std::string>& args,
              const std::string& stdinFile = "/dev/null", const std::string& cwd = "");

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
std::vector<std::string> SplitLines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);

}  // namespace kestro_cli_test
