// The DOS file operations against real host conditions: missing files and directories, access,
// full disks, positions, chunked zero writes and the order of outcomes in the status pair.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dos_test.h"

namespace {

using dos_test::DosTest;
using dos_test::Ramp;
using dos_test::ScopedFile;
using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::Status;
namespace k = kestro::internal;

class DosFiles : public DosTest {};

TEST_F(DosFiles, CreateWriteCloseOpenReadRoundTrip) {
  ScopedFile f;
  Name(f, "CUST.MDA");
  k::DosCreate(*f);
  ASSERT_EQ(Status(), Ok());
  const std::vector<uint8_t> data = Ramp(300);
  k::DosWrite(*f, data.data(), 300);
  k::DosClose(*f);
  ASSERT_EQ(Status(), Ok());
  // A successful close puts back -1, the value the tests below use for a file that is not open.
  EXPECT_EQ(f->Handle, -1);
  // Read back by name through the test helper, so this check does not depend on DosOpen and
  // DosRead, which are tested next.
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), data);

  k::DosOpen(*f, k::kDefaultOpenMode);
  ASSERT_EQ(Status(), Ok());
  std::vector<uint8_t> back(300);
  k::DosRead(*f, back.data(), 100);  // a new handle starts at position 0
  k::DosRead(*f, back.data() + 100, 200);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(back, data);
}

TEST_F(DosFiles, CreateEmptiesAnExistingFile) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), Ramp(1000));
  ScopedFile f;
  Name(f, "CUST.MDA");
  k::DosCreate(*f);
  ASSERT_EQ(Status(), Ok());
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 0);
  // A size no file can have, so the 0 below must have been stored by the call.
  int32_t size = -5;
  k::DosFileSize(*f, size);
  EXPECT_EQ(size, 0);
}

// Opens, creates and deletes that name a file the host cannot find.
struct MissingCase {
  const char* label;
  std::function<void(k::DosFile&)> operation;
  // Name under the test's directory; it may itself contain a directory part, as in NODIR/NONE.MDA.
  std::string leaf;
  int16_t expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup and then shows the label for a failed case
// instead of the raw bytes of the struct.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.label; }

class MissingNames : public DosTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingNames, TellFileFromPathNotFound) {
  const MissingCase& c = GetParam();
  // An ordinary file, so that PLAIN/NONE.MDA has a file where a directory is needed. That case
  // expects path not found, like a directory that does not exist.
  kestro_test::WriteFileBytes(Path("PLAIN"), {1});
  ScopedFile f;
  Name(f, c.leaf);
  // Set before the call so that the last check shows a failed open or create stored no handle.
  f->Handle = -1;
  c.operation(*f);
  EXPECT_EQ(Status(), Failed(c.expected));
  EXPECT_EQ(f->Handle, -1);
}

// These three adapters give open, create and delete the one signature that MissingCase::operation
// takes.
const auto kOpen = [](k::DosFile& f) { k::DosOpen(f, k::kDefaultOpenMode); };
const auto kCreate = [](k::DosFile& f) { k::DosCreate(f); };
const auto kDelete = [](k::DosFile& f) { k::DosDelete(f); };

// File not found is expected where the directory exists and only the last part of the name is
// missing; a bad directory part gives path not found instead.
INSTANTIATE_TEST_SUITE_P(
    Real, MissingNames,
    ::testing::Values(
        MissingCase{"OpenMissingFile", kOpen, "NONE.MDA", ErrFileNotFound},
        MissingCase{"OpenInMissingDirectory", kOpen, "NODIR/NONE.MDA", ErrPathNotFound},
        MissingCase{"OpenUnderAFile", kOpen, "PLAIN/NONE.MDA", ErrPathNotFound},
        MissingCase{"CreateInMissingDirectory", kCreate, "NODIR/NONE.MDA", ErrPathNotFound},
        MissingCase{"DeleteMissingFile", kDelete, "NONE.MDA", ErrFileNotFound},
        MissingCase{"DeleteInMissingDirectory", kDelete, "NODIR/NONE.MDA", ErrPathNotFound}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DosFiles, DeleteNeedsNoHandleAndLeavesIt) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), {1, 2});
  ScopedFile f;
  Name(f, "CUST.MDA");
  f->Handle = 1234;  // not open; the delete goes by name only
  k::DosDelete(*f);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(f->Handle, 1234);
  EXPECT_FALSE(kestro_test::FileExists(Path("CUST.MDA")));
  // 1234 was never opened, so the handle is marked closed again before f goes out of scope.
  f->Handle = -1;
}

