// The files behind a FileBlock through the C++ interface: create() leaves existing files alone
// unless asked to replace them, open_or_create() never replaces anything, and a data path of any
// length reaches its directory.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpp_fixture.h"

using kestro::ErrFileExists;
using kestro::IfExists;
using kestro::Status;

namespace {

// Runs file blocks against real files in the scratch directory and compares the bytes on disk as
// well as the returned status, so a refused call that still touched a file is caught. Most tests
// first place files there, either plain text through Write or a real block through MakeKept, and
// then create or open a block of the same name. The path tests repeat this with directories of
// growing length.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

class Files : public CppTest {
 protected:
  // A closed file block NAME with one key holding the record "kept" under the key "kept".
  static void MakeKept(kestro::Task& task, const std::string& name) {
    auto fb = task.file_block(name, kRecordLength, {{8, false}});
    ASSERT_TRUE(fb);
    ASSERT_EQ(fb->create(), Status());
    ASSERT_EQ(fb->open(), Status());
    auto n = fb->add(Record("kept"));
    ASSERT_TRUE(n);
    ASSERT_EQ(fb->index(1).insert("kept", *n), Status());
    // Closing here lets the callers open the same files through a file block of their own.
    ASSERT_EQ(fb->close(), Status());
  }
};

TEST_F(Files, CreateRefusesFilesThatExistAndLeavesThemAlone) {
  struct Case {
    const char* what;
    std::vector<const char*> present;  // extensions of files there before the create
    int keys;
    bool refused;
  };
  // A block without keys has no index file, so a stray .MIN does not stop its creation, while the
  // data file does. With one key, either file alone is enough for a refusal.
  const std::vector<Case> cases = {
      {"no files", {}, 1, false},
      {"the data file", {".MDA"}, 1, true},
      {"the index file", {".MIN"}, 1, true},
      {"both files", {".MDA", ".MIN"}, 1, true},
      {"an index file beside a block without keys", {".MIN"}, 0, false},
      {"the data file of a block without keys", {".MDA"}, 0, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own name, C0, C1 and so on, so files from one case cannot affect the
    // next.
    const std::string name = "C" + std::to_string(i++);
    for (const char* extension : c.present) Write(dir_ + "/" + name + extension, "precious");
    std::vector<kestro::KeySpec> keys(static_cast<size_t>(c.keys), kestro::KeySpec{8, false});
    auto fb = task_.file_block(name, kRecordLength, keys);
    ASSERT_TRUE(fb) << c.what;
    const Status created = fb->create();
    if (!c.refused) {
      EXPECT_EQ(created, Status()) << c.what;
      continue;
    }
    EXPECT_EQ(created, Status::failure(ErrFileExists)) << c.what;
    EXPECT_EQ(created.name(), "ErrFileExists");
    for (const char* extension : c.present) {
      // The text is not a valid file block, so even a partial rewrite by the refused create would
      // show.
      EXPECT_EQ(Contents(dir_ + "/" + name + extension), "precious") << c.what << extension;
    }
  }
}

TEST_F(Files, CreateWithReplaceEmptiesAFileBlock) {
  MakeKept(task_, "KEPT");
  auto fb = task_.file_block("KEPT", kRecordLength, {{8, false}});
  ASSERT_TRUE(fb);
  // The plain create is refused first, which shows that the later success is due to Replace alone.
  ASSERT_EQ(fb->create(), Status::failure(ErrFileExists));
  ASSERT_EQ(fb->open(), Status());
  EXPECT_TRUE(fb->index(1).find("kept")) << "the refused create left the records";
  // The block is open at this point; afterwards it is closed and must be opened again before its
  // counts can be read.
  ASSERT_EQ(fb->create(IfExists::Replace), Status()) << "an open file block is closed first";
  EXPECT_FALSE(fb->is_open());
  ASSERT_EQ(fb->open(), Status());
  EXPECT_EQ(fb->used_records().value(), 0);
  EXPECT_EQ(fb->index(1).size().value(), 0);
}

TEST_F(Files, OpenOrCreateMakesMissingFilesAndKeepsExistingOnes) {
  auto fresh = task_.file_block("FRESH", kRecordLength, {{8, false}});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->open_or_create(), Status());
  EXPECT_TRUE(fresh->is_open());
  EXPECT_EQ(fresh->used_records().value(), 0);
  // The second call finds the block already open and must succeed without reopening or emptying
  // it.
  EXPECT_EQ(fresh->open_or_create(), Status()) << "an open file block stays as it is";

  MakeKept(task_, "KEPT");
  auto kept = task_.file_block("KEPT", kRecordLength, {{8, false}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->open_or_create(), Status());
  EXPECT_TRUE(kept->index(1).find("kept"));
}

TEST_F(Files, OpenOrCreateDoesNotReplaceAFileBlockThatIsThereInPart) {
  MakeKept(task_, "HALF");
  const std::string data = dir_ + "/HALF.MDA";
  // The bytes are taken before the call, so the comparison below catches any change to the
  // surviving data file.
  const std::string before = Contents(data);
  std::filesystem::remove(dir_ + "/HALF.MIN");
  auto fb = task_.file_block("HALF", kRecordLength, {{8, false}});
  ASSERT_TRUE(fb);
  // With one of the two files present the call must fail as a plain open would; creating the pair
  // would wipe the records, and adding an empty index would hide the loss.
  EXPECT_EQ(fb->open_or_create(), Status::failure(ErrFileNotFound));
  EXPECT_FALSE(fb->is_open());
  EXPECT_EQ(Contents(data), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/HALF.MIN"));
}

// A directory whose path (from the scratch directory) is `length` bytes or a little more.
std::string DeepDirectory(const std::string& base, size_t length) {
  // Each round adds a slash and up to 40 letters, because file systems limit the length of a
  // single name. From 200 bytes, a wanted length of 300 is reached in three rounds, at 323.
  std::string path = base;
  while (path.size() < length) path += "/" + std::string(std::min<size_t>(40, length), 'd');
  std::filesystem::create_directories(path);
  return path;
}

TEST_F(Files, DataPathsOfAnyLengthReachTheirDirectory) {
  // Around the library's limits (63 bytes leave room for any name, 67 are held) and far beyond.
  for (size_t length :
       {size_t{62}, size_t{64}, size_t{66}, size_t{67}, size_t{68}, size_t{300}, size_t{1000}}) {
    std::string directory = dir_ + "/p" + std::to_string(length);
    // Pads the last name with x up to the wanted length; a base that is already longer stays as it
    // is.
    directory += std::string(length > directory.size() ? length - directory.size() : 0, 'x');
    // For the long cases the padded name alone could exceed the limit for one name, so the path is
    // cut at 200 bytes and continued with nested directories.
    if (length > 200) directory = DeepDirectory(directory.substr(0, 200), length);
    std::filesystem::create_directories(directory);
    // Long paths may overshoot, so the messages give the real size and not the wanted one.
    const std::string what = std::to_string(directory.size()) + " bytes";
    {
      // This task lives in its own block and is gone before a second one opens the files.
      auto task = kestro::Task::make(directory);
      ASSERT_TRUE(task) << what << ": " << task.error().name();
      MakeKept(*task, "TWELVEBYTES1");
    }
    EXPECT_TRUE(std::filesystem::exists(directory + "/TWELVEBYTES1.MDA")) << what;
    EXPECT_TRUE(std::filesystem::exists(directory + "/TWELVEBYTES1.MIN")) << what;
    // The trailing slash must lead to the same files; it also adds a byte, so a path of 67 bytes
    // becomes 68.
    auto task = kestro::Task::make(directory + "/");
    ASSERT_TRUE(task) << what;
    auto fb = task->file_block("TWELVEBYTES1", kRecordLength, {{8, false}});
    ASSERT_TRUE(fb) << what;
    ASSERT_EQ(fb->open(), Status()) << what;
    EXPECT_TRUE(fb->index(1).find("kept")) << what;
  }
}

TEST_F(Files, ALongDataPathMustNameADirectoryThatExists) {
  // The name alone has 100 bytes, well past the 67 the library holds, so this takes the route for
  // long paths.
  const std::string missing = dir_ + "/" + std::string(100, 'm');
  auto task = kestro::Task::make(missing);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().code(), ErrPathNotFound);
  // Here a regular file stands where a directory is needed, so nothing can exist below it and the
  // error is the same.
  Write(dir_ + "/plain", "");
  EXPECT_EQ(kestro::Task::make(dir_ + "/plain/" + std::string(100, 'm')).error().code(),
            ErrPathNotFound);
}

}  // namespace
