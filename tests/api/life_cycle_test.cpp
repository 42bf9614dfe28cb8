// The life of a file block seen through the exported operations and the files on disk: create,
// open, close, rebuild and dispose, with every failure of the DOS services they use.
#include <cstdio>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

KestroSectionInfo Section(FileBlockHandle fb, int16_t s) {
  KestroSectionInfo info{};
  EXPECT_TRUE(KestroGetSectionInfo(fb, s, &info)) << "section " << s;
  return info;
}

KestroFileBlockInfo Info(FileBlockHandle fb) {
  KestroFileBlockInfo info{};
  EXPECT_TRUE(KestroGetFileBlockInfo(fb, &info));
  return info;
}

// One failing DOS service of a life-cycle operation and the code it must leave.
struct FaultCase {
  const char* step;
  KestroDosService service;
  int32_t skip;
  int16_t dosError;
  int16_t code;
};

class LifeCycle : public TaskTest {
 protected:
  // The example block: records of 100 bytes, key 1 of length 10 unique, key 2 of 20 with
  // duplicates; RowSize 3492.
  FileBlockHandle Example(std::string_view name = "CUST") {
    return Declare(name, 100, {{10, 0}, {20, 1}});
  }
  std::string Data(std::string_view name = "CUST") { return dir_.file(std::string(name) + ".MDA"); }
  std::string Index(std::string_view name = "CUST") {
    return dir_.file(std::string(name) + ".MIN");
  }

  // True when no handle of the library holds the files: a second declaration of the same name
  // opens them with the default mode, which denies every other open, so a handle still held
  // shows as a refused open (9915). Files left half-written may fail the probe otherwise.
  bool FilesReleased(std::string_view name, int16_t recordLength, int keys) {
    FileBlockHandle probe = nullptr;
    std::string description;
    for (int i = 0; i < keys; ++i) description += std::string{10, 0};
    BTNEWFILEBLOCK(&probe, task_, PString(name), recordLength, static_cast<int16_t>(keys),
                   PString(description));
    BTOPENFILEBLOCK(probe);
    const bool held = BTERROR() == ErrOpenFailed;
    BTDISPOSEFILEBLOCK(&probe);
    return !held;
  }

  void AddRecords(FileBlockHandle fb, int count) {
    std::vector<char> record(static_cast<size_t>(Section(fb, 0).slotSize), 'r');
    for (int i = 0; i < count; ++i) {
      int32_t n = 0;
      BTADDREC(fb, &n, record.data());
      ASSERT_EQ(Status(), Ok());
    }
  }
};

TEST_F(LifeCycle, CreateWritesTheHeadersOfTheTwoKeyExample) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Info(fb).isOpen, 0);

  Bytes data(256, 0);
  const Bytes header = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 2, 0, 0, 0};
  std::copy(header.begin(), header.end(), data.begin());
  EXPECT_EQ(ReadFileBytes(Data()), data);

  Bytes index(3492, 0);
  const Bytes key1 = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C,
                      0x05, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes key2 = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x08,
                      0x08, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(key1.begin(), key1.end(), index.begin());
  std::copy(key2.begin(), key2.end(), index.begin() + 1436);
  EXPECT_EQ(ReadFileBytes(Index()), index);
}

TEST_F(LifeCycle, CreateWithoutKeysLeavesAnIndexFileOfThatNameAlone) {
  WriteFileBytes(Index(), {1, 2, 3});
  FileBlockHandle fb = Declare("CUST", 100, {});
  BTCREATEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(FileSize(Data()), 256);
  EXPECT_EQ(ReadFileBytes(Index()), (Bytes{1, 2, 3}));
}

TEST_F(LifeCycle, CreatingAnOpenBlockClosesItAndEmptiesItsFiles) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 3);
  const Bytes fresh = ReadFileBytes(Index());
  BTCREATEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Info(fb).isOpen, 0);
  EXPECT_EQ(FileSize(Data()), 256);
  EXPECT_EQ(ReadFileBytes(Index()), fresh);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BTLASTREC(fb), 0);
}

