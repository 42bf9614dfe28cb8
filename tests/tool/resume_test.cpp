// load --resume after a crash: a load killed mid-way (SIGKILL, so nothing of it closes the files)
// goes on from the line its last commit covers, and the result is the file block a load that ran
// through makes, record for record and entry for entry; a resume is refused, changing nothing,
// when there is nothing to resume or the input or the options are not those of the interrupted
// load; a resume can itself be killed and resumed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::Running;
using kestro_cli_test::RunOptions;
using kestro_cli_test::WriteText;
using kestro_test::FileSize;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;

constexpr int kRows = 200000;
constexpr int kHead = 10;  // rows loaded before, so that the load checkpoints as it goes

constexpr const char* kSchema = R"({"recordLength": 32,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 20, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"]},
           {"name": "name", "parts": ["name"], "duplicates": true}]})";

std::string Rows(int from, int to) {
  std::string csv = "id,name\n";
  for (int i = from; i <= to; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(int64_t{i} * 7919 % 100003) + "\n";
  return csv;
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(File("schema.json"), kSchema);
    WriteText(File("head.csv"), Rows(1, kHead));
    WriteText(File("rest.csv"), Rows(kHead + 1, kRows));
    // The file blocks every resumed load must end up as: the same rows loaded without a crash,
    // after the head rows (ref) or into an empty file block (ref0).
    for (const bool withHead : {true, false}) {
      const std::string ref = withHead ? "ref" : "ref0";
      Fresh(ref, withHead);
      ASSERT_EQ(Run({"load", File(ref), File("rest.csv")}).code, 0);
    }
  }
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Kestro(dir_, args, options);
  }

  // A new file block NAME, holding the head rows when `withHead`.
  void Fresh(const std::string& name, bool withHead) {
    for (const char* ext : {".MDA", ".MIN", ".MJL", ".json"})
      std::remove((File(name) + ext).c_str());
    ASSERT_EQ(Run({"create", File(name), "--schema", File("schema.json")}).code, 0);
    if (withHead) {
      ASSERT_EQ(Run({"load", File(name), File("head.csv")}).code, 0);
    }
  }

  // Loads rest.csv into t (with `options`) and kills the load with SIGKILL once the data file
  // holds `records` records.
  void KillLoadAt(int64_t records, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"load", File("t"), File("rest.csv"), "--checkpoint", "5000"};
    args.insert(args.end(), options.begin(), options.end());
    Running load(dir_, args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((FileSize(File("t.MDA")) - 256) / 32 < records &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    load.Signal(SIGKILL);
    ASSERT_EQ(load.Wait().code, 128 + SIGKILL) << "the load ended before it was killed";
  }

  // t holds what the reference holds: the same record bytes at the same numbers, the same
  // entries.
  void ExpectAsReference(const std::string& ref = "ref") {
    EXPECT_EQ(ReadFileBytes(File("t.MDA")), ReadFileBytes(File(ref + ".MDA")));
    for (const char* key : {"id", "name"}) {
      const Result mine = Run({"dump", File("t"), "--key", key, "--format", "csv"});
      ASSERT_EQ(mine.code, 0) << mine.err;
      EXPECT_TRUE(mine.out == Run({"dump", File(ref), "--key", key, "--format", "csv"}).out)
          << "the entries of key " << key << " differ";
    }
    const Result verify = Run({"verify", File("t")});
    EXPECT_EQ(verify.code, 0) << verify.out;
  }

  ScratchDir dir_;
};

