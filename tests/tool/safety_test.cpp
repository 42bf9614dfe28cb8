// Nothing lost: a load stopped by SIGINT or SIGTERM closes at a record boundary; after SIGKILL a
// plain open shows the last checkpoint, cut back to it, and the files are clean again; a load
// into a full file system stops at the first failed write and leaves a sound file block;
// writing commands refuse files that were not closed cleanly; rebuild saves and cuts off a
// partial last record; an interrupted rebuild exits 128 + the signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Kestro;
using kestro_cli_test::Lines;
using kestro_cli_test::Result;
using kestro_cli_test::Running;
using kestro_cli_test::RunOptions;
using kestro_cli_test::WriteText;
using kestro_test::FileSize;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;

constexpr int kRows = 300000;

// A count as the tool prints it: 12,345.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

// An id (unique) and a name (duplicates) in 32-byte records; wide records (200 bytes) make the
// data file fill up before the index file.
std::string SchemaText(int recordLength) {
  return R"({"recordLength": )" + std::to_string(recordLength) + R"(,
    "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
               {"name": "name", "offset": 4, "length": 20, "type": "text"}],
    "keys": [{"name": "id", "parts": ["id"]},
             {"name": "name", "parts": ["name"], "duplicates": true}]})";
}

// The input as dump --format csv writes it back: row i holds id i.
std::string InputCsv(int rows) {
  std::string csv = "id,name\n";
  for (int i = 1; i <= rows; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(int64_t{i} * 7919 % 100003) + "\n";
  return csv;
}

class LoadSafety : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(32); }

  // A new, empty file block t (any old one removed) for records of recordLength bytes.
  void Prepare(int recordLength) {
    for (const char* name : {"t.MDA", "t.MIN", "t.json"}) std::remove(dir_.file(name).c_str());
    recordLength_ = recordLength;
    WriteText(dir_.file("schema.json"), SchemaText(recordLength));
    input_ = Lines(InputCsv(kRows));
    WriteText(dir_.file("in.csv"), InputCsv(kRows));
    const Result r = Kestro(dir_, {"create", file_, "--schema", dir_.file("schema.json")});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  int64_t RecordsInDataFile() const { return (FileSize(dir_.file("t.MDA")) - 256) / recordLength_; }

  // Waits until the data file holds at least `records` records.
  bool WaitForRecords(int64_t records) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RecordsInDataFile() < records) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The records of a plain open, as CSV, are exactly the first `count` input rows.
  void ExpectRecordsAreTheInputUpTo(int64_t count) {
    const Result dump = Kestro(dir_, {"dump", file_, "--format", "csv"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    const std::vector<std::string> lines = Lines(dump.out);
    ASSERT_EQ(static_cast<int64_t>(lines.size()), count + 1);
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], input_[i]) << "line " << i;
  }

  int64_t UsedRecords() {
    const Result info = Kestro(dir_, {"info", file_, "--json"});
    EXPECT_EQ(info.code, 0) << info.err;
    return nlohmann::json::parse(info.out)["records"]["used"].get<int64_t>();
  }

  ScratchDir dir_;
  std::string file_ = dir_.file("t");
  std::vector<std::string> input_;
  int recordLength_ = 32;
};