TEST_F(LifeCycle, RecordLengthBelowOneIsRefusedWhereItWouldBeUsed) {
  for (int16_t length : {0, -1, -32768}) {
    FileBlockHandle fb = Declare("BAD", length, {});
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrRecordLengthRange)) << length;
    EXPECT_FALSE(FileExists(Data("BAD")));
    WriteFileBytes(Data("BAD"), Bytes(300, 0));
    BTOPENREBUILD(fb);
    EXPECT_EQ(Status(), Failed(ErrRecordLengthRange)) << length;
    EXPECT_EQ(ReadFileBytes(Data("BAD")), Bytes(300, 0));
    EXPECT_EQ(Info(fb).isOpen, 0);
    BTDISPOSEFILEBLOCK(&fb);
    std::remove(Data("BAD").c_str());
  }
  // A data file whose stored record length is below 1 does not open.
  FileBlockHandle fb = Declare("ZERO", 10, {});
  BTCREATEFILEBLOCK(fb);
  Bytes bytes = ReadFileBytes(Data("ZERO"));
  for (int32_t stored : {0, -100}) {
    PutInt32(bytes, 12, stored);
    WriteFileBytes(Data("ZERO"), bytes);
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(ErrRecordLengthRange));
    EXPECT_EQ(Info(fb).isOpen, 0);
    EXPECT_TRUE(FilesReleased("ZERO", 10, 0));
    BTOPENREBUILD(fb);  // the declaration's length makes the file usable again
    EXPECT_EQ(Status(), Ok());
    BTCLOSEFILEBLOCK(fb);
  }
}

TEST_F(LifeCycle, OpeningTwiceAndClosingTwiceDoNothing) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTCLOSEFILEBLOCK(fb);  // closed already
  EXPECT_EQ(Status(), Ok());
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  KestroResetIoCounters();
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  KestroResetIoCounters();
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
}

TEST_F(LifeCycle, OpenTakesTheGeometryFromTheFilesNotTheDeclaration) {
  FileBlockHandle made = Declare("CUST", 100, {{10, 0}, {20, 1}});
  BTCREATEFILEBLOCK(made);
  // Raise the slot counts on disk: RowCount becomes the largest of them.
  Bytes index = ReadFileBytes(Index());
  PutInt32(index, 8, 3);
  PutInt32(index, 1436 + 8, 5);
  WriteFileBytes(Index(), index);
  FileBlockHandle other = Declare("CUST", 7, {{3, 1}});
  BTOPENFILEBLOCK(other);
  ASSERT_EQ(Status(), Ok());
  const KestroFileBlockInfo info = Info(other);
  EXPECT_EQ(info.fileKeyCount, 2);
  EXPECT_EQ(info.rowSize, 3492);
  EXPECT_EQ(info.rowCount, 5);
  EXPECT_EQ(Section(other, 0).slotSize, 100);
  const KestroSectionInfo k1 = Section(other, 1), k2 = Section(other, 2);
  EXPECT_EQ(k1.keyLength, 10);
  EXPECT_EQ(k1.sectionOffset, 0);
  EXPECT_EQ(k1.allowDuplicates, 0);
  EXPECT_EQ(k2.keyLength, 20);
  EXPECT_EQ(k2.sectionOffset, 1436);
  EXPECT_EQ(k2.allowDuplicates, 1);
  EXPECT_EQ(k2.firstFree, -1);
}

TEST_F(LifeCycle, StoredSlotSizeMustBeThatOfAKeyLengthFromOneToFifty) {
  struct Case {
    int32_t slotSize;
    int keyLength;  // 0: refused
  };
  const Case cases[] = {{878, 1}, {3916, 50}, {1437, 0}, {816, 0}, {3978, 0}};
  FileBlockHandle fb = Declare("CUST", 100, {{10, 0}});
  BTCREATEFILEBLOCK(fb);
  const Bytes original = ReadFileBytes(Index());
  for (const Case& c : cases) {
    Bytes index = original;
    PutInt32(index, 12, c.slotSize);
    WriteFileBytes(Index(), index);
    BTOPENFILEBLOCK(fb);
    if (c.keyLength != 0) {
      EXPECT_EQ(Status(), Ok()) << c.slotSize;
      EXPECT_EQ(Section(fb, 1).keyLength, c.keyLength);
      EXPECT_EQ(Info(fb).rowSize, c.slotSize);
      BTCLOSEFILEBLOCK(fb);
    } else {
      EXPECT_EQ(Status(), Failed(ErrIndexLayout)) << c.slotSize;
      EXPECT_EQ(Info(fb).isOpen, 0);
      EXPECT_TRUE(FilesReleased("CUST", 100, 1));
    }
  }
}

