// No failure reported as success: output that cannot be written, a data file cut short, files
// beside the block that cannot be written (each named with its cause), and the inputs a load
// waits on (a named pipe, a pipe that stays open until Ctrl-C).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::Running;
using kestro_cli_test::RunOptions;
using kestro_cli_test::WriteText;
using kestro_test::ScratchDir;

constexpr const char* kSchema = R"({"recordLength": 16,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 12, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false}]})";

std::string Rows(int from, int to) {
  std::string csv;
  for (int i = from; i <= to; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  return csv;
}

class Failures : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.file("schema.json"), kSchema);
    ASSERT_EQ(Run({"create", File("t"), "--schema", dir_.file("schema.json")}).code, 0);
  }
  void Load(int rows) {
    WriteText(dir_.file("in.csv"), "id,name\n" + Rows(1, rows));
    const Result r = Run({"load", File("t"), dir_.file("in.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args, RunOptions options = {}) {
    return Kestro(dir_, args, options);
  }

  ScratchDir dir_;
};

TEST_F(Failures, OutputThatCannotBeWrittenIsAFailure) {
  Load(2000);  // more output than any buffer holds
  const std::vector<std::vector<std::string>> commands = {
      {"dump", File("t")},
      {"dump", File("t"), "--format", "csv"},
      {"dump", File("t"), "--format", "kestro"},
      {"find", File("t"), "--key", "id", "5"},
      {"range", File("t"), "--key", "id"},
      {"stats", File("t"), "--key", "id"},
      {"info", File("t")},
      {"verify", File("t")},
  };
  RunOptions full;
  full.stdoutFile = "/dev/full";
  for (const auto& command : commands) {
    const std::string what = command[0] + (command.size() > 2 ? " " + command[2] : "");
    const Result r = Run(command, full);
    EXPECT_NE(r.code, 0) << what;
    EXPECT_TRUE(Contains(r.err, "cannot write the output")) << what << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, "No space left")) << what << ": " << r.err;
  }
}

// A file the command writes beside the file block is in the way (a directory of its name): the
// command fails, naming that file and the cause.
TEST_F(Failures, AFileThatCannotBeWrittenIsNamedWithItsCause) {
  Load(10);
  const std::string dump = File("t.dump");
  WriteText(dump, Run({"dump", File("t"), "--format", "kestro"}).out);
  struct Case {
    const char* what;
    std::string blocked;  // made a directory before the command
    std::vector<std::string> command;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rebuild --schema stores the schema",
       File("t.json"),
       {"rebuild", File("t"), "--schema", File("schema.json")},
       1,
       File("t.json") + ": cannot write the schema: Is a directory"},
      {"rebuild saves a partial last record",
       File("t.MDA.partial"),
       {"rebuild", File("t"), "--schema", File("schema.json")},
       2,
       File("t.MDA.partial") + ": cannot save the partial last record: Is a directory"},
      {"a restore writes the dump's schema",
       File("r.json"),
       {"load", File("r"), dump, "--format", "kestro"},
       2,
       File("r.json") + ": cannot write the schema: Is a directory"},
      {"stats draws a picture",
       File("h.png"),
       {"stats", File("t"), "--key", "id", "--png", File("h.png")},
       2,
       File("h.png") + ": cannot write the picture: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(File("t.json"));
    WriteText(File("t.json"), kestro_cli_test::Slurp(File("schema.json")));
    if (std::string(c.what).find("partial") != std::string::npos) {
      std::ofstream(File("t.MDA"), std::ios::app) << "part";  // a write cut short
    }
    std::filesystem::remove(c.blocked);
    ASSERT_TRUE(std::filesystem::create_directory(c.blocked));
    const Result r = Run(c.command);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    std::filesystem::remove(c.blocked);
  }
  // A file block in the root directory is named as such, not as "//NAME.MDA".
  const Result root = Run({"info", "/kestro-none"});
  EXPECT_EQ(root.code, 2);
  EXPECT_TRUE(Contains(root.err, ": /kestro-none.MDA does not exist")) << root.err;
  // A value its key's field cannot hold names the file block it was meant for.
  const Result value = Run({"find", File("t"), "--key", "id", "abc"});
  EXPECT_EQ(value.code, 2);
  EXPECT_TRUE(Contains(value.err, File("t") + ": key value: id: \"abc\" is not")) << value.err;
}

