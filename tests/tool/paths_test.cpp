// Paths a Linux user types: directories longer than the library's data path, relative paths,
// and the limits that remain (a 12-byte name, no extension other than .MDA and .MIN).
#include <sys/stat.h>

#include "cli_runner.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::WriteText;
using kestro_test::FileExists;
using kestro_test::ScratchDir;

// dir/aaaa.../bbbb.../... : `levels` directories of 60 bytes each.
std::string DeepDirectory(const ScratchDir& dir, int levels) {
  // Each pass adds 61 bytes: a slash, 59 copies of one letter ('a', then 'b', ...) and the digit
  // of the level. The directories are made from the top down, as mkdir makes only the last part of
  // a path.
  std::string path = dir.path();
  for (int i = 0; i < levels; ++i) {
    path += "/" + std::string(59, static_cast<char>('a' + i)) + std::to_string(i);
    ::mkdir(path.c_str(), 0700);
  }
  return path;
}

TEST(ToolPaths, EveryCommandWorksInADirectoryLongerThanTheLibraryKeeps) {
  ScratchDir dir;
  // Four levels add 4 * 61 = 244 bytes to the scratch directory's own path.
  const std::string deep = DeepDirectory(dir, 4);  // well over 200 bytes
  const std::string file = deep + "/long";
  // The two keys, 8 bytes and then 4 with duplicates, match k and g in the schema written below.
  // Create is given no schema here, so load and rebuild name it themselves.
  auto r = kestro_cli_test::Kestro(
      dir, {"create", file, "--record-length", "20", "--key", "8", "--key", "4:dup"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(FileExists(file + ".MDA"));
  EXPECT_TRUE(FileExists(file + ".MIN"));
  WriteText(dir.file("s.json"), R"({"recordLength": 20,
    "fields": [{"name": "k", "offset": 0, "length": 8, "type": "text"},
               {"name": "g", "offset": 8, "length": 4, "type": "uint"}],
    "keys": [{"name": "k", "parts": ["k"]}, {"name": "g", "parts": ["g"], "duplicates": true}]})");
  // The value 2 stands twice under g, so this load needs the second key to allow duplicates.
  WriteText(dir.file("in.csv"), "k,g\nalpha,1\nbeta,2\ngamma,2\n");
  r = kestro_cli_test::Kestro(dir,
                              {"load", file, dir.file("in.csv"), "--schema", dir.file("s.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = kestro_cli_test::Kestro(dir, {"find", file, "--key", "1", "beta"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = kestro_cli_test::Kestro(dir, {"info", file});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, file + ".MDA")) << r.out;  // the real name, not an alias
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"verify", file}).code, 0);
  EXPECT_EQ(kestro_cli_test::Kestro(dir, {"rebuild", file, "--schema", dir.file("s.json")}).code,
            0);
  // Runs last, on the files as rebuild left them.
  r = kestro_cli_test::Kestro(dir, {"at", file, "--key", "2", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToolPaths, RelativePathsAreTakenFromTheWorkingDirectory) {
  ScratchDir dir;
  const std::string deep = DeepDirectory(dir, 2);
  // The + 1 drops the slash after the scratch path too; with it kept, the path would be absolute
  // and the working directory would play no part.
  const std::string relative = deep.substr(dir.path().size() + 1) + "/rel";
  auto r = kestro_cli_test::Kestro(dir, {"create", relative, "--record-length", "4", "--key", "4"},
                                   {.cwd = dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Looked up by its absolute path, as .cwd is an option of the tool's run and the test builds
  // this path from the scratch directory.
  EXPECT_TRUE(FileExists(deep + "/rel.MDA"));
  // The same file block is named with an extension here and without one in create; both forms have
  // to work.
  r = kestro_cli_test::Kestro(dir, {"info", relative + ".MIN"}, {.cwd = dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToolPaths, TheLimitsThatRemainAreNamedInBytes) {
  ScratchDir dir;
  struct Case {
    std::string file;
    std::string message;
  };
  // The limit counts bytes: in the second name each \xC3\xA9 pair is one character of two bytes,
  // so 10 characters make 13 bytes. A hex escape takes in every hex digit after it, so a letter
  // from a to f may not directly follow \xA9 in the same literal.
  const std::vector<Case> cases = {
      {dir.file("thirteen-byte"), "is 13 bytes long; a file block name holds at most 12 bytes"},
      {dir.file("\xC3\xA9t\xC3\xA9-caf\xC3\xA9s1"), "is 13 bytes long"},  // 10 characters
      {dir.file("a.txt"), "has an extension; the files always end in .MDA and .MIN"},
      {dir.file("missing/dir/x"), "missing/dir/x"},
  };
  for (const Case& c : cases) {
    // Exit code 2 is common to all the cases; only the message tells which limit was met.
    const auto r = kestro_cli_test::Kestro(dir, {"create", c.file, "--record-length", "4"});
    EXPECT_EQ(r.code, 2) << c.file;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  const auto help = kestro_cli_test::Kestro(dir, {"--help"});
  EXPECT_TRUE(Contains(help.out, "most 12 bytes")) << help.out;
}

}  // namespace

#endif  // KESTRO_CLI
