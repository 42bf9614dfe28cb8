// The record cache and write-behind from the command line: --record-cache and --write-behind reach
// the library (info and --pool-stats name them, and name nothing when neither is given), sizes
// that cannot be given are refused before anything is opened, a load that writes behind keeps
// its records out of the data file until it commits, and a full disk met when held records are
// written back leaves the files as of the last commit, from which --resume ends where a load that
// ran through ends.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

constexpr int kHead = 10;  // rows loaded first, so that a load adds line by line and checkpoints

std::string Schema(int recordLength) {
  return R"({"recordLength": )" + std::to_string(recordLength) + R"(,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 20, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"]},
           {"name": "name", "parts": ["name"], "duplicates": true}]})";
}

std::string Rows(int from, int to, bool header = true) {
  std::string csv = header ? "id,name\n" : "";
  for (int i = from; i <= to; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(int64_t{i} * 7919 % 100003) + "\n";
  return csv;
}

class RecordCache : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Kestro(dir_, args, options);
  }
  // A new file block NAME of `recordLength`-byte records, holding the head rows when `withHead`.
  void Fresh(const std::string& name, int recordLength, bool withHead) {
    for (const char* ext : {".MDA", ".MIN", ".MJL", ".json"})
      std::remove((File(name) + ext).c_str());
    WriteText(File("schema.json"), Schema(recordLength));
    WriteText(File("head.csv"), Rows(1, kHead));
    ASSERT_EQ(Run({"create", File(name), "--schema", File("schema.json")}).code, 0);
    if (withHead) {
      ASSERT_EQ(Run({"load", File(name), File("head.csv")}).code, 0);
    }
  }

  ScratchDir dir_;
};

TEST_F(RecordCache, SizesThatCannotBeGivenAreRefusedBeforeTheFilesAreTouched) {
  Fresh("t", 32, true);
  WriteText(File("more.csv"), Rows(kHead + 1, kHead + 100));
  const std::vector<uint8_t> data = ReadFileBytes(File("t.MDA"));
  const std::vector<uint8_t> index = ReadFileBytes(File("t.MIN"));
  struct Case {
    const char* option;
    const char* size;
    const char* message;
  };
  for (const Case c : {
           Case{"--record-cache", "12X", "--record-cache takes a size such as 64M"},
           Case{"--record-cache", "-4M", "--record-cache takes a size such as 64M"},
           Case{"--record-cache", "", "--record-cache takes a size such as 64M"},
           // Twelve digits of gigabytes pass 2^63: refused, not wrapped into another size.
           Case{"--record-cache", "999999999999G", "is more than any machine's memory"},
           Case{"--cache", "999999999999G", "is more than any machine's memory"},
           Case{"--record-cache", "100000G",
                "--record-cache: a cache of 107374182400000 bytes "
                "cannot be made: ErrNoPageMemory (10000)"},
       }) {
    SCOPED_TRACE(std::string(c.option) + " " + c.size);
    const Result r = Run({c.option, c.size, "--write-behind", "load", File("t"), File("more.csv")});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFileBytes(File("t.MDA")), data);
    EXPECT_EQ(ReadFileBytes(File("t.MIN")), index);
  }
}

TEST_F(RecordCache, InfoAndPoolStatsNameTheCacheAndWriteBehindOnlyWhenAskedFor) {
  Fresh("t", 32, true);
  struct Case {
    std::vector<std::string> options;
    const char* line;  // the line info and --pool-stats print, or "" for none
    int64_t bytes;     // the record cache's bytes in info's JSON
    bool writeBehind;
  };
  for (const Case& c : {
           Case{{}, "", 0, false},
           Case{{"--record-cache", "8M"},
                "record cache: 8,192 KiB, write-behind off",
                8 << 20,
                false},
           // Write-behind without a size takes a cache of its own.
           Case{{"--write-behind"}, "record cache: 4,096 KiB, write-behind on", 4 << 20, true},
           // With none, every record is written through, as the line shows.
           Case{{"--write-behind", "--record-cache", "0"},
                "record cache: 0 KiB, write-behind on",
                0,
                true},
       }) {
    std::string given;
    for (const std::string& o : c.options) given += o + " ";
    SCOPED_TRACE(given);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--pool-stats", "info", File("t")});
    const Result text = Run(args);
    ASSERT_EQ(text.code, 0) << text.err;
    args.push_back("--json");
    const Result json = Run(args);
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    if (c.line[0] == '\0') {
      EXPECT_FALSE(Contains(text.out + text.err, "record cache")) << text.out << text.err;
      EXPECT_FALSE(doc.contains("recordCache")) << json.out;
      continue;
    }
    EXPECT_TRUE(Contains(text.out, std::string("\n") + c.line + "\n")) << text.out;
    EXPECT_TRUE(Contains(text.err, std::string("kestro: ") + c.line + "\n")) << text.err;
    EXPECT_EQ(doc["recordCache"]["bytes"], c.bytes) << json.out;
    EXPECT_EQ(doc["recordCache"]["writeBehind"], c.writeBehind) << json.out;
  }
}