TEST_F(LoadSafety, AStopSignalEndsTheLoadAtARecordBoundaryWithTheFilesClosed) {
  for (const int signo : {SIGINT, SIGTERM}) {
    Prepare(recordLength_);
    Running load(dir_, {"load", file_, dir_.file("in.csv")});
    ASSERT_TRUE(WaitForRecords(20000));
    load.Signal(signo);
    const Result r = load.Wait();
    EXPECT_EQ(r.code, 128 + signo) << r.err;
    EXPECT_NE(r.err.find(signo == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"),
              std::string::npos)
        << r.err;
    const int64_t used = UsedRecords();
    ASSERT_GE(used, 20000);
    ASSERT_LT(used, kRows) << "the load ended before the signal came";
    EXPECT_NE(r.err.find("loaded " + Grouped(used) + " records"), std::string::npos) << r.err;
    const Result verify = Kestro(dir_, {"verify", file_});
    EXPECT_EQ(verify.code, 0) << verify.out;
    ExpectRecordsAreTheInputUpTo(used);
  }
}

// With the journal (the tool's default), a killed load leaves files that a plain open rolls back
// to the last checkpoint, lengths included: nothing written after it is there, verify passes and
// writing commands take the files. (Files written without the journal are recovered by rebuild:
// crash_recovery_test.cpp.)
TEST_F(LoadSafety, AfterSigkillThePlainOpenShowsTheLastCheckpointAndTheFilesAreClean) {
  constexpr int kCheckpoint = 5000;
  constexpr int kFirst = 10;  // rows loaded before, so that the second load keeps inserting
  std::mt19937 random(20261222);
  // A load into an empty file block builds its indexes at the end: until then its last commit
  // is the empty file block. A load into one that holds records writes checkpoints.
  for (const bool intoEmpty : {true, false}) {
    Prepare(recordLength_);
    const int before = intoEmpty ? 0 : kFirst;
    std::string head = "id,name\n";
    std::string rest = "id,name\n";
    for (size_t i = 1; i < input_.size(); ++i)
      (static_cast<int>(i) <= before ? head : rest) += input_[i] + "\n";
    WriteText(dir_.file("head.csv"), head);
    WriteText(dir_.file("rest.csv"), rest);
    if (!intoEmpty) {
      ASSERT_EQ(Kestro(dir_, {"load", file_, dir_.file("head.csv")}).code, 0);
    }
    const int64_t killAt = 15000 + static_cast<int64_t>(random() % 40000);
    Running load(
        dir_, {"load", file_, dir_.file("rest.csv"), "--checkpoint", std::to_string(kCheckpoint)});
    ASSERT_TRUE(WaitForRecords(killAt));
    load.Signal(SIGKILL);
    ASSERT_EQ(load.Wait().code, 128 + SIGKILL);
    const int64_t written = RecordsInDataFile();  // whole records on disk at the kill
    ASSERT_GE(written, killAt);

    // A plain open: the last checkpoint, exactly, and no warning.
    const Result info = Kestro(dir_, {"info", file_});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(info.err.find("not closed cleanly"), std::string::npos) << info.err;
    const int64_t plain = UsedRecords();
    if (intoEmpty) {
      EXPECT_EQ(plain, 0);
    } else {
      EXPECT_EQ((plain - before) % kCheckpoint, 0) << plain;
      EXPECT_GE(plain, written - kCheckpoint) << "more was lost than came after a checkpoint";
    }
    ExpectRecordsAreTheInputUpTo(plain);
    EXPECT_EQ(RecordsInDataFile(), plain) << "records written after the checkpoint are cut off";
    EXPECT_EQ((FileSize(dir_.file("t.MDA")) - 256) % recordLength_, 0);

    const Result verify = Kestro(dir_, {"verify", file_});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;

    // A writing command takes the files as they are.
    WriteText(dir_.file("one.csv"), "id,name\n900001,late\n");
    const Result accepted = Kestro(dir_, {"load", file_, dir_.file("one.csv")});
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_EQ(UsedRecords(), plain + 1);
    EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 0);
  }
}

TEST_F(LoadSafety, ALoadIntoAFullFileSystemStopsAtTheFirstFailureAndLeavesASoundFileBlock) {
  struct Case {
    int recordLength;
    int64_t limit;
    bool emptied;  // the sorted build of the indexes found no room: the file block is empty again
  };
  // 32-byte records: every record fits, the index file reaches the limit; 200-byte ones: the data
  // file reaches it first, and the indexes of the records that fitted are built.
  for (const Case c : {Case{32, 1500000, true}, Case{200, 1500000, false}}) {
    Prepare(c.recordLength);
    RunOptions options;
    options.fileSizeLimit = c.limit;
    const Result r = Kestro(dir_, {"load", file_, dir_.file("in.csv")}, options);
    SCOPED_TRACE("records of " + std::to_string(c.recordLength) + " bytes");
    EXPECT_LE(Lines(r.err).size(), 4u) << r.err;  // one failure, not one per line after it
    EXPECT_LE(FileSize(dir_.file("t.MDA")), c.limit);
    EXPECT_LE(FileSize(dir_.file("t.MIN")), c.limit);
    const Result verify = Kestro(dir_, {"verify", file_});
    EXPECT_EQ(verify.code, 0) << verify.out;
    const int64_t used = UsedRecords();
    if (c.emptied) {
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_NE(r.err.find("was left empty, as it was before the load"), std::string::npos)
          << r.err;
      EXPECT_EQ(used, 0);
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("stopped at the first write that failed"), std::string::npos) << r.err;
    EXPECT_GT(used, 0);
    EXPECT_NE(r.err.find("loaded " + Grouped(used) + " records"), std::string::npos) << r.err;
    ExpectRecordsAreTheInputUpTo(used);
  }
}

