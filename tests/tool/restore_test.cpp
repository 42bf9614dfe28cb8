// A restore from a kestro dump checks the dump whole: a damaged dump is refused with the line
// and the cause, and the target is left as it was (no files when it was new, its bytes when it
// was an empty file block), as it is when the restore is stopped; a restored file block passes
// verify and dumps as its source did.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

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
using kestro_test::FileExists;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;

// The fields fill the record exactly: 4 bytes of id and 12 of name make 16. One key is unique and
// one takes duplicates, so a dump carries entries of both sorts.
constexpr const char* kSchema = R"({"recordLength": 16,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 12, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
           {"name": "name", "parts": ["name"], "duplicates": true}]})";

using Dump = std::vector<std::string>;  // its lines

// The first line of kind `kind` ("R 3", "K 1"), from the top.
size_t LineOf(const Dump& d, const std::string& start) {
  // rfind with position 0 tries only the start of the line, so this is a prefix test. Callers end
  // the prefix with a space, since "R 3" would match "R 30" as well.
  for (size_t i = 0; i < d.size(); ++i)
    if (d[i].rfind(start, 0) == 0) return i;
  // A miss marks the test as failed but still returns a valid index, that of the header line, so
  // the caller's damage function can run on.
  ADD_FAILURE() << "no line " << start;
  return 0;
}

// Each test starts with its own file block a and with good_, the lines of its dump. Tests restore
// good_, or a changed copy of it, into other names, so a stays the reference to compare with.
class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(File("schema.json"), kSchema);
    ASSERT_EQ(Run({"create", File("a"), "--schema", File("schema.json")}).code, 0);
    std::string csv = "id,name\n";
    // i % 4 gives the names n0 to n3, five rows each, so the second key holds real duplicates.
    for (int i = 1; i <= 20; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 4) + "\n";
    WriteText(File("in.csv"), csv);
    ASSERT_EQ(Run({"load", File("a"), File("in.csv")}).code, 0);
    // Leaves 18 live records and two free ones, 4 and 9. The damage cases rely on this: they need
    // a free chain that is not empty, and records 3 and 5 live.
    ASSERT_EQ(Run({"delete", File("a"), "--record", "4", "--record", "9"}).code, 0);
    const Result dump = Run({"dump", File("a"), "--format", "kestro"});
    ASSERT_EQ(dump.code, 0) << dump.err;
    good_ = Lines(dump.out);
  }
  std::string File(const std::string& name) const { return dir_.file(name); }
  Result Run(const std::vector<std::string>& args) { return Kestro(dir_, args); }
  // Writes d.dump anew at each call and returns the result unchecked, as some callers expect a
  // refusal.
  Result Load(const std::string& target, const Dump& dump) {
    std::string text;
    for (const std::string& line : dump) text += line + "\n";
    WriteText(File("d.dump"), text);
    return Run({"load", File(target), File("d.dump"), "--format", "kestro"});
  }

  // A new target (no files), or an empty file block made by create.
  void MakeTarget(const std::string& name, bool empty) {
    // The loops use one target name twice, so what the pass before left must go first; removing a
    // file that is not there does no harm.
    for (const char* ext : {".MDA", ".MIN", ".json"}) std::remove((File(name) + ext).c_str());
    if (empty) {
      ASSERT_EQ(Run({"create", File(name), "--schema", File("schema.json"), "--force"}).code, 0);
    }
  }

  ScratchDir dir_;
  Dump good_;
};

TEST_F(Restore, ARestoredFileBlockPassesVerifyAndDumpsAsItsSource) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "into an empty file block" : "into new files");
    MakeTarget("b", empty);
    const Result restored = Load("b", good_);
    ASSERT_EQ(restored.code, 0) << restored.err;
    const Result verify = Run({"verify", File("b")});
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_TRUE(Contains(verify.out, "records and entries agree")) << verify.out;
    // Equal bytes cover the deleted records too, not only the live ones. The index files are not
    // compared byte for byte; verify and the second dump check their entries.
    EXPECT_EQ(ReadFileBytes(File("b.MDA")), ReadFileBytes(File("a.MDA")));
    const Result again = Run({"dump", File("b"), "--format", "kestro"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(Lines(again.out), good_);
  }
}