TEST_F(DosFiles, InvalidOpenModesGiveInvalidOpenMode) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), {1});
  // In a DOS open mode the low three bits are the access (0 to 2), bit 3 is reserved and bits 4 to
  // 6 are the sharing mode (0 to 4). So 0x03, 0x07 and 0x13 have a bad access, 0x50 and 0x70 have
  // sharing 5 and 7, and 0x0A and 0x08 set the reserved bit.
  for (uint8_t mode : {0x03, 0x07, 0x13, 0x50, 0x70, 0x0A, 0x08}) {
    ScopedFile f;
    Name(f, "CUST.MDA");
    // A failure stays in the status pair through later successes. Without this reset, a mode that
    // was wrongly accepted would still show the failure of the mode before it.
    k::ResetStatus();
    k::DosOpen(*f, mode);
    EXPECT_EQ(Status(), Failed(ErrInvalidOpenMode)) << "mode " << int(mode);
    EXPECT_EQ(f->Handle, -1);
  }
}

TEST_F(DosFiles, ADirectoryIsNotAFile) {
  ASSERT_EQ(mkdir(Path("SUB.MDA").c_str(), 0700), 0);
  // A POSIX host lets open() succeed on a directory when only reading is asked for, so the 0x40
  // case passes only if the layer itself turns the directory away.
  for (uint8_t mode : {0x12, 0x40}) {  // read-write and read-only
    ScopedFile f;
    Name(f, "SUB.MDA");
    k::ResetStatus();
    k::DosOpen(*f, mode);
    EXPECT_EQ(Status(), Failed(ErrOpenFailed)) << "mode " << int(mode);
    EXPECT_EQ(f->Handle, -1);
  }
  ScopedFile f;
  Name(f, "SUB.MDA");
  k::ResetStatus();
  k::DosCreate(*f);
  // Create reports the same directory with a different code from open: ErrDosIo, not
  // ErrOpenFailed.
  EXPECT_EQ(Status(), Failed(ErrDosIo));
}

TEST_F(DosFiles, OpenWithoutPermissionFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root is not denied by file permissions";
  kestro_test::WriteFileBytes(Path("CUST.MDA"), {1});
  // Removes all permission bits, so the file exists but its owner may not open it either.
  ASSERT_EQ(chmod(Path("CUST.MDA").c_str(), 0), 0);
  ScopedFile f;
  Name(f, "CUST.MDA");
  k::DosOpen(*f, k::kDefaultOpenMode);
  EXPECT_EQ(Status(), Failed(ErrOpenFailed));
}

// Lowers the limit of open descriptors so that the next open finds none free.
class NoFreeDescriptor {
 public:
  // The soft limit is one more than the highest descriptor the process may get, and open() hands
  // out the lowest free one. If next is 5, then 0 to 4 are in use, and a limit of 5 leaves none to
  // give. Only the soft limit is lowered, so the destructor can raise it again without privileges.
  NoFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int next = open("/dev/null", O_RDONLY);  // the lowest free descriptor
    close(next);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(DosFiles, NoFreeDescriptorGivesTooManyFiles) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), {1});
  ScopedFile f;
  Name(f, "CUST.MDA");
  {
    // The inner scope lifts the limit before the checks after it, since anything that needs a
    // descriptor would fail while it is in force.
    NoFreeDescriptor limit;
    k::DosOpen(*f, k::kDefaultOpenMode);
    EXPECT_EQ(Status(), Failed(ErrTooManyFiles));
    k::ResetStatus();
    k::DosCreate(*f);
    EXPECT_EQ(Status(), Failed(ErrTooManyFiles));
  }
  EXPECT_EQ(f->Handle, -1);
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 1);  // the failed create emptied nothing
}

