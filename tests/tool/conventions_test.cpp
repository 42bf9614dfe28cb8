// What users of other command-line stores expect of the tool: --version, help COMMAND, a manual
// page and bash completion made from the same help text, --quiet, a JSON summary of a load,
// --wait for files in use, --cache, and messages that name the file and the cause.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cli_runner.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::WriteText;
using kestro_test::PString;
using kestro_test::ScratchDir;

// The help and manual tests loop over this list, so a command left out of it is checked by
// neither.
const std::vector<std::string> kCommands = {"create", "info",  "verify", "dump", "load", "rebuild",
                                            "find",   "range", "rank",   "at",   "demo"};

// Offsets and lengths fill the record exactly: 4 bytes of id and 8 of name make 12.
// WaitsForFilesInUse declares the same record length and a 4-byte key by hand, so a change here
// must be repeated there. The key "id" says nothing about duplicates, and the load test relies on
// a second record with the same id being refused.
constexpr const char* kSchema = R"({"recordLength": 12,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 8, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"]}]})";

// A file block "t" with the schema above, made in dir.
std::string MakeFileBlock(const ScratchDir& dir) {
  WriteText(dir.file("src.json"), kSchema);
  const std::string file = dir.file("t");
  // EXPECT rather than ASSERT, because a fatal googletest assertion returns without a value and so
  // does not compile in a function that returns a string.
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"create", file, "--schema", dir.file("src.json")}).code,
            0);
  return file;
}

TEST(ToolConventions, VersionAndHelpOfEveryCommand) {
  ScratchDir dir;
  const auto version = kestro_cli_test::Kestro(dir, {"--version"});
  EXPECT_EQ(version.code, 0);
  // "kestro MAJOR.MINOR.PATCH" and a line break.
  std::string digits = version.out;
  // Turns each digit into 9 so that the check outlives version changes: "kestro 12.0.3" becomes
  // "kestro 99.9.9" here, and the next step shrinks it to "kestro 9.9.9". The cast matters because
  // isdigit is undefined for negative char values.
  for (char& c : digits) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  // Only neighbouring nines count as equal, so a doubled dot or space stays in the text and fails
  // the comparison.
  digits.erase(std::unique(digits.begin(), digits.end(),
                           [](char a, char b) { return a == '9' && b == '9'; }),
               digits.end());
  EXPECT_EQ(digits, "kestro 9.9.9\n") << version.out;
  for (const std::string& command : kCommands) {
    const auto help = kestro_cli_test::Kestro(dir, {"help", command});
    const auto option = kestro_cli_test::Kestro(dir, {command, "--help"});
    EXPECT_EQ(help.code, 0) << command;
    EXPECT_EQ(help.out, option.out) << command;  // the same text either way
    EXPECT_TRUE(Contains(help.out, "Usage: kestro " + command)) << help.out;
  }
  const auto unknown = kestro_cli_test::Kestro(dir, {"help", "frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(Contains(unknown.err, "no command \"frobnicate\"")) << unknown.err;
}