TEST_F(Restore, WithJsonTheSummaryIsOneObject) {
  std::string text;
  for (const std::string& line : good_) text += line + "\n";
  WriteText(File("d.dump"), text);
  const Result r = Run({"load", File("b"), File("d.dump"), "--format", "kestro", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["file"], File("b"));
  // The 20 records include the 2 free ones, while entries exist for live records only: 18 under
  // each of the two keys, 36 in all.
  EXPECT_EQ(doc["records"], 20);
  EXPECT_EQ(doc["freeRecords"], 2);
  EXPECT_EQ(doc["entries"], 2 * 18);
  EXPECT_EQ(doc["keys"], "fromDump");
}

// Ctrl-C while the restore waits on a pipe stops it at once and puts the target back.
TEST_F(Restore, AStoppedRestoreLeavesTheTargetAsItWas) {
  // One pipe serves both passes; MakeTarget does not remove it.
  const std::string fifo = File("dump.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "into an empty file block" : "into new files");
    MakeTarget("b", empty);
    const std::vector<uint8_t> data = empty ? ReadFileBytes(File("b.MDA")) : std::vector<uint8_t>{};
    const std::vector<uint8_t> index =
        empty ? ReadFileBytes(File("b.MIN")) : std::vector<uint8_t>{};
    RunOptions options;
    options.stdinFile = fifo;
    // The load has to be running before the pipe is opened below, because opening a pipe for
    // writing blocks until a reader has it open.
    Running load(dir_, {"load", File("b"), "-", "--format", "kestro"}, options);
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // meets the restore's open of its stdin
    ASSERT_GE(fd, 0);
    std::string half;
    // Whole lines only, so the restore sees a dump that is sound so far and merely unfinished.
    for (size_t i = 0; i < good_.size() / 2; ++i) half += good_[i] + "\n";
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // half is read; it waits
    // The pipe is still open for writing here and is closed only after Wait. Closed earlier, it
    // would give the restore an end of input, and it could fail on a dump cut short instead of on
    // the signal.
    load.Signal(SIGINT);
    const Result r = load.Wait();
    ::close(fd);
    // 128 plus the signal's number, so 130 for SIGINT.
    EXPECT_EQ(r.code, 128 + SIGINT) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing was restored")) << r.err;
    if (!empty) {
      for (const char* ext : {".MDA", ".MIN", ".json"}) EXPECT_FALSE(FileExists(File("b") + ext));
      continue;
    }
    // An empty file block must still be there with its old bytes, whereas a new target must have
    // no files at all.
    EXPECT_EQ(ReadFileBytes(File("b.MDA")), data);
    EXPECT_EQ(ReadFileBytes(File("b.MIN")), index);
    EXPECT_EQ(Run({"verify", File("b")}).code, 0);
  }
}

TEST_F(Restore, ADamagedDumpIsRefusedAndTheTargetLeftAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Dump&)> damage;
    const char* cause;
  };
  // Each damage function changes one thing in a copy of the good dump, and cause is a piece of the
  // message that must name it.
  const std::vector<Case> cases = {
      {"the free chain names a live record",
       [](Dump& d) {
         // ordered_json keeps the header's members in their order; plain json would sort them, and
         // the line would differ in more than the chain. Record 5 is live, as only 4 and 9 were
         // deleted.
         auto header = nlohmann::ordered_json::parse(d[0]);
         header["freeChain"].push_back(5);
         d[0] = header.dump();
       },
       "free chain"},
      {"the free chain names a record twice",
       [](Dump& d) {
         auto header = nlohmann::ordered_json::parse(d[0]);
         header["freeChain"].push_back(header["freeChain"][0]);
         d[0] = header.dump();
       },
       "twice"},
      {"a record repeated",
       [](Dump& d) {
         // The copy goes in just before the original, giving two equal R lines in a row.
         const size_t r = LineOf(d, "R 3 ");
         d.insert(d.begin() + static_cast<long>(r), d[r]);
       },
       "record"},
      {"an entry line missing",
       [](Dump& d) { d.erase(d.begin() + static_cast<long>(LineOf(d, "K 2 "))); },
       "lines are missing"},
      {"an entry whose key is not its record's",
       [](Dump& d) {
         // Swaps only the last character, for one that is sure to differ: '0' becomes '1',
         // anything else becomes '0'. The number of lines stays the same, so the key itself is
         // what is wrong.
         std::string& k = d[LineOf(d, "K 1 ")];
         k.back() = k.back() == '0' ? '1' : '0';
       },
       "not the key"},
      {"the dump cut short", [](Dump& d) { d.resize(d.size() - 3); }, "E line"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damages do not add up.
    Dump damaged = good_;
    c.damage(damaged);
    // "new" has no files at this point in any pass, because the refusal before it must have left
    // none; the checks below hold that for the next pass.
    const Result fresh = Load("new", damaged);
    EXPECT_NE(fresh.code, 0) << c.what;
    EXPECT_TRUE(Contains(fresh.err, c.cause)) << c.what << ": " << fresh.err;
    EXPECT_TRUE(Contains(fresh.err, "as it was")) << c.what << ": " << fresh.err;
    for (const char* ext : {".MDA", ".MIN", ".json"})
      EXPECT_FALSE(FileExists(File("new") + ext)) << c.what << ext;

    // --force is needed from the second pass on, when the files of the pass before are still
    // there.
    ASSERT_EQ(Run({"create", File("empty"), "--schema", File("schema.json"), "--force"}).code, 0);
    const auto data = ReadFileBytes(File("empty.MDA"));
    const auto index = ReadFileBytes(File("empty.MIN"));
    EXPECT_NE(Load("empty", damaged).code, 0) << c.what;
    EXPECT_EQ(ReadFileBytes(File("empty.MDA")), data) << c.what;
    EXPECT_EQ(ReadFileBytes(File("empty.MIN")), index) << c.what;
  }
  // The good dump goes into the same name after all the refusals, which shows that they left
  // nothing behind to block a restore.
  const Result restored = Load("new", good_);
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(Run({"verify", File("new")}).code, 0);
}

}  // namespace

#endif  // KESTRO_CLI