// Every operation on a handle fails on a closed DosFile with an invalid handle.
struct ClosedCase {
  const char* label;
  // Gets a DosFile whose Handle is -1 and must leave it so; the status pair is the only other
  // thing checked.
  std::function<void(k::DosFile&)> operation;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class ClosedFile : public DosTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedFile, ReportsBadHandle) {
  // A bare DosFile that is never named or opened: the handle has to be rejected before anything
  // else about the file matters.
  k::DosFile f;  // Handle -1
  GetParam().operation(f);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_EQ(f.Handle, -1);
}

// Shared source and target for transfers whose contents do not matter. It must be at least as long
// as the largest transfer that uses it, 100 bytes here; tests that check data use buffers of their
// own.
uint8_t gScratch[512];

INSTANTIATE_TEST_SUITE_P(
    Real, ClosedFile,
    ::testing::Values(ClosedCase{"Close", [](k::DosFile& f) { k::DosClose(f); }},
                      ClosedCase{"Seek", [](k::DosFile& f) { k::DosSeek(f, 0); }},
                      ClosedCase{"FileSize",
                                 [](k::DosFile& f) {
                                   int32_t s;
                                   k::DosFileSize(f, s);
                                 }},
                      ClosedCase{"Read", [](k::DosFile& f) { k::DosRead(f, gScratch, 10); }},
                      ClosedCase{"Write", [](k::DosFile& f) { k::DosWrite(f, gScratch, 10); }},
                      ClosedCase{"ReadAt", [](k::DosFile& f) { k::DosReadAt(f, 0, 10, gScratch); }},
                      ClosedCase{"WriteAt",
                                 [](k::DosFile& f) { k::DosWriteAt(f, 0, 10, gScratch); }},
                      ClosedCase{"WriteZeros", [](k::DosFile& f) { k::DosWriteZeros(f, 300); }},
                      ClosedCase{"ReadSome",
                                 [](k::DosFile& f) {
                                   uint16_t m;
                                   k::DosReadSome(f, gScratch, 10, m);
                                 }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DosFiles, ClosingTwiceGivesBadHandle) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", {1, 2, 3});
  k::DosClose(*f);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(f->Handle, -1);
  // The first close has set Handle to -1, so the second one fails on that and cannot close a
  // descriptor the host has meanwhile given to another file.
  k::DosClose(*f);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_EQ(f->Handle, -1);
}

// A sync counts whether or not it succeeds; it reads and writes nothing and leaves the file as
// it was. A closed file and a directory that is gone fail.
TEST_F(DosFiles, SyncsCountAndFailOnAClosedFileOrAMissingDirectory) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(10), 0x40);  // even a read-only open can be synced
  KestroResetIoCounters();
  k::DosSync(*f);
  EXPECT_EQ(Status(), Ok());
  k::DosSyncDirectory(*f);
  EXPECT_EQ(Status(), Ok());
  k::DosClose(*f);
  k::DosSync(*f);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  ScopedFile lost;
  // The directory "gone" is never created. The file is not opened either, because a directory sync
  // works from the name.
  NameAs(lost, Path("gone/CUST.MDA"));
  k::ResetStatus();
  k::DosSyncDirectory(*lost);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  const KestroIoCounters c = Counters();
  // Two syncs that succeeded, one on the closed file and one on the missing directory: 2 + 1 + 1 =
  // 4.
  EXPECT_EQ(c.syncs, 4);
  EXPECT_EQ(c.reads + c.writes + c.seeks, 0);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(10));
}

TEST_F(DosFiles, TransfersAgainstTheAccessOfTheOpenAreAccessDenied) {
  ScopedFile readOnly;
  // 0x40 opens for reading only and 0x41, further down, for writing only. Both opens succeed, and
  // the mismatch shows up at the transfer.
  OpenWith(readOnly, "R.MDA", Ramp(10), 0x40);
  k::DosWrite(*readOnly, gScratch, 4);
  EXPECT_EQ(Status(), Failed(ErrDosIo));  // the handle is valid: not ErrBadHandle
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("R.MDA")), Ramp(10));

  ScopedFile writeOnly;
  OpenWith(writeOnly, "W.MDA", Ramp(10), 0x41);
  k::DosRead(*writeOnly, gScratch, 4);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
}