TEST_F(Failures, ADataFileCutShortIsReportedByDumpAndInfo) {
  Load(100);
  ASSERT_EQ(::truncate(File("t.MDA").c_str(), 256 + 16 * 40 + 5), 0);  // 40 records and a part
  const Result dump = Run({"dump", File("t"), "--format", "csv"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_EQ(Lines(dump.out).size(), 41u) << "the header row and the 40 whole records";
  EXPECT_TRUE(Contains(dump.err, "40")) << dump.err;
  EXPECT_TRUE(Contains(dump.err, "100")) << dump.err;
  EXPECT_TRUE(Contains(dump.err, "kestro rebuild")) << dump.err;

  const Result info = Run({"info", File("t")});
  EXPECT_TRUE(Contains(info.out, "40 whole records in the file")) << info.out;
  EXPECT_TRUE(Contains(info.out + info.err, "cut short")) << info.out << info.err;
}

TEST_F(Failures, ALoadReadsANamedPipe) {
  const std::string fifo = File("rows.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Running load(dir_, {"load", File("t"), fifo});
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string text = "id,name\n" + Rows(1, 300);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  writer.join();
  const Result r = load.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "loaded 300 records")) << r.out;
}

// `tail -f log | kestro load`: the input never ends, and Ctrl-C must stop the load at once,
// keeping what was read.
TEST_F(Failures, CtrlCStopsALoadThatWaitsOnAPipe) {
  const std::string fifo = File("stdin.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunOptions options;
  options.stdinFile = fifo;
  Running load(dir_, {"load", File("t"), "-"}, options);
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // meets the load's open of its stdin
  ASSERT_GE(fd, 0);
  const std::string text = "id,name\n" + Rows(1, 20);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rows are read; it waits
  load.Signal(SIGINT);
  const auto sent = std::chrono::steady_clock::now();
  const Result r = load.Wait();
  const auto waited = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_TRUE(Contains(r.err, "--skip 20")) << "how to go on: " << r.err;
  EXPECT_LT(waited, std::chrono::seconds(5)) << "stopped only when the pipe was closed";
  const Result dump = Run({"dump", File("t"), "--format", "csv"});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(Lines(dump.out).size(), 21u) << dump.out;
}

// A writer holds the files: salvage reads a copy, whose free chain still tells the deleted records;
// no copy stays behind, whether the files open as a copy or not at all.
TEST_F(Failures, SalvageOfFilesInUseShowsNoFreeRecordAndLeavesNoCopy) {
  Load(10);
  ASSERT_EQ(Run({"delete", File("t"), "--record", "3"}).code, 0);
  ScratchDir temp;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {  // another program with the files open for writing, others denied
    TaskHandle task = nullptr;
    BTNEWTASK(&task, kestro_test::PString(dir_.path()), 0);
    BTSETOPENMODE(task, 18);
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task, kestro_test::PString("t"), 16, 1,
                   kestro_test::KeyDescription({{4, 0}}));
    BTOPENFILEBLOCK(fb);
    const char opened = BTOK() ? 'y' : 'n';
    char byte = 0;
    if (::write(ready[1], &opened, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');
  const Result held = Run({"dump", File("t"), "--salvage", "--format", "csv"});
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(held.code, 0) << held.err;
  EXPECT_EQ(Lines(held.out).size(), 10u) << "the header and 9 live records:\n" << held.out;
  EXPECT_FALSE(Contains(held.out, "\n3,")) << held.out;

  ASSERT_EQ(::unlink(File("t.MIN").c_str()), 0);  // the files do not open at all now
  const Result missing = Run({"dump", File("t"), "--salvage", "--format", "csv"});
  EXPECT_EQ(missing.code, 0) << missing.err;
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "a copy was left in " << temp.path();
}

}  // namespace

#endif  // KESTRO_CLI
