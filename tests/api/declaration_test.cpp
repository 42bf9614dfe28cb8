// Declaring file blocks: the checks of a declaration and their order, the file names built from
// the task's data path, names that a cut to 79 characters would make equal, the list of file
// blocks, handles the library does not know, and the lock operations.
#include <sys/stat.h>

#include <string>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

class Declaration : public TaskTest {
 protected:
  // A handle value that no declaration made: refused declarations must leave it alone.
  FileBlockHandle Sentinel() { return reinterpret_cast<FileBlockHandle>(&sentinel_); }
  int sentinel_ = 0;
};

TEST_F(Declaration, ChecksRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    int16_t keyCount;
    std::string description;
    int16_t code;  // 0: accepted
  };
  const std::string k = {10, 0};  // one valid key: length 10, unique
  const Case cases[] = {
      {0, "", 0},
      {1, k, 0},
      {8, k + k + k + k + k + k + k + k + "x", 0},  // cut to its first 16 bytes
      {1, {1, 1}, 0},
      {1, {50, 0}, 0},
      {9, k, ErrKeyCountRange},
      {9, std::string(18, '\0'), ErrKeyCountRange},  // the count is checked before the bytes
      {-1, "", ErrKeyCountRange},
      {3, k + k + "\x0a", ErrKeyDescLength},  // 7 bytes, the first 6 valid
      {2, k, ErrKeyDescLength},
      {0, k, ErrKeyDescLength},
      {1, {0, 0}, ErrKeyDescInvalid},
      {1, {51, 0}, ErrKeyDescInvalid},
      {1, {10, 2}, ErrKeyDescInvalid},
      {2, k + std::string{10, 5}, ErrKeyDescInvalid},
  };
  for (const Case& c : cases) {
    FileBlockHandle fb = Sentinel();
    BTNEWFILEBLOCK(&fb, task_, PString("CUST"), 100, c.keyCount, PString(c.description));
    if (c.code == 0) {
      EXPECT_EQ(Status(), Ok()) << c.keyCount;
      EXPECT_NE(fb, Sentinel());
      EXPECT_NE(fb, nullptr);
      BTDISPOSEFILEBLOCK(&fb);
    } else {
      EXPECT_EQ(Status(), Failed(c.code)) << c.keyCount << " " << c.description.size();
      EXPECT_EQ(fb, Sentinel()) << "a refused declaration writes no handle";
    }
  }
}

TEST_F(Declaration, NoMemoryLeavesANullHandleAndNothingListed) {
  FileBlockHandle fb = Sentinel();
  KestroFailAllocation(0);
  BTNEWFILEBLOCK(&fb, task_, PString("CUST"), 100, 0, PString(""));
  EXPECT_EQ(Status(), Failed(ErrNoFileBlockMemory));
  EXPECT_EQ(fb, nullptr);
  // Nothing was listed: closing every file block touches none.
  BTCLOSEEACHFILEBLOCK(0);
  EXPECT_EQ(Status(), Failed(ErrNoFileBlockMemory));
}

TEST_F(Declaration, UnknownTaskIsRefusedAfterTheDeclarationChecks) {
  int notATask = 0;
  const TaskHandle bogus = reinterpret_cast<TaskHandle>(&notATask);
  for (TaskHandle t : {TaskHandle{nullptr}, bogus}) {
    FileBlockHandle fb = Sentinel();
    BTNEWFILEBLOCK(&fb, t, PString("CUST"), 100, 0, PString(""));
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    EXPECT_EQ(fb, Sentinel());
    BTNEWFILEBLOCK(&fb, t, PString("CUST"), 100, 9, PString(""));
    EXPECT_EQ(Status(), Failed(ErrKeyCountRange));
  }
}