TEST_F(DosFiles, ReadingPastTheEndIsAShortRead) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  std::vector<uint8_t> buffer(50, 0xEE);
  // Bytes 80 to 129 are asked for and the file ends at 100, so 20 arrive. buffer[20] must still
  // hold the 0xEE fill, which shows that the rest of the buffer was not touched.
  k::DosReadAt(*f, 80, 50, buffer.data());
  EXPECT_EQ(Status(), Failed(ErrShortRead));
  // the bytes that were read stay in the buffer
  const std::vector<uint8_t> data = Ramp(100);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 20),
            std::vector<uint8_t>(data.begin() + 80, data.end()));
  EXPECT_EQ(buffer[20], 0xEE);

  // Both reads expect the same code, so the first failure has to be cleared or it would stand in
  // for the second.
  k::ResetStatus();
  k::DosReadAt(*f, 1000, 10, buffer.data());  // wholly beyond the end
  EXPECT_EQ(Status(), Failed(ErrShortRead));
}

TEST_F(DosFiles, ReadSomeReportsWhatMovedWithoutAShortReadError) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  std::vector<uint8_t> buffer(200);
  uint16_t moved = 0;
  k::DosSeek(*f, 30);
  // From position 30 to the end of 100 bytes there are 70, although 200 were asked for. Ramp puts
  // the value 30 at position 30, so buffer[0] also proves where the read began.
  k::DosReadSome(*f, buffer.data(), 200, moved);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(moved, 70);
  EXPECT_EQ(buffer[0], 30);
  k::DosReadSome(*f, buffer.data(), 200, moved);  // at the end: nothing, still no error
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(moved, 0);
}

TEST_F(DosFiles, PositionsFollowSeeksReadsAndWrites) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  uint8_t b[4] = {};
  k::DosSeek(*f, 10);
  k::DosRead(*f, b, 2);
  k::DosRead(*f, b + 2, 2);  // continues where the first read stopped
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{10, 11, 12, 13}));

  const uint8_t x[2] = {0xAA, 0xBB};
  k::DosSeek(*f, 150);  // past the end is allowed
  EXPECT_EQ(Status(), Ok());
  // Two bytes at position 150 grow the 100-byte file to 152; the single byte after the size query
  // then makes 153.
  k::DosWrite(*f, x, 2);
  int32_t size = 0;
  k::DosFileSize(*f, size);
  EXPECT_EQ(size, 152);
  k::DosWrite(*f, x, 1);  // the size query left the position at the end
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 153);

  // Replaces bytes 5 and 6 only. The read starts one byte earlier and ends one byte later, so the
  // 4 and the 7 around the new values show that the neighbours were left alone.
  k::DosWriteAt(*f, 5, 2, x);
  k::DosReadAt(*f, 4, 4, b);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 0xAA, 0xBB, 7}));
}

TEST_F(DosFiles, SizeOfAnEmptyFileIsZeroAndLeavesThePositionAtZero) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", {});
  int32_t size = -1;
  k::DosFileSize(*f, size);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(size, 0);
  const uint8_t x = 0x5A;
  // The size query has to leave the position at 0, or this byte would land further on and the file
  // would be longer than one byte.
  k::DosWrite(*f, &x, 1);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), std::vector<uint8_t>{0x5A});
}

// Positions a 32-bit DOS seek cannot reach fail before anything moves, so nothing wraps.
TEST_F(DosFiles, PositionsOutsideThirtyTwoBitsFailWithoutTransfer) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(16));
  const uint8_t x[4] = {9, 9, 9, 9};
  uint8_t b[4] = {};
  // One below zero, one above the largest signed 32-bit value, and 2^32 + 2. The last would become
  // 2 if cut to 32 bits, inside the 16-byte file, so a wrapped write would damage data without an
  // error.
  for (int64_t position : {int64_t{-1}, int64_t{1} << 31, (int64_t{1} << 32) + 2}) {
    KestroResetIoCounters();
    k::ResetStatus();
    k::DosWriteAt(*f, position, 4, x);
    EXPECT_EQ(Status(), Failed(ErrDosIo)) << position;
    k::ResetStatus();
    k::DosReadAt(*f, position, 4, b);
    EXPECT_EQ(Status(), Failed(ErrDosIo)) << position;
    k::ResetStatus();
    k::DosSeek(*f, position);
    EXPECT_EQ(Status(), Failed(ErrDosIo)) << position;
    const KestroIoCounters c = Counters();
    // WriteAt, ReadAt and Seek each count one seek even though it is refused, and the two
    // transfers are never started.
    EXPECT_EQ(c.seeks, 3);
    EXPECT_EQ(c.reads + c.writes, 0);
  }
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(16));
  k::ResetStatus();
  k::DosSeek(*f, (int64_t{1} << 31) - 1);  // the largest position is fine
  EXPECT_EQ(Status(), Ok());
}