TEST_F(Resume, AKilledLoadGoesOnFromItsLastCommitWithoutDuplicatesOrGaps) {
  struct Case {
    const char* what;
    bool withHead;   // false: a load into an empty file block, which builds its indexes at the end
    bool fromStdin;  // the resume reads the input from stdin
    std::vector<std::string> options;  // of the killed load and its resume
  };
  // Written behind, the data file grows as the small cache gives its blocks back and at each
  // checkpoint; the records held when the kill comes are lost, and the resume adds them again.
  const std::vector<std::string> behind = {"--write-behind", "--record-cache", "256K"};
  for (const Case& c :
       {Case{"into a file block that holds records", true, false, {}},
        Case{"the input given again on stdin", true, true, {}},
        Case{"into an empty file block", false, false, {}},
        Case{"written behind, into a file block that holds records", true, false, behind},
        Case{"written behind, into an empty file block", false, false, behind}}) {
    SCOPED_TRACE(c.what);
    Fresh("t", c.withHead);
    KillLoadAt(60000, c.options);
    RunOptions options;
    std::string input = File("rest.csv");
    if (c.fromStdin) options.stdinFile = input, input = "-";
    std::vector<std::string> args = {"load", File("t"), input, "--resume", "--checkpoint", "5000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = Run(args, options);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        Contains(r.err, c.withHead ? "resuming after line " : "resuming from the first row"))
        << r.err;
    ExpectAsReference(c.withHead ? "ref" : "ref0");
  }
}

TEST_F(Resume, AResumeThatIsKilledResumesAgainAndAFinishedOneHasNothingToResume) {
  Fresh("t", true);
  KillLoadAt(40000);
  // The resume is killed in turn, further on.
  Running again(dir_, {"load", File("t"), File("rest.csv"), "--resume", "--checkpoint", "5000"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((FileSize(File("t.MDA")) - 256) / 32 < 120000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  again.Signal(SIGKILL);
  ASSERT_EQ(again.Wait().code, 128 + SIGKILL);
  Result r = Run({"load", File("t"), File("rest.csv"), "--resume"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectAsReference();

  const std::vector<uint8_t> data = ReadFileBytes(File("t.MDA"));
  r = Run({"load", File("t"), File("rest.csv"), "--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "nothing to resume")) << r.err;
  EXPECT_EQ(ReadFileBytes(File("t.MDA")), data);
}

// Each refusal names why and changes nothing; the crashed load can still be resumed after them.
// A record half written after the last commit that no live journal covers (appends that an
// earlier build left past a commit, or a writer without the journal) makes the files unclean: a
// plain load is refused without dropping the place that commit keeps, and the resume cuts the
// half record off.
TEST_F(Resume, AResumeWithAnotherInputOrOtherOptionsIsRefused) {
  Fresh("t", true);
  KillLoadAt(60000);
  // A plain open rolls the files back to the last commit and keeps its place.
  ASSERT_EQ(Run({"info", File("t")}).code, 0);
  std::vector<uint8_t> tail = ReadFileBytes(File("t.MDA"));
  tail.resize(tail.size() + 20, 0x5A);
  kestro_test::WriteFileBytes(File("t.MDA"), tail);
  WriteText(File("other.csv"), Rows(kHead + 2, kRows));  // another first row
  WriteText(File("short.csv"), Rows(kHead + 1, kHead + 100));
  std::string tsv = Rows(kHead + 1, kRows);
  for (char& ch : tsv) ch = ch == ',' ? '\t' : ch;
  WriteText(File("rest.tsv"), tsv);
  std::string renamed = kSchema;  // fits the files, but names the second field otherwise
  renamed.replace(renamed.find("\"name\", \"offset\""), 6, "\"word\"");
  renamed.replace(renamed.find("[\"name\"]"), 8, "[\"word\"]");
  WriteText(File("renamed.json"), renamed);
  struct Case {
    std::vector<std::string> args;  // after "load t"
    const char* cause;
  };
  const std::string rest = File("rest.csv");
  const std::vector<Case> cases = {
      {{File("other.csv"), "--resume"}, "not the input of the interrupted load: its first"},
      {{File("short.csv"), "--resume"}, "not the input of the interrupted load: it ends at byte"},
      {{rest, "--resume", "--replace"}, "ran without --replace, this one with"},
      {{rest, "--resume", "--strict-rows"}, "ran without --strict-rows, this one with"},
      {{rest, "--resume", "--comment", "#"}, "ran with no --comment, this one with --comment '#'"},
      {{File("rest.tsv"), "--resume"}, "split cells at ',', this one at tab"},
      {{rest, "--resume", "--format", "jsonl"}, "read delimited text, this one JSON lines"},
      {{rest, "--resume", "--schema", File("renamed.json")}, "used another schema"},
      {{rest, "--resume", "--skip", "5"}, "either --resume or --skip"},
      {{rest, "--resume", "--format", "kestro"}, "--resume"},
      {{rest}, "not closed cleanly"},
  };
  const std::vector<uint8_t> data = ReadFileBytes(File("t.MDA"));
  const std::vector<uint8_t> index = ReadFileBytes(File("t.MIN"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"load", File("t")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.cause)) << r.err;
    EXPECT_EQ(ReadFileBytes(File("t.MDA")), data);
    EXPECT_EQ(ReadFileBytes(File("t.MIN")), index);
  }
  const Result r = Run({"load", File("t"), rest, "--resume"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectAsReference();
}

// Without an interrupted load there is nothing to resume: after a load that ran through, or one
// stopped by Ctrl-C (which closes the files and names the --skip to go on with), or when the
// journal that kept the place is gone.
TEST_F(Resume, WithoutACrashedLoadThereIsNothingToResume) {
  Fresh("t", true);
  Running load(dir_, {"load", File("t"), File("rest.csv")});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((FileSize(File("t.MDA")) - 256) / 32 < 50000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  load.Signal(SIGINT);
  const Result stopped = load.Wait();
  ASSERT_EQ(stopped.code, 128 + SIGINT) << stopped.err;
  const std::vector<uint8_t> data = ReadFileBytes(File("t.MDA"));
  Result r = Run({"load", File("t"), File("rest.csv"), "--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "nothing to resume")) << r.err;
  EXPECT_TRUE(Contains(r.err, "--skip")) << r.err;
  EXPECT_EQ(ReadFileBytes(File("t.MDA")), data);

  Fresh("t", false);
  r = Run({"load", File("t"), File("rest.csv"), "--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "nothing to resume")) << r.err;

  // A crashed load whose journal is gone: its place went with it.
  Fresh("t", true);
  KillLoadAt(40000);
  ASSERT_EQ(std::remove(File("t.MJL").c_str()), 0);
  r = Run({"load", File("t"), File("rest.csv"), "--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "nothing to resume")) << r.err;
}

}  // namespace

#endif  // KESTRO_CLI
