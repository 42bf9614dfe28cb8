// The error mapping of every DOS operation, driven through the fault hooks, and the hooks
// themselves: skipping, one-shot firing, re-arming, resetting and the allocation fault.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "dos_test.h"
#include "frame/allocator.h"

namespace {

using dos_test::DosTest;
using dos_test::Ramp;
using dos_test::ScopedFile;
using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::Status;
namespace k = kestro::internal;

// The library code per DOS error 2, 3, 4, 6, 12 and 5 (any other), row by row.
enum Row { kCreateRow, kOpenRow, kCloseRow, kDeleteRow, kHandleRow };
constexpr int16_t kDosErrors[] = {2, 3, 4, 6, 12, 5};
constexpr int16_t kCodes[][6] = {
    /* create */ {ErrDosIo, ErrPathNotFound, ErrTooManyFiles, ErrDosIo, ErrDosIo, ErrDosIo},
    /* open   */
    {ErrFileNotFound, ErrPathNotFound, ErrTooManyFiles, ErrOpenFailed, ErrInvalidOpenMode,
     ErrOpenFailed},
    /* close  */ {ErrDosIo, ErrDosIo, ErrDosIo, ErrBadHandle, ErrDosIo, ErrDosIo},
    /* delete */ {ErrFileNotFound, ErrPathNotFound, ErrDosIo, ErrDosIo, ErrDosIo, ErrDosIo},
    /* seek, size, read, write */
    {ErrDosIo, ErrDosIo, ErrDosIo, ErrBadHandle, ErrDosIo, ErrDosIo},
};

uint8_t gBuffer[600];

struct Operation {
  const char* label;
  KestroDosService service;  // the service the fault is armed on
  Row row;
  std::function<void(k::DosFile&)> run;
  bool handleAfter;  // the DosFile is still open after the failure
};

const Operation kOperations[] = {
    {"Create", KestroDosCreate, kCreateRow, [](k::DosFile& f) { k::DosCreate(f); }, true},
    {"Open", KestroDosOpen, kOpenRow, [](k::DosFile& f) { k::DosOpen(f, 0x42); }, true},
    {"Close", KestroDosClose, kCloseRow, [](k::DosFile& f) { k::DosClose(f); }, false},
    {"Delete", KestroDosDelete, kDeleteRow, [](k::DosFile& f) { k::DosDelete(f); }, true},
    {"Seek", KestroDosSeek, kHandleRow, [](k::DosFile& f) { k::DosSeek(f, 3); }, true},
    {"FileSize", KestroDosSeek, kHandleRow,
     [](k::DosFile& f) {
       int32_t size = 0;
       k::DosFileSize(f, size);
       EXPECT_EQ(size, -1);  // what the failed seek gave back
     },
     true},
    {"Read", KestroDosRead, kHandleRow, [](k::DosFile& f) { k::DosRead(f, gBuffer, 10); }, true},
    {"Write", KestroDosWrite, kHandleRow, [](k::DosFile& f) { k::DosWrite(f, gBuffer, 10); }, true},
    {"ReadAtSeek", KestroDosSeek, kHandleRow,
     [](k::DosFile& f) { k::DosReadAt(f, 5, 10, gBuffer); }, true},
    {"ReadAtRead", KestroDosRead, kHandleRow,
     [](k::DosFile& f) { k::DosReadAt(f, 5, 10, gBuffer); }, true},
    {"WriteAtSeek", KestroDosSeek, kHandleRow,
     [](k::DosFile& f) { k::DosWriteAt(f, 5, 10, gBuffer); }, true},
    {"WriteAtWrite", KestroDosWrite, kHandleRow,
     [](k::DosFile& f) { k::DosWriteAt(f, 5, 10, gBuffer); }, true},
    {"WriteZeros", KestroDosWrite, kHandleRow, [](k::DosFile& f) { k::DosWriteZeros(f, 300); },
     true},
    {"Sync", KestroDosSync, kHandleRow, [](k::DosFile& f) { k::DosSync(f); }, true},
    {"SyncDirectory", KestroDosSync, kHandleRow, [](k::DosFile& f) { k::DosSyncDirectory(f); },
     true},
    {"ReadSome", KestroDosRead, kHandleRow,
     [](k::DosFile& f) {
       uint16_t moved = 99;
       k::DosReadSome(f, gBuffer, 10, moved);
       EXPECT_EQ(moved, 0);
     },
     true},
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.label; }

class ErrorMapping : public DosTest,
                     public ::testing::WithParamInterface<std::tuple<Operation, int>> {};

// Every operation runs on an open DosFile (CUST.MDA of 100 bytes, opened read-write and
// denying nothing); the armed fault fails its service and the table gives the code.
TEST_P(ErrorMapping, EachDosErrorGivesTheCodeOfItsRow) {
  const auto& [op, column] = GetParam();
  const int16_t dosError = kDosErrors[column];
  const int16_t expected = kCodes[op.row][column];
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100), 0x42);
  const int16_t handle = f->Handle;
  KestroResetIoCounters();
  KestroFailDos(op.service, 0, dosError);
  op.run(*f);
  EXPECT_EQ(Status(), Failed(expected)) << op.label << " DOS " << dosError;
  EXPECT_EQ(f->Handle, op.handleAfter ? handle : -1);
  // no transfer happened: the file and, after a failed seek, the counters show it
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(100));
  if (op.service == KestroDosSeek) {
    EXPECT_EQ(Counters().reads + Counters().writes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ErrorMapping,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::Range(0, 6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "Dos" +
                                  std::to_string(kDosErrors[std::get<1>(info.param)]);
                         });

class FaultHooks : public DosTest {};

TEST_F(FaultHooks, AFaultedCreateOrDeleteLeavesTheFileAlone) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), Ramp(10));
  ScopedFile f;
  Name(f, "CUST.MDA");
  KestroFailDos(KestroDosCreate, 0, 5);
  k::DosCreate(*f);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(f->Handle, -1);
  KestroFailDos(KestroDosDelete, 0, 5);
  k::DosDelete(*f);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(10));
}

