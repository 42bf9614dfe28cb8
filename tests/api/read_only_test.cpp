// A file block opened for reading only writes nothing and syncs nothing: reads, lookups, steps
// and ranks, a checkpoint and the close leave every byte and the I/O counters' writes and syncs
// at zero, and the close succeeds. A change made in memory on such an open cannot be saved, so
// its close fails and the files stay as they were. An open for writing keeps writing its header
// and syncing at the close.
#include <string>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr uint16_t kReadOnlyDenyWrite = 0x20;
constexpr uint16_t kReadWrite = 18;

struct SessionCase {
  const char* name;
  uint16_t mode;
  bool change;          // adds a key in memory during the session
  StatusValue close;    // what the close reports
  bool writeCalls;      // write services asked for (a refused one counts, moving nothing)
  bool writesExpected;  // any byte written or any sync
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

const SessionCase kCases[] = {
    {"ReadOnlyLookups", kReadOnlyDenyWrite, false, Ok(), false, false},
    {"ReadOnlyWithAChange", kReadOnlyDenyWrite, true, Failed(ErrCloseFailed), true, false},
    {"ReadWriteLookups", kReadWrite, false, Ok(), true, true},
};

class ReadOnlySession : public TaskTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(ReadOnlySession, WritesAndSyncsOnlyWhenOpenForWriting) {
  const SessionCase& c = GetParam();
  FileBlockHandle fb = CreateOpen("RO", 8, {{6, 0}});
  for (int i = 0; i < 400; ++i) {
    int32_t n = 0;
    const std::string record = "rec" + std::to_string(1000 + i);
    BTADDREC(fb, &n, record.data());
    BTADDKEY(fb, 1, n, PString(std::to_string(5000 - i)));
    ASSERT_EQ(Status(), Ok());
  }
  BTCLOSEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  const std::vector<uint8_t> data = ReadFileBytes(dir_.file("RO.MDA"));
  const std::vector<uint8_t> index = ReadFileBytes(dir_.file("RO.MIN"));

  KestroSetSyncOnClose(true);  // the default an application has (the fixture turns it off)
  BTSETOPENMODE(task_, c.mode);
  KestroResetIoCounters();
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  char record[8];
  BTGETREC(fb, 17, record);
  EXPECT_EQ(Status(), Ok());
  int32_t ref = 0;
  BTFINDKEY(fb, 1, &ref, PString("4900"));
  EXPECT_EQ(Status(), Ok());
  int32_t rank = 0;
  BTKEYTORANK(fb, 1, ref, PString("4900"), &rank);
  EXPECT_EQ(rank, 300);
  EXPECT_EQ(ScanEntries(fb, 1).size(), 400u);
  if (c.change) {
    BTADDKEY(fb, 1, 999, PString("0001"));
    EXPECT_EQ(Status(), Ok());  // in memory only
  }
  KestroFlushFileBlock(fb);
  EXPECT_EQ(Status(), c.change ? Failed(ErrDosIo) : Ok());
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), c.close);
  KestroSetSyncOnClose(false);

  KestroIoCounters io{};
  KestroGetIoCounters(&io);
  EXPECT_EQ(io.writes > 0, c.writeCalls) << io.writes << " writes";
  EXPECT_EQ(io.bytesWritten > 0, c.writesExpected) << io.bytesWritten << " bytes written";
  EXPECT_EQ(io.syncs > 0, c.writesExpected) << io.syncs << " syncs";
  if (!c.writesExpected) {
    EXPECT_EQ(ReadFileBytes(dir_.file("RO.MDA")), data);
    EXPECT_EQ(ReadFileBytes(dir_.file("RO.MIN")), index);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReadOnlySession, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro_test