TEST(ToolConventions, TheManualPageHoldsEveryCommandAndOption) {
  ScratchDir dir;
  const auto man = kestro_cli_test::Kestro(dir, {"help", "--man"});
  ASSERT_EQ(man.code, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(man.out.rfind(".TH KESTRO 1", 0), 0u);
  for (const std::string& command : kCommands)
    EXPECT_TRUE(Contains(man.out, ".SS " + command + "\n")) << command;
  // In roff source a hyphen meant as a minus sign is written with a backslash, so the raw page is
  // searched for the escaped form. The rendered page further down is searched for plain
  // "--strict-rows".
  for (const char* option : {"\\-\\-delimiter", "\\-\\-strict\\-rows", "\\-\\-cache SIZE",
                             "\\-\\-wait SECONDS", "\\-\\-quiet", "\\-\\-record\\-length"})
    EXPECT_TRUE(Contains(man.out, option)) << option;
  // No line may start a roff request by accident (a help line beginning with a dot).
  for (const std::string& line : kestro_cli_test::Lines(man.out)) {
    if (line.empty() || line[0] != '.') continue;
    // For ".SH NAME" the space is at 3, so two characters are taken: "SH". For ".nf" there is no
    // space; npos - 1 is still a huge count, and substr cuts it to the rest of the line.
    const std::string request = line.substr(1, line.find(' ') - 1);
    EXPECT_TRUE(
        std::set<std::string>({"TH", "SH", "SS", "TP", "PP", "nf", "fi", "B"}).count(request))
        << line;
  }
  WriteText(dir.file("kestro.1"), man.out);
  // Without a man program the rendering checks are skipped and the test still passes on the source
  // checks above.
  if (::system("command -v man >/dev/null 2>&1") == 0) {
    // Rendered for a terminal of 80 columns, every line fits.
    const std::string command = "MANWIDTH=80 MAN_KEEP_FORMATTING= LC_ALL=C man -l " +
                                dir.file("kestro.1") + " > " + dir.file("man.txt") + " 2> " +
                                dir.file("man.err");
    EXPECT_EQ(::system(command.c_str()), 0);
    // Formatter warnings go to stderr, so the page must render silently as well as with exit code
    // 0.
    EXPECT_TRUE(kestro_cli_test::Slurp(dir.file("man.err")).empty())
        << kestro_cli_test::Slurp(dir.file("man.err"));
    const std::string page = kestro_cli_test::Slurp(dir.file("man.txt"));
    EXPECT_TRUE(Contains(page, "--strict-rows"));
    for (const std::string& line : kestro_cli_test::Lines(page))
      EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(ToolConventions, BashCompletionCompletesCommandsAndTheirOptions) {
  ScratchDir dir;
  const auto script = kestro_cli_test::Kestro(dir, {"completion", "bash"});
  ASSERT_EQ(script.code, 0);
  WriteText(dir.file("kestro.bash"), script.out);
  struct Case {
    std::string words;  // COMP_WORDS, the last one being completed
    std::string expected;
  };
  // Each last word must lead to exactly one candidate, since the whole reply is compared. The
  // third case puts a global option before the command, which completion has to step over.
  const std::vector<Case> cases = {
      {"kestro lo", "load"},
      {"kestro load t --del", "--delimiter"},
      {"kestro --quiet rang", "range"},
      {"kestro find t --li", "--limit"},
      {"kestro info t --ca", "--cache"},
  };
  for (const Case& c : cases) {
    // The single quotes keep the shell started by system() from expanding the ${...} parts,
    // leaving them to bash. The words go in unquoted and split into array elements: "kestro load t
    // --del" gives four, so COMP_CWORD is 3, the index of "--del".
    const std::string command = "bash -c 'source " + dir.file("kestro.bash") + "; COMP_WORDS=(" +
                                c.words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestro; echo "
                                "\"${COMPREPLY[*]}\"' > " +
                                dir.file("reply.txt");
    ASSERT_EQ(::system(command.c_str()), 0) << c.words;
    EXPECT_EQ(kestro_cli_test::Slurp(dir.file("reply.txt")), c.expected + "\n") << c.words;
  }
}

TEST(ToolConventions, QuietLeavesOnlyProblemsAndJsonSummarisesALoad) {
  ScratchDir dir;
  WriteText(dir.file("src.json"), kSchema);
  const std::string file = dir.file("t");
  auto r =
      kestro_cli_test::Kestro(dir, {"--quiet", "create", file, "--schema", dir.file("src.json")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  WriteText(dir.file("in.csv"), "id,name,extra\n1,a,x\n1,b,y\n2\n");
  r = kestro_cli_test::Kestro(dir, {"load", file, dir.file("in.csv"), "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Contains(r.err, "ignoring")) << r.err;  // a note, not a problem
  EXPECT_TRUE(Contains(r.err, "in.csv:3: key id: ErrDuplicateKey")) << r.err;
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"verify", file, "--quiet"}).out, "");

  // The first 5 and the short row 6 are loaded, and the second 5 is refused: loaded 2, refused 1,
  // shortRows 1. A short row therefore counts as loaded too.
  WriteText(dir.file("more.csv"), "id,name,extra\n5,e,x\n6\n5,f,z\n");
  r = kestro_cli_test::Kestro(dir, {"load", file, dir.file("more.csv"), "--json"});
  EXPECT_EQ(r.code, 1);
  // Parses all of stdout, so any text printed around the JSON makes this throw.
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["loaded"], 2);
  EXPECT_EQ(summary["refused"], 1);
  EXPECT_EQ(summary["shortRows"], 1);
  EXPECT_EQ(summary["ignored"], nlohmann::json::array({"extra"}));
  EXPECT_EQ(summary["keys"], 1);
}

// Another program holds the files open for writing: a writer or a reader fails at once, or
// waits. The holder is a child process of its own, so that the tool (spawned by this one)
// inherits none of its descriptors and with them its locks.
void WaitsForFilesInUse(const std::vector<std::string>& command, const char* cause) {
  ScratchDir dir;
  const std::string file = MakeFileBlock(dir);
  WriteText(dir.file("in.csv"), "id,name\n1,a\n");
  std::vector<std::string> args = command;
  // FILE and INPUT are placeholders, since the scratch paths exist only once this function runs.
  for (std::string& a : args) a = a == "FILE" ? file : a == "INPUT" ? dir.file("in.csv") : a;
  // The child reports through ready that it has the files open, and the parent lets it finish
  // through go. Without the first step the tool could run before the files are held.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    TaskHandle task = nullptr;
    BTNEWTASK(&task, PString(dir.path()), 0);
    BTSETOPENMODE(task, 18);  // read and write, others denied both
    FileBlockHandle fb = nullptr;
    // The explicit length 2 keeps the zero byte, which would otherwise end the string.
    BTNEWFILEBLOCK(&fb, task, PString("t"), 12, 1, PString(std::string("\x04\x00", 2)));
    BTOPENFILEBLOCK(fb);
    const char opened = BTOK() ? 'y' : 'n';
    char byte = 0;
    // The child blocks in read with the files open. It leaves through _exit so that it neither
    // runs the test program's exit handlers nor flushes stdio buffers copied by fork.
    if (::write(ready[1], &opened, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    BTCLOSEFILEBLOCK(fb);
    ::_exit(0);
  }
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ASSERT_EQ(opened, 'y');

  // Without --wait the command must fail, naming the file and the cause and pointing to the
  // option.
  auto r = kestro_cli_test::Kestro(dir, args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, file + ": cannot open: " + cause)) << r.err;
  EXPECT_TRUE(Contains(r.err, "--wait")) << r.err;

  // Taken before the release thread starts, so the holder cannot let go earlier than 400 ms after
  // it, and a successful run cannot be shorter.
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(::write(go[1], "x", 1), 1);
  });
  // Goes right behind the command name, giving for example: load --wait 20 FILE INPUT.
  args.insert(args.begin() + 1, {"--wait", "20"});
  r = kestro_cli_test::Kestro(dir, args);
  release.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Exit code 0 shows that the holder got its byte and reached the end of its branch.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ToolConventions, AWriterWaitsForFilesInUseWhenAsked) {
  WaitsForFilesInUse({"load", "FILE", "INPUT"}, "the files are in use by another program");
}

TEST(ToolConventions, AReaderWaitsForAWriterWhenAsked) {
  WaitsForFilesInUse({"dump", "FILE"}, "the files are being written by another program");
}

TEST(ToolConventions, CacheTakesASize) {
  ScratchDir dir;
  const std::string file = MakeFileBlock(dir);
  for (const char* size : {"64M", "512K", "1G", "100000"})
    EXPECT_EQ(kestro_cli_test::Kestro(dir, {"info", file, "--cache", size}).code, 0) << size;
  // Here the option stands before the command, above it stands after, so both positions are
  // covered.
  for (const char* size : {"lots", "64X", "-1", ""}) {
    const auto r = kestro_cli_test::Kestro(dir, {"--cache", size, "info", file});
    EXPECT_EQ(r.code, 2) << size;
    EXPECT_TRUE(Contains(r.err, "--cache")) << r.err;
  }
}

TEST(ToolMessages, NameTheFileAndTheCause) {
  ScratchDir dir;
  ::mkdir(dir.file("d.MDA").c_str(), 0700);
  // A key is given so that there is an index file to remove afterwards.
  ASSERT_EQ(kestro_cli_test::Kestro(
                dir, {"create", dir.file("nomin"), "--record-length", "4", "--key", "4"})
                .code,
            0);
  ::unlink(dir.file("nomin.MIN").c_str());
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"create", dir.file("s"), "--record-length", "4"}).code,
            0);
  ::mkdir(dir.file("s.json").c_str(), 0700);
  ::mkdir(dir.file("x.MDA").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the second case d.MDA is a directory as well, yet the schema's message is the one expected.
  // In the last, a directory named x.MDA is enough to make create refuse.
  const std::vector<Case> cases = {
      {{"info", dir.file("d")}, dir.file("d") + ".MDA is a directory, not a data file"},
      {{"load", dir.file("d"), "-", "--schema", dir.file("s.json")},
       "schema " + dir.file("s.json") + ": is a directory"},
      {{"info", dir.file("nomin")}, dir.file("nomin") + ".MIN is missing"},
      {{"find", dir.file("none"), "--key", "1", "a"}, dir.file("none") + ".MDA does not exist"},
      {{"info", dir.file("s")}, "schema " + dir.file("s.json") + ": is a directory"},
      {{"create", "--key", "8", dir.file("c2")}, "--record-length must lie in 1..32767"},
      {{"create", dir.file("x"), "--record-length", "4"}, "x.MDA exists already"},
  };
  for (const Case& c : cases) {
    const auto r = kestro_cli_test::Kestro(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

}  // namespace

#endif  // KESTRO_CLI