TEST_F(LoadSafety, ACompactIntoAFullFileSystemRemovesItsCopyAndPrintsNoSummary) {
  WriteText(dir_.file("few.csv"), InputCsv(20000));
  ASSERT_EQ(Kestro(dir_, {"load", file_, dir_.file("few.csv")}).code, 0);
  const std::vector<uint8_t> data = ReadFileBytes(dir_.file("t.MDA"));
  RunOptions options;
  options.fileSizeLimit = 200000;  // the copy's data file needs 640,256 bytes
  const Result r = Kestro(dir_, {"compact", file_, dir_.file("copy")}, options);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the unfinished copy was removed"), std::string::npos) << r.err;
  EXPECT_FALSE(kestro_test::FileExists(dir_.file("copy.MDA")));
  EXPECT_EQ(ReadFileBytes(dir_.file("t.MDA")), data);
}

TEST_F(LoadSafety, EveryWritingCommandRefusesFilesThatWereNotClosedAndChangesNothing) {
  WriteText(dir_.file("few.csv"), InputCsv(100));
  ASSERT_EQ(Kestro(dir_, {"load", file_, dir_.file("few.csv")}).code, 0);
  const std::string dump = dir_.file("full.dump");
  WriteText(dump, Kestro(dir_, {"dump", file_, "--format", "kestro"}).out);
  // What a writer without the journal killed after one more record leaves: the data file longer
  // than its header.
  std::vector<uint8_t> data = ReadFileBytes(dir_.file("t.MDA"));
  data.resize(data.size() + 32, 7);
  kestro_test::WriteFileBytes(dir_.file("t.MDA"), data);
  const std::vector<uint8_t> index = ReadFileBytes(dir_.file("t.MIN"));
  const std::vector<std::vector<std::string>> commands = {
      {"load", file_, dir_.file("few.csv")}, {"load", file_, dump, "--format", "kestro"},
      {"delete", file_, "--record", "1"},    {"update", file_, "--record", "1", "--set", "name=x"},
      {"compact", file_, dir_.file("copy")},
  };
  for (const auto& args : commands) {
    const Result r = Kestro(dir_, args);
    EXPECT_EQ(r.code, 2) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("not closed cleanly"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("kestro rebuild " + file_), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir_.file("t.MDA")), data) << args[0];
    EXPECT_EQ(ReadFileBytes(dir_.file("t.MIN")), index) << args[0];
  }
  EXPECT_FALSE(kestro_test::FileExists(dir_.file("copy.MDA")));
}

TEST_F(LoadSafety, RebuildSavesAPartialLastRecordBesideTheFilesAndVerifyThenPasses) {
  WriteText(dir_.file("few.csv"), InputCsv(100));
  ASSERT_EQ(Kestro(dir_, {"load", file_, dir_.file("few.csv")}).code, 0);
  std::vector<uint8_t> data = ReadFileBytes(dir_.file("t.MDA"));
  const std::vector<uint8_t> tail = {'p', 'a', 'r', 't', 'i', 'a', 'l', 0, 1, 2, 3};
  data.insert(data.end(), tail.begin(), tail.end());
  kestro_test::WriteFileBytes(dir_.file("t.MDA"), data);
  EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 1);

  const Result r = Kestro(dir_, {"rebuild", file_});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("partial last record: 11 bytes after record 100 saved to " +
                       dir_.file("t.MDA.partial")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFileBytes(dir_.file("t.MDA.partial")), tail);
  EXPECT_EQ(FileSize(dir_.file("t.MDA")), 256 + 100 * 32);
  EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 0);
  ExpectRecordsAreTheInputUpTo(100);
}

// A rebuild stopped while it adds the keys exits as a shell reports the signal, says the indexes
// are incomplete, and a second rebuild finishes the work.
TEST_F(LoadSafety, AnInterruptedRebuildExitsWith128PlusTheSignalAndASecondOneFinishes) {
  ASSERT_EQ(Kestro(dir_, {"load", file_, dir_.file("in.csv")}).code, 0);
  const int64_t loadedIndex = FileSize(dir_.file("t.MIN"));
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
    Running rebuild(dir_, {"rebuild", file_});
    // The index file is made anew first; the keys of 300,000 records take far longer than this.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FileSize(dir_.file("t.MIN")) >= loadedIndex &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rebuild.Signal(signo);
    const Result r = rebuild.Wait();
    EXPECT_EQ(r.code, 128 + signo) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("stopped by ") + (signo == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the indexes are incomplete: run rebuild again"), std::string::npos)
        << r.out;
    const Result again = Kestro(dir_, {"rebuild", file_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(Kestro(dir_, {"verify", file_}).code, 0);
    ExpectRecordsAreTheInputUpTo(kRows);
  }
}

}  // namespace

#endif  // KESTRO_CLI