TEST_F(Declaration, FileNamesComeFromTheDataPathAndTheCutName) {
  struct Case {
    std::string name;
    std::string data, index;  // host names below the data path
  };
  const Case cases[] = {
      {"CUST", "CUST.MDA", "CUST.MIN"},
      {"CUST.DAT", "CUST.MDA", "CUST.MIN"},
      {"A.B.C", "A.B.MDA", "A.B.MIN"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL.MDA", "ABCDEFGHIJKL.MIN"},  // cut to 12 first
      {"", ".MDA", ".MIN"},
  };
  for (const Case& c : cases) {
    FileBlockHandle fb = nullptr;
    BTNEWFILEBLOCK(&fb, task_, PString(c.name), 100, 0, PString(""));
    ASSERT_EQ(Status(), Ok());
    KestroFileBlockInfo info{};
    ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
    EXPECT_EQ(std::string(info.dataName), dir_.path() + "/" + c.data);
    EXPECT_EQ(std::string(info.indexName), dir_.path() + "/" + c.index);
    EXPECT_EQ(info.isOpen, 0);
    EXPECT_EQ(info.fileKeyCount, 0);
    BTDISPOSEFILEBLOCK(&fb);
  }
}

TEST_F(Declaration, ListKeepsTheOrderOfDeclarationAndForgetsDisposedBlocks) {
  FileBlockHandle a = Declare("A", 10, {});
  FileBlockHandle b = Declare("B", 10, {});
  FileBlockHandle c = Declare("C", 10, {});
  FileBlockHandle staleA = a;
  BTDISPOSEFILEBLOCK(&a);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(a, nullptr);
  // The stale handle is refused and never read; the others stay usable.
  BTCREATEFILEBLOCK(staleA);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_FALSE(FileExists(dir_.file("A.MDA")));
  for (FileBlockHandle fb : {b, c}) {
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok());
  }
  // Closing every file block reaches both, in order; the second close failing is reported.
  BTOPENFILEBLOCK(b);
  BTOPENFILEBLOCK(c);
  KestroFailDos(KestroDosClose, 1, 5);
  BTCLOSEEACHFILEBLOCK(0);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  KestroFileBlockInfo info{};
  ASSERT_TRUE(KestroGetFileBlockInfo(b, &info));
  EXPECT_EQ(info.isOpen, 0);
  ASSERT_TRUE(KestroGetFileBlockInfo(c, &info));
  EXPECT_EQ(info.isOpen, 0);
  EXPECT_FALSE(KestroGetFileBlockInfo(staleA, &info));
}

TEST_F(Declaration, UnknownHandlesAreRefusedByEveryOperationThatReadsThem) {
  int notABlock = 0;
  for (FileBlockHandle fb :
       {FileBlockHandle{nullptr}, reinterpret_cast<FileBlockHandle>(&notABlock)}) {
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    BTOPENREBUILD(fb);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    BTCLOSEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    int32_t n = 77;
    char record[16] = {};
    BTADDREC(fb, &n, record);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    EXPECT_EQ(n, 77);
    BTGETREC(fb, 1, record);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    BTDELETEREC(fb, 1);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    EXPECT_EQ(BTLASTREC(fb), 0);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    FileBlockHandle copy = fb;
    BTDISPOSEFILEBLOCK(&copy);
    EXPECT_EQ(Status(), Failed(ErrBadHandle));
    EXPECT_EQ(copy, fb);
  }
  EXPECT_EQ(notABlock, 0);
}

TEST_F(Declaration, LockOperationsOnlyClearThePair) {
  FileBlockHandle fb = Declare("CUST", 10, {});
  int notABlock = 0;
  using Lock = void (*)(FileBlockHandle);
  using LockAll = void (*)(int32_t);
  for (Lock lock : {Lock{BTLOCKFILEBLOCK}, Lock{BTUNLOCKFILEBLOCK}}) {
    for (FileBlockHandle h :
         {fb, FileBlockHandle{nullptr}, reinterpret_cast<FileBlockHandle>(&notABlock)}) {
      BTOPENFILEBLOCK(fb);  // no files yet: fails
      ASSERT_EQ(Status(), Failed(ErrFileNotFound));
      lock(h);
      EXPECT_EQ(Status(), Ok());
    }
  }
  for (LockAll lockAll : {LockAll{BTLOCKALLOPENFILEBLOCKS}, LockAll{BTUNLOCKALLOPENFILEBLOCKS}}) {
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Failed(ErrFileNotFound));
    lockAll(12345);
    EXPECT_EQ(Status(), Ok());
  }
  BTDISPOSEFILEBLOCK(&fb);
  BTOPENFILEBLOCK(fb);
  BTLOCKALLOPENFILEBLOCKS(0);  // with an empty list too
  EXPECT_EQ(Status(), Ok());
}