// The load reads a named pipe: once the test's write of the rows returns, the load has read all
// but what the pipe and its own buffer hold (64 KiB each), and added the records of what it read.
// Written through, they are in the data file then; written behind, the file has not grown, and
// the close writes them all.
TEST_F(RecordCache, ALoadThatWritesBehindKeepsItsRecordsOutOfTheFileUntilItCommits) {
  constexpr int kRows = 40000;  // about 600 KiB of rows, 1.25 MiB of records
  for (const bool writeBehind : {false, true}) {
    SCOPED_TRACE(writeBehind ? "written behind" : "written through");
    Fresh("t", 32, true);
    const int64_t before = FileSize(File("t.MDA"));
    const std::string fifo = File("rows.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {"load", File("t"), fifo, "--checkpoint", "0"};
    if (writeBehind) args.insert(args.begin(), "--write-behind");
    Running load(dir_, args);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = Rows(kHead + 1, kHead + kRows);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const int64_t during = FileSize(File("t.MDA"));
    ::close(fd);
    const Result r = load.Wait();
    ASSERT_EQ(r.code, 0) << r.err;
    if (writeBehind) {
      EXPECT_EQ(during, before);
    } else {
      EXPECT_GT(during, before + 32 * int64_t{kRows / 2});
    }
    EXPECT_EQ(FileSize(File("t.MDA")), before + 32 * int64_t{kRows});
    EXPECT_EQ(Run({"verify", File("t")}).code, 0);
  }
}

// A full disk is met when the held records are written back: at a checkpoint of a load that adds
// line by line, at the close of one into an empty file block. The next open shows the last
// commit, verify passes, and --resume (with room again) ends where a load that ran through ends.
TEST_F(RecordCache, AFullDiskUnderWriteBehindLeavesTheLastCommitAndResumeFinishesTheLoad) {
  constexpr int kRows = 20000;
  WriteText(File("rows.csv"), Rows(kHead + 1, kHead + kRows));
  for (const bool withHead : {true, false}) {
    SCOPED_TRACE(withHead ? "line by line, with checkpoints" : "into an empty file block");
    Fresh("ref", 400, withHead);
    ASSERT_EQ(Run({"load", File("ref"), File("rows.csv")}).code, 0);
    Fresh("t", 400, withHead);
    const std::vector<std::string> load = {"load", File("t"), File("rows.csv"), "--checkpoint",
                                           "2000"};
    RunOptions full;
    full.fileSizeLimit = 3000000;  // 7,500 records of 400 bytes
    std::vector<std::string> args = load;
    args.insert(args.begin(), "--write-behind");
    const Result r = Run(args, full);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "with --write-behind the next open shows the files as of their "
                         "last commit"))
        << r.err;
    const Result verify = Run({"verify", File("t")});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    // The last commit: a checkpoint's worth of records, or none.
    const Result info = Run({"info", File("t"), "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const int64_t used = nlohmann::json::parse(info.out)["records"]["used"].get<int64_t>();
    if (withHead) {
      EXPECT_EQ((used - kHead) % 2000, 0) << used;
      EXPECT_GT(used, kHead);
    } else {
      EXPECT_EQ(used, 0);
    }
    args = load;
    args.push_back("--resume");
    const Result resumed = Run(args);
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(ReadFileBytes(File("t.MDA")), ReadFileBytes(File("ref.MDA")));
    for (const char* key : {"id", "name"}) {
      EXPECT_TRUE(Run({"dump", File("t"), "--key", key, "--format", "csv"}).out ==
                  Run({"dump", File("ref"), "--key", key, "--format", "csv"}).out)
          << "the entries of key " << key << " differ";
    }
  }
}

}  // namespace

#endif  // KESTRO_CLI
