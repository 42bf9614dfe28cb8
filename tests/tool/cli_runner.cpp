// The tool runner: fork, redirect, limit, exec.
#include "cli_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

// Runs the tool in a child process and hands back its exit code and output. The constructor forks
// and returns at once in the parent, while the child redirects its standard streams, applies the
// options and execs the tool. Wait reaps the child before it reads the output files; a child not
// waited for is killed by the destructor. Without KESTRO_CLI nothing is started and Wait returns
// code -1.
extern char** environ;

namespace kestro_cli_test {

namespace {

std::atomic<int> runCount{0};

}  // namespace

#ifdef KESTRO_CLI

Running::Running(const kestro_test::ScratchDir& dir, const std::vector<std::string>& args,
                 const RunOptions& options) {
  const int n = runCount++;
  out_ = dir.file(".stdout" + std::to_string(n));
  err_ = dir.file(".stderr" + std::to_string(n));
  std::vector<std::string> all = {KESTRO_CLI};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, since allocating is not async-signal-safe; the pointers reach into all,
  // which must stay unchanged until execve.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  // A failed fork leaves here too, with pid_ at -1, so started() is false.
  if (pid_ != 0) return;
  // The child: only async-signal-safe calls from here to exec.
  const int in = open(options.stdinFile.c_str(), O_RDONLY);
  // A caller's stdoutFile is opened without O_CREAT, so it must exist already.
  const int out = options.stdoutFile.empty()
                      ? open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                      : open(options.stdoutFile.c_str(), O_WRONLY);
  const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (options.fileSizeLimit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                       static_cast<rlim_t>(options.fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  execve(KESTRO_CLI, argv.data(), environ);
  // Reached only if execve fails; _exit skips the exit handlers and stdio buffers inherited from
  // the parent.
  _exit(127);
}

#else

Running::Running(const kestro_test::ScratchDir&, const std::vector<std::string>&,
                 const RunOptions&) {}

#endif

Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Running::Signal(int signo) const {
  if (pid_ > 0) kill(pid_, signo);
}

Result Running::Wait() {
  Result r;
  if (pid_ <= 0) return r;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may be reused, so Signal and the destructor must no longer see it.
  pid_ = -1;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out_);
  r.err = Slurp(err_);
  return r;
}

Result Kestro(const kestro_test::ScratchDir& dir, const std::vector<std::string>& args,
              const RunOptions& options) {
  Running running(dir, args, options);
  return running.Wait();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but inner blank lines are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace kestro_cli_test