TEST_F(LifeCycle, StoredKeyCountAboveEightIsRefusedAndNegativeMeansNoKeys) {
  FileBlockHandle fb = Declare("CUST", 100, {});
  BTCREATEFILEBLOCK(fb);
  Bytes data = ReadFileBytes(Data());
  data[16] = 9;
  WriteFileBytes(Data(), data);
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(ErrTooManyKeysInFile));
  EXPECT_EQ(Info(fb).isOpen, 0);
  // Key numbers past the eight sections are never accepted, whatever count was read.
  EXPECT_EQ(BTUSEDKEYS(fb, 9), 0);
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  // The data file was closed: another open of it succeeds.
  data[16] = 0xF0;  // -16: no keys, the index is never opened
  WriteFileBytes(Data(), data);
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Info(fb).fileKeyCount, -16);
  EXPECT_FALSE(FileExists(Index()));
  BTUSEDKEYS(fb, 1);
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
}

TEST_F(LifeCycle, KeyOperationsOnABlockNeverCreatedOrOpenedAreRefused) {
  FileBlockHandle fb = Example();
  for (int16_t key : {1, 2}) {
    BTADDKEY(fb, key, 1, PString("SMITH"));
    EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
    EXPECT_EQ(BTUSEDKEYS(fb, key), 0);
    EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
  }
  // Once created and opened, keys 1..2 are in force, and closing keeps them so.
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  BTADDKEY(fb, 2, 1, PString("SMITH"));
  EXPECT_EQ(Status(), Ok());
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(BTUSEDKEYS(fb, 2), 1);
  EXPECT_EQ(Status(), Ok());
  BTUSEDKEYS(fb, 3);
  EXPECT_EQ(Status(), Failed(ErrKeyNumberRange));
}

TEST_F(LifeCycle, MissingIndexFailsTheOpenAndARebuildMakesItAnew) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 4);
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(std::remove(Index().c_str()), 0);
  BTOPENFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(ErrFileNotFound));
  EXPECT_EQ(Info(fb).isOpen, 0);
  BTOPENREBUILD(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(Info(fb).isOpen, 1);
  EXPECT_EQ(BTLASTREC(fb), 4);
  EXPECT_EQ(FileSize(Index()), 3492);
}

TEST_F(LifeCycle, RebuildCountsWholeRecordsAndForgetsTheFreeChainAndTheKeys) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 10);
  BTDELETEREC(fb, 3);
  BTDELETEREC(fb, 7);
  BTCLOSEFILEBLOCK(fb);
  Bytes data = ReadFileBytes(Data());
  ASSERT_EQ(data.size(), 1256u);
  data.insert(data.end(), {1, 2, 3, 4, 5});  // a partial record
  WriteFileBytes(Data(), data);
  Bytes index = ReadFileBytes(Index());
  PutInt32(index, 20, 99);  // stale key total
  WriteFileBytes(Index(), index);

  BTOPENREBUILD(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BTLASTREC(fb), 10);
  EXPECT_EQ(BTFREERECS(fb), 0);
  EXPECT_EQ(BTUSEDRECS(fb), 10);
  EXPECT_EQ(Section(fb, 0).firstFree, -1);
  for (int16_t k : {1, 2}) {
    EXPECT_EQ(Section(fb, k).root, 0);
    EXPECT_EQ(Section(fb, k).keyTotal, 0);
    EXPECT_EQ(Section(fb, k).slotCount, 0);
  }
  EXPECT_EQ(FileSize(Index()), 3492);
  // The header on disk was made anew; the records stay byte for byte.
  const Bytes rebuilt = ReadFileBytes(Data());
  EXPECT_EQ(Int32At(rebuilt, 0), -1);
  EXPECT_EQ(Int32At(rebuilt, 4), 0);
  EXPECT_EQ(Int32At(rebuilt, 8), 10);
  EXPECT_EQ(Bytes(rebuilt.begin() + 256, rebuilt.end()), Bytes(data.begin() + 256, data.end()));
}

TEST_F(LifeCycle, RebuildOfADataFileShorterThanItsHeaderAreaHoldsNoRecord) {
  FileBlockHandle fb = Declare("CUST", 100, {});
  for (size_t size : {0u, 20u, 100u, 255u, 256u, 355u}) {
    WriteFileBytes(Data(), Bytes(size, 0xAA));
    BTOPENREBUILD(fb);
    ASSERT_EQ(Status(), Ok()) << size;
    EXPECT_EQ(BTLASTREC(fb), 0) << size;
    int32_t n = 0;
    char record[100] = {};
    BTADDREC(fb, &n, record);
    EXPECT_EQ(n, 1);
    BTCLOSEFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    EXPECT_EQ(FileSize(Data()), 356) << size;
  }
}