// A close that fails still gives up the descriptor: the number may be reused at once.
TEST_F(FaultHooks, AFailedCloseReleasesTheDescriptor) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(10));
  const int fd = f->Handle;
  KestroFailDos(KestroDosClose, 0, 5);
  k::DosClose(*f);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(f->Handle, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // and its sharing locks went with it
  ScopedFile again;
  Name(again, "CUST.MDA");
  k::ResetStatus();
  k::DosOpen(*again, k::kDefaultOpenMode);
  EXPECT_EQ(Status(), Ok());
}

TEST_F(FaultHooks, SkipLetsCallsThroughThenFiresOnce) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  KestroFailDos(KestroDosRead, 2, 5);
  std::vector<k::StatusPair> outcomes;
  for (int i = 0; i < 4; ++i) {
    k::ResetStatus();
    k::DosReadAt(*f, 0, 10, gBuffer);
    outcomes.push_back(k::Status);
  }
  EXPECT_TRUE(outcomes[0].LastOk);
  EXPECT_TRUE(outcomes[1].LastOk);
  EXPECT_EQ(outcomes[2].LastError, ErrDosIo);
  EXPECT_TRUE(outcomes[3].LastOk);  // one-shot
}

TEST_F(FaultHooks, ServicesAreArmedApartAndReArmingReplaces) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  KestroFailDos(KestroDosWrite, 0, 5);
  KestroFailDos(KestroDosRead, 0, 5);
  KestroFailDos(KestroDosRead, 1, 6);  // replaces the read fault
  k::DosReadAt(*f, 0, 10, gBuffer);
  EXPECT_EQ(Status(), Ok());
  k::DosReadAt(*f, 0, 10, gBuffer);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  k::ResetStatus();
  k::DosWriteAt(*f, 0, 10, gBuffer);  // the write fault is still armed
  EXPECT_EQ(Status(), Failed(ErrDosIo));
}

TEST_F(FaultHooks, ResetAndNegativeSkipDisarm) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  KestroFailDos(KestroDosSeek, 0, 5);
  KestroFailDos(KestroDosRead, 0, 5);
  KestroResetFaults();
  k::DosReadAt(*f, 0, 10, gBuffer);
  EXPECT_EQ(Status(), Ok());
  KestroFailDos(KestroDosWrite, 0, 5);
  KestroFailDos(KestroDosWrite, -1, 5);
  k::DosWriteAt(*f, 0, 10, gBuffer);
  EXPECT_EQ(Status(), Ok());
}

// DOS error 0 asks for a short transfer: half of the bytes move.
TEST_F(FaultHooks, ErrorZeroMovesHalfTheBytes) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  std::vector<uint8_t> buffer(40, 0xEE);
  KestroFailDos(KestroDosRead, 0, 0);
  k::DosReadAt(*f, 10, 40, buffer.data());
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  EXPECT_EQ(buffer[19], 29);
  EXPECT_EQ(buffer[20], 0xEE);

  k::ResetStatus();
  KestroFailDos(KestroDosRead, 0, 0);
  uint16_t moved = 0;
  k::DosSeek(*f, 0);
  k::DosReadSome(*f, buffer.data(), 40, moved);
  EXPECT_EQ(Status(), Ok());  // short is not an error here
  EXPECT_EQ(moved, 20);

  const std::vector<uint8_t> ones(30, 1);
  KestroFailDos(KestroDosWrite, 0, 0);
  k::DosWriteAt(*f, 0, 30, ones.data());
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
  std::vector<uint8_t> expected = Ramp(100);
  std::fill(expected.begin(), expected.begin() + 15, 1);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), expected);
}

TEST_F(FaultHooks, AllocationFaultAfterSkipThenDisarmed) {
  KestroFailAllocation(1);
  void* first = k::AllocateZeroed(16);
  void* second = k::AllocateZeroed(16);
  void* third = k::AllocateZeroed(16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);  // one-shot
  KestroFailAllocation(0);
  KestroResetFaults();
  void* fourth = k::AllocateZeroed(16);
  EXPECT_NE(fourth, nullptr);
  KestroFailAllocation(0);
  KestroFailAllocation(-1);
  void* fifth = k::AllocateZeroed(16);
  EXPECT_NE(fifth, nullptr);
  for (void* p : {first, third, fourth, fifth}) k::Release(p);
}

}  // namespace
