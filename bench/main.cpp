// kestro_bench: one workload on KESTRO and the stores an application would pick instead, each
// backend in a process of its own, and one table of the results. With --scale it runs N = 10^5,
// 10^6 and 10^7 and writes the data the scaling plot is drawn from.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend.h"
#include "report.h"
#include "run.h"

extern char** environ;

namespace bench {
namespace {

constexpr int kResultFd = 3;  // a child writes its figures here, apart from anything on stdout

struct Options {
  std::vector<int64_t> ns = {1000000};
  std::vector<std::string> backends;
  std::string scratch;
  std::string dataDir;
  std::string child;
  bool wallClock = false;
  int jobs = 1;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kestro_bench [--n N[,N...]] [--scale] [--backends NAME[,NAME...]]\n"
               "                    [--jobs J] [--wall] [--dir SCRATCH] [--data DIR] [--list]\n"
               "  --n N       entries (default 1000000); several give one table each\n"
               "  --scale     N = 100000, 1000000 and 10000000\n"
               "  --backends  the lines to run (default all; --list names them)\n"
               "  --jobs J    run J backends at once (default 1)\n"
               "  --wall      time in wall-clock time, not in CPU time of the process\n"
               "  --dir       where the stores' scratch directories go (default $TMPDIR or /tmp)\n"
               "  --data      write one <backend>.tsv per backend there, ns/op against N\n");
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

int64_t ParseCount(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);  // takes 1e6 as well as 1000000
  if (end == text.c_str() || *end != '\0' || value < 1 || value > 2e9) {
    std::fprintf(stderr, "kestro_bench: not an entry count: %s\n", text.c_str());
    std::exit(2);
  }
  return static_cast<int64_t>(value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  const char* tmp = std::getenv("TMPDIR");
  options.scratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 == argc) {
        std::fprintf(stderr, "kestro_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--n") {
      options.ns.clear();
      for (const std::string& n : Split(value())) options.ns.push_back(ParseCount(n));
    } else if (arg == "--scale") {
      options.ns = {100000, 1000000, 10000000};
    } else if (arg == "--backends") {
      options.backends = Split(value());
    } else if (arg == "--jobs") {
      options.jobs = static_cast<int>(ParseCount(value()));
    } else if (arg == "--wall") {
      options.wallClock = true;
    } else if (arg == "--dir") {
      options.scratch = value();
    } else if (arg == "--data") {
      options.dataDir = value();
    } else if (arg == "--child") {
      options.child = value();
    } else if (arg == "--list") {
      for (const BackendLine& line : Backends())
        std::printf("%-12s %s\n", line.name.c_str(), line.description.c_str());
      std::exit(0);
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      Usage(stderr);
      std::exit(2);
    }
  }
  if (options.backends.empty())
    for (const BackendLine& line : Backends()) options.backends.push_back(line.name);
  for (const std::string& name : options.backends)
    if (FindBackend(name) == nullptr) {
      std::fprintf(stderr, "kestro_bench: no backend %s (--list names them)\n", name.c_str());
      std::exit(2);
    }
  return options;
}

// In the child: run one backend and hand the figures to the parent.
int RunChild(const Options& options) {
  const Result result = RunBackend(*FindBackend(options.child), options.ns.front(), options.scratch,
                                   options.wallClock);
  const std::string text = Serialize(result);
  return write(kResultFd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// In the parent: one backend running in a fresh process of this program.
struct Child {
  pid_t pid = -1;
  int resultFd = -1;
  double started = 0;
};

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Child Spawn(const std::string& name, int64_t n, const Options& options) {
  Child child;
  child.started = WallSeconds();
  // Both ends close on exec and lie above kResultFd, so the child keeps only its copy there.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  for (int& fd : pipeFds) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, kResultFd + 1);
    close(fd);
    fd = high;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kResultFd);
  const std::string count = std::to_string(n);
  std::vector<const char*> args = {"kestro_bench", "--child", name.c_str(),           "--n",
                                   count.c_str(),  "--dir",   options.scratch.c_str()};
  if (options.wallClock) args.push_back("--wall");
  args.push_back(nullptr);
  if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(args.data()),
                  environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  child.resultFd = pipeFds[0];
  return child;
}

// Reads the child's figures and waits for it; a child that failed gives a result marked so.
Result Collect(Child& child, const std::string& name, int64_t n) {
  Result result;
  result.backend = name;
  result.n = n;
  std::string text;
  char buffer[4096];
  for (ssize_t got; child.pid > 0 && (got = read(child.resultFd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  if (child.resultFd >= 0) close(child.resultFd);
  int status = 0;
  if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || !Parse(text, &result)) {
    result.ok = false;
  }
  std::fprintf(stderr, "%-12s N = %lld: %s (%.0f s)\n", name.c_str(), static_cast<long long>(n),
               result.ok ? "done" : "FAILED", WallSeconds() - child.started);
  return result;
}

// The backends of one N, up to options.jobs at a time, in the order given.
// Each result joins all as it comes, and the scaling data is written anew, so a long run that is
// stopped keeps what it measured.
std::vector<Result> RunBackends(int64_t n, const Options& options, std::vector<Result>& all) {
  const size_t count = options.backends.size();
  std::vector<Child> children(count);
  std::vector<Result> results;
  size_t next = 0;
  for (size_t done = 0; done < count; ++done) {
    while (next < count && next < done + static_cast<size_t>(options.jobs)) {
      children[next] = Spawn(options.backends[next], n, options);
      ++next;
    }
    results.push_back(Collect(children[done], options.backends[done], n));
    all.push_back(results.back());
    if (!options.dataDir.empty()) WriteScaleData(all, options.dataDir);
  }
  return results;
}

int RunAll(const Options& options) {
  std::vector<Result> all;
  bool failed = false;
  for (const int64_t n : options.ns) {
    const std::vector<Result> results = RunBackends(n, options, all);
    for (const Result& r : results) failed = failed || !r.ok;
    std::printf("\nTimes are %s.\n",
                options.wallClock ? "wall-clock time" : "CPU time of the process (user + system)");
    PrintTables(results, stdout);
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const bench::Options options = bench::ParseOptions(argc, argv);
  return options.child.empty() ? bench::RunAll(options) : bench::RunChild(options);
}