TEST_F(LifeCycle, RebuildWithoutKeysLeavesAnOldIndexAlone) {
  WriteFileBytes(Index(), {9, 9});
  FileBlockHandle fb = Declare("CUST", 50, {});
  WriteFileBytes(Data(), Bytes(256 + 150, 0));
  BTOPENREBUILD(fb);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(BTLASTREC(fb), 3);
  EXPECT_EQ(ReadFileBytes(Index()), (Bytes{9, 9}));
}

TEST_F(LifeCycle, DisposingOfANeverOpenedBlockTouchesNoFile) {
  FileBlockHandle fb = Example();
  KestroResetIoCounters();
  BTOPENFILEBLOCK(fb);  // fails: no files
  BTDISPOSEFILEBLOCK(&fb);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(fb, nullptr);
  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.seeks + io.reads + io.writes, 0);
}

TEST_F(LifeCycle, DisposingOfABlockWhoseCloseFailsStillSucceedsAndFreesIt) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  const FileBlockHandle stale = fb;
  KestroFailDos(KestroDosClose, 0, 5);
  BTDISPOSEFILEBLOCK(&fb);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(fb, nullptr);
  BTCLOSEFILEBLOCK(stale);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_TRUE(FilesReleased("CUST", 100, 2));
}

TEST_F(LifeCycle, CloseEachWithAnEmptyListLeavesThePairAlone) {
  BTOPENFILEBLOCK(nullptr);
  BTCLOSEEACHFILEBLOCK(0);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
}

TEST_F(LifeCycle, CloseEachClosesEveryBlockAndReportsTheFirstFailure) {
  FileBlockHandle blocks[3];
  const char* names[3] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    blocks[i] = Declare(names[i], 10, {});
    BTCREATEFILEBLOCK(blocks[i]);
    BTOPENFILEBLOCK(blocks[i]);
    AddRecords(blocks[i], i + 1);
  }
  KestroFailDos(KestroDosClose, 1, 5);  // the second block's data file
  BTCLOSEEACHFILEBLOCK(0);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Info(blocks[i]).isOpen, 0) << names[i];
    EXPECT_EQ(Int32At(ReadFileBytes(Data(names[i])), 8), i + 1) << names[i];
    EXPECT_TRUE(FilesReleased(names[i], 10, 0)) << names[i];
  }
}

// Every failing DOS service of a create: the code left, and what remains on disk.
TEST_F(LifeCycle, FailedCreateDeletesWhatItMade) {
  // Services in order: create data; write 256 zeros (1 write); header (seek, write); create
  // index; row 0 (14 writes of up to 256); two key headers (seek, write each); close index;
  // close data.
  const FaultCase cases[] = {
      {"create data", KestroDosCreate, 0, 3, ErrPathNotFound},
      {"zero header area", KestroDosWrite, 0, 5, ErrDosIo},
      {"zero header area short", KestroDosWrite, 0, 0, ErrShortWrite},
      {"seek header", KestroDosSeek, 0, 5, ErrDosIo},
      {"write header", KestroDosWrite, 1, 0, ErrShortWrite},
      {"create index", KestroDosCreate, 1, 4, ErrTooManyFiles},
      {"write row 0", KestroDosWrite, 2, 5, ErrDosIo},
      {"write end of row 0", KestroDosWrite, 15, 0, ErrShortWrite},
      {"write key 1 header", KestroDosWrite, 16, 5, ErrDosIo},
      {"seek key 2 header", KestroDosSeek, 2, 5, ErrDosIo},
      {"close index", KestroDosClose, 0, 5, ErrDosIo},
      {"close data", KestroDosClose, 1, 5, ErrCreateCloseFailed},
  };
  for (const FaultCase& c : cases) {
    FileBlockHandle fb = Example();
    KestroFailDos(c.service, c.skip, c.dosError);
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(c.code)) << c.step;
    EXPECT_FALSE(FileExists(Data())) << c.step;
    EXPECT_FALSE(FileExists(Index())) << c.step;
    EXPECT_EQ(Info(fb).isOpen, 0);
    KestroResetFaults();
    // Nothing is left holding the names: the create can be repeated at once.
    BTCREATEFILEBLOCK(fb);
    EXPECT_EQ(Status(), Ok()) << c.step;
    EXPECT_TRUE(FilesReleased("CUST", 100, 2)) << c.step;
    BTDISPOSEFILEBLOCK(&fb);
    std::remove(Data().c_str());
    std::remove(Index().c_str());
  }
}