// A data path of 67 characters: with names of 10, 11 and 12 characters the base name is 77, 78
// or 79 characters long, and the cut to 79 leaves the data and index files one name.
class LongNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = dir_.path() + "/" + std::string(66 - dir_.path().size() - 1, 'd');
    ASSERT_EQ(dir.size(), 66u);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    dir66_ = dir;
    BTNEWTASK(&task_, PString(dir), 0);
    ASSERT_EQ(Status(), Ok());
  }
  void TearDown() override { BTDISPOSETASK(&task_); }

  FileBlockHandle Declare(const std::string& name, int16_t keyCount) {
    FileBlockHandle fb = nullptr;
    std::string description;
    for (int i = 0; i < keyCount; ++i) description += std::string{10, 0};
    BTNEWFILEBLOCK(&fb, task_, PString(name), 20, keyCount, PString(description));
    EXPECT_EQ(Status(), Ok());
    return fb;
  }

  ScratchDir dir_;
  std::string dir66_;
  TaskHandle task_ = nullptr;
};

TEST_F(LongNames, BlockWithKeysWhoseFilesShareANameIsRefusedBeforeAnyFileIsTouched) {
  for (const std::string name : {"ABCDEFGHIJ", "ABCDEFGHIJK", "ABCDEFGHIJKL"}) {
    FileBlockHandle fb = Declare(name, 1);
    KestroFileBlockInfo info{};
    ASSERT_TRUE(KestroGetFileBlockInfo(fb, &info));
    ASSERT_STREQ(info.dataName, info.indexName);
    const std::string shared = info.dataName;
    KestroResetIoCounters();
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrFileNamesClash)) << name;
    BTOPENREBUILD(fb);
    EXPECT_EQ(Status(), Failed(ErrFileNamesClash)) << name;
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrFileNamesClash)) << name;
    KestroIoCounters io{};
    KestroGetIoCounters(&io);
    EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
    EXPECT_FALSE(FileExists(shared));
    BTDISPOSEFILEBLOCK(&fb);
  }
}

TEST_F(LongNames, OpeningFilesWithKeysUnderSharedNamesIsRefused) {
  // A block declared without keys may use the shared name, but a data file that says it has
  // keys must not have its index opened over it.
  FileBlockHandle plain = Declare("ABCDEFGHIJKL", 0);
  BTCREATEFILEBLOCK(plain);
  ASSERT_EQ(Status(), Ok());
  KestroFileBlockInfo info{};
  ASSERT_TRUE(KestroGetFileBlockInfo(plain, &info));
  std::vector<uint8_t> bytes = ReadFileBytes(info.dataName);
  ASSERT_EQ(bytes.size(), 256u);
  bytes[16] = 1;  // key count 1
  WriteFileBytes(info.dataName, bytes);
  BTOPENFILEBLOCK(plain);
  EXPECT_EQ(Status(), Failed(ErrFileNamesClash));
  ASSERT_TRUE(KestroGetFileBlockInfo(plain, &info));
  EXPECT_EQ(info.isOpen, 0);
  EXPECT_EQ(ReadFileBytes(info.dataName), bytes);
  // The data file was closed again: a rebuild without keys may open it.
  BTOPENREBUILD(plain);
  EXPECT_EQ(Status(), Ok());
  BTDISPOSEFILEBLOCK(&plain);
}

TEST_F(LongNames, ShorterNamesAndBlocksWithoutKeysKeepWorking) {
  FileBlockHandle keyed = Declare("ABCDEFGHI", 1);  // 76: names end .MD and .MI
  BTCREATEFILEBLOCK(keyed);
  EXPECT_EQ(Status(), Ok());
  EXPECT_TRUE(FileExists(dir66_ + "/ABCDEFGHI.MD"));
  EXPECT_TRUE(FileExists(dir66_ + "/ABCDEFGHI.MI"));
  FileBlockHandle plain = Declare("ABCDEFGHIJK", 0);  // 78: both names end in "."
  BTCREATEFILEBLOCK(plain);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(FileSize(dir66_ + "/ABCDEFGHIJK."), 256);
  BTOPENFILEBLOCK(plain);
  EXPECT_EQ(Status(), Ok());
  int32_t n = 0;
  char record[20] = "record";
  BTADDREC(plain, &n, record);
  EXPECT_EQ(Status(), Ok());
  BTCLOSEFILEBLOCK(plain);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(FileSize(dir66_ + "/ABCDEFGHIJK."), 276);
}

}  // namespace
}  // namespace kestro_test
