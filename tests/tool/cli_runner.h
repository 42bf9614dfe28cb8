// Running the kestro tool as a user runs it: a child process per command, with its exit code,
// stdout and stderr, in the foreground or in the background (to signal it while it works), and
// optionally with a limit on the size of the files it writes (a disk that fills up).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_cli_test {

struct Result {
  int code = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdinFile = "/dev/null";
  int64_t fileSizeLimit = -1;  // RLIMIT_FSIZE of the child in bytes; -1 for none
  std::string stdoutFile{};  // where stdout goes (e.g. /dev/full); a file of the test's when empty
  std::string cwd;           // the child's working directory; the test's own when empty
};

// A tool process started in the background. stdout and stderr go to files of the directory
// (never a terminal, so no progress bar is drawn).
class Running {
 public:
  Running(const kestro_test::ScratchDir& dir, const std::vector<std::string>& args,
          const RunOptions& options = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signo) const;
  Result Wait();

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

Result Kestro(const kestro_test::ScratchDir& dir, const std::vector<std::string>& args,
              const RunOptions& options = {});

std::string Slurp(const std::string& path);
std::vector<std::string> Lines(const std::string& text);
void WriteText(const std::string& path, const std::string& text);
bool Contains(const std::string& text, const std::string& part);

}  // namespace kestro_cli_test