TEST_F(DosFiles, AFullDeviceGivesAShortWrite) {
  ScopedFile f;
  // On Linux every write to this device fails as if the disk were full. NameAs takes the path as
  // it is, since the device lies outside the test's directory.
  NameAs(f, "/dev/full");
  k::DosOpen(*f, 0x41);
  if (!k::LastOk()) GTEST_SKIP() << "no /dev/full here";
  k::DosWrite(*f, gScratch, 100);
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
  // DosWriteZeros expects the same code as the write before it, so it needs a cleared pair to show
  // a failure of its own.
  k::ResetStatus();
  k::DosWriteZeros(*f, 10);
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
}

// A file-size limit stops a write part-way: the bytes that fit are written, the rest is short.
TEST_F(DosFiles, AFileSizeLimitGivesAShortWrite) {
  ScopedFile f;
  Name(f, "CUST.MDA");
  k::DosCreate(*f);
  ASSERT_EQ(Status(), Ok());
  struct sigaction ignore {
  }, saved{};
  // A write beyond the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error to the caller instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // With the file capped at 50 bytes, the 100-byte write gets 50 of them in. The second write
  // starts at 40, so 10 of its 20 bytes fit, and both count as short.
  small.rlim_cur = 50;
  setrlimit(RLIMIT_FSIZE, &small);
  k::DosWrite(*f, gScratch, 100);
  // Kept in a variable and checked after the limit is restored: a failed expectation prints, and
  // output sent to a file would run into the same limit.
  const auto afterWrite = Status();
  k::ResetStatus();
  k::DosWriteAt(*f, 40, 20, gScratch);
  const auto afterWriteAt = Status();
  // The limit goes back before the signal action, so the default action is never in place while
  // the low limit still applies.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(afterWrite, Failed(ErrShortWrite));
  EXPECT_EQ(afterWriteAt, Failed(ErrShortWrite));
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 50);
}

TEST_F(DosFiles, AFailureStaysInThePairThroughLaterSuccesses) {
  ScopedFile missing, good;
  Name(missing, "NONE.MDA");
  k::DosOpen(*missing, k::kDefaultOpenMode);
  ASSERT_EQ(Status(), Failed(ErrFileNotFound));
  Name(good, "CUST.MDA");
  k::DosCreate(*good);
  k::DosWriteZeros(*good, 10);
  int32_t size = 0;
  k::DosFileSize(*good, size);
  k::DosClose(*good);
  EXPECT_EQ(good->Handle, -1);
  // The create, the zero write and the size query all did their work, so a failure already in the
  // pair does not stop later operations.
  EXPECT_EQ(size, 10);
  EXPECT_EQ(Status(), Failed(ErrFileNotFound));

  // and the latest failure replaces an earlier one
  k::DosClose(*good);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
}

TEST_F(DosFiles, NotInheritedBitKeepsTheDescriptorFromChildren) {
  // The two modes differ only in bit 0x80, the DOS no-inherit bit. It must appear as FD_CLOEXEC on
  // the host descriptor and be absent without it.
  for (uint8_t mode : {0x42, 0xC2}) {
    ScopedFile f;
    OpenWith(f, "CUST.MDA", {1}, mode);
    const int flags = fcntl(f->Handle, F_GETFD);
    EXPECT_EQ((flags & FD_CLOEXEC) != 0, (mode & 0x80) != 0) << "mode " << int(mode);
    k::DosClose(*f);
  }
}