TEST_F(LifeCycle, FailedCreateOfAnOpenBlockWhoseCloseFailsCreatesNothing) {
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 2);
  KestroFailDos(KestroDosClose, 0, 5);
  BTCREATEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  EXPECT_EQ(Info(fb).isOpen, 0);
  EXPECT_EQ(FileSize(Data()), 456);  // the records are still there
}

// Every failing DOS service of an open: the code left, and no file held open.
TEST_F(LifeCycle, FailedOpenClosesWhatItOpened) {
  // Services in order: open data; data header (seek, read); open index; key headers (seek,
  // read each).
  const FaultCase cases[] = {
      {"open data", KestroDosOpen, 0, 5, ErrOpenFailed},
      {"open data, mode", KestroDosOpen, 0, 12, ErrInvalidOpenMode},
      {"seek data header", KestroDosSeek, 0, 5, ErrDosIo},
      {"read data header", KestroDosRead, 0, 0, ErrShortRead},
      {"open index", KestroDosOpen, 1, 2, ErrFileNotFound},
      {"read key 1 header", KestroDosRead, 1, 0, ErrShortRead},
      {"seek key 2 header", KestroDosSeek, 2, 6, ErrBadHandle},
      {"read key 2 header", KestroDosRead, 2, 5, ErrDosIo},
  };
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  for (const FaultCase& c : cases) {
    KestroFailDos(c.service, c.skip, c.dosError);
    BTOPENFILEBLOCK(fb);
    EXPECT_EQ(Status(), Failed(c.code)) << c.step;
    EXPECT_EQ(Info(fb).isOpen, 0) << c.step;
    KestroResetFaults();
    EXPECT_TRUE(FilesReleased("CUST", 100, 2)) << c.step;
  }
}

// Every failing DOS service of a rebuild: the block ends closed, with no file held.
TEST_F(LifeCycle, FailedRebuildLeavesTheBlockClosed) {
  // Services in order: open data; size (a seek); header (seek, write); create index; row 0;
  // key headers; close index; close data; then the open.
  const FaultCase cases[] = {
      {"open data", KestroDosOpen, 0, 2, ErrFileNotFound},
      {"size", KestroDosSeek, 0, 5, ErrDosIo},
      {"write header", KestroDosWrite, 0, 0, ErrShortWrite},
      {"create index", KestroDosCreate, 0, 3, ErrPathNotFound},
      {"write row 0", KestroDosWrite, 1, 5, ErrDosIo},
      {"close index", KestroDosClose, 0, 5, ErrDosIo},
      {"close data", KestroDosClose, 1, 6, ErrBadHandle},
      {"reopen data", KestroDosOpen, 1, 5, ErrOpenFailed},
      {"reopen index", KestroDosOpen, 2, 4, ErrTooManyFiles},
  };
  FileBlockHandle fb = Example();
  BTCREATEFILEBLOCK(fb);
  for (const FaultCase& c : cases) {
    KestroFailDos(c.service, c.skip, c.dosError);
    BTOPENREBUILD(fb);
    EXPECT_EQ(Status(), Failed(c.code)) << c.step;
    EXPECT_EQ(Info(fb).isOpen, 0) << c.step;
    KestroResetFaults();
    EXPECT_TRUE(FilesReleased("CUST", 100, 2)) << c.step;
    BTOPENREBUILD(fb);  // and a plain rebuild repairs whatever was left half-written
    ASSERT_EQ(Status(), Ok()) << c.step;
    BTCLOSEFILEBLOCK(fb);
  }
  // An open block is closed first; when that close fails nothing is rebuilt and the block stays
  // open, so that a close can still write what it holds.
  BTOPENFILEBLOCK(fb);
  AddRecords(fb, 2);
  KestroFailDos(KestroDosWrite, 0, 5);  // the data header of the close
  BTOPENREBUILD(fb);
  EXPECT_EQ(Status(), Failed(ErrCloseFailed));
  EXPECT_EQ(Info(fb).isOpen, 1);
  EXPECT_EQ(Int32At(ReadFileBytes(Data()), 8), 0);  // header not rewritten
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Int32At(ReadFileBytes(Data()), 8), 2);
  EXPECT_TRUE(FilesReleased("CUST", 100, 2));
}

}  // namespace
}  // namespace kestro_test