TEST_F(DosFiles, CountersCountServicesAndBytes) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(100));
  KestroResetIoCounters();
  uint8_t b[64];
  int32_t size = 0;
  k::DosReadAt(*f, 90, 20, b);  // short: 10 bytes
  k::ResetStatus();
  k::DosWriteAt(*f, 0, 30, b);
  k::DosSeek(*f, 0);
  k::DosRead(*f, b, 5);
  k::DosWrite(*f, b, 7);
  k::DosFileSize(*f, size);
  const KestroIoCounters c = Counters();
  // ReadAt, WriteAt, Seek and FileSize count one seek each; plain Read and Write count none.
  EXPECT_EQ(c.seeks, 4);
  EXPECT_EQ(c.reads, 2);
  EXPECT_EQ(c.writes, 2);
  // Only bytes that moved are counted: 10 from the short read, not the 20 asked for, plus 5.
  EXPECT_EQ(c.bytesRead, 15);
  // 30 from WriteAt and 7 from Write.
  EXPECT_EQ(c.bytesWritten, 37);
  KestroResetIoCounters();
  const KestroIoCounters zero = Counters();
  EXPECT_EQ(zero.seeks + zero.reads + zero.writes + zero.bytesRead + zero.bytesWritten, 0);
}

// Zeros go out in chunks of 256 from one buffer: the counters give the number of writes, and a
// short transfer armed for the last chunk shows its size (half of it is written).
struct ZeroCase {
  // For a count of 600 the chunks are 256, 256 and 88, so writes is 3 and lastChunk is 88. A count
  // that is a multiple of 256 ends in a full chunk, not an empty one.
  uint16_t count;
  int64_t writes;
  int64_t lastChunk;
};

void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.count; }

class WriteZeros : public DosTest, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(WriteZeros, WritesInChunksOf256) {
  const ZeroCase c = GetParam();
  ScopedFile f;
  // Longer than the largest count, 600, and filled with 0xFF, so a zero written past the count
  // would show up in the comparison.
  OpenWith(f, "CUST.MDA", std::vector<uint8_t>(700, 0xFF));
  KestroResetIoCounters();
  k::DosWriteZeros(*f, c.count);
  EXPECT_EQ(Status(), Ok());
  KestroIoCounters counters = Counters();
  EXPECT_EQ(counters.writes, c.writes);
  EXPECT_EQ(counters.bytesWritten, c.count);
  std::vector<uint8_t> expected(700, 0xFF);
  std::fill(expected.begin(), expected.begin() + c.count, 0);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), expected);

  // The first run left the position at count; going back makes the second run cover the same
  // bytes.
  k::DosSeek(*f, 0);
  KestroResetIoCounters();
  // Lets c.writes - 1 writes through and acts on the next one, the last chunk. The final 0 asks
  // for a short transfer rather than an error code.
  KestroFailDos(KestroDosWrite, static_cast<int32_t>(c.writes - 1), 0);
  k::DosWriteZeros(*f, c.count);
  counters = Counters();
  EXPECT_EQ(counters.writes, c.writes);
  // For 600 this is 600 - 88 + 44 = 556. A last chunk of 1 halves to 0, so for 257 only the first
  // 256 bytes count.
  EXPECT_EQ(counters.bytesWritten, c.count - c.lastChunk + c.lastChunk / 2);
  EXPECT_EQ(Status(), Failed(ErrShortWrite));
}

// Counts on both sides of the chunk edge: exactly one and two full chunks, one byte over a chunk,
// a single byte, and a partial chunk after two full ones.
INSTANTIATE_TEST_SUITE_P(Real, WriteZeros,
                         ::testing::Values(ZeroCase{600, 3, 88}, ZeroCase{256, 1, 256},
                                           ZeroCase{257, 2, 1}, ZeroCase{1, 1, 1},
                                           ZeroCase{512, 2, 256}));

TEST_F(DosFiles, WriteZerosOfNothingIsOneEmptyWrite) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(10));
  KestroResetIoCounters();
  k::DosWriteZeros(*f, 0);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(Counters().writes, 1);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")),
            Ramp(10));  // a 0-byte write changes nothing
}

TEST_F(DosFiles, WriteZerosStopsAtTheFirstFailedChunk) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", {});
  // One write passes and the second fails with code 5, which the status pair reports as ErrDosIo.
  KestroFailDos(KestroDosWrite, 1, 5);
  k::DosWriteZeros(*f, 600);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  // 600 bytes would take three writes. The failed second one is counted but adds nothing to the
  // file, which stays at 256, and the third is never tried.
  EXPECT_EQ(Counters().writes, 2);
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 256);
}

}  // namespace
