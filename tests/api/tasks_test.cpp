// Task registration, open mode and task disposal, seen through the exported operations.
#include <string>
#include <tuple>

#include "fileblock/file_block.h"
#include "frame/status.h"
#include "frame/task.h"
#include "pages/page_pool.h"
#include "support/kestro_test.h"

namespace {

using kestro_test::Failed;
using kestro_test::KeyDescription;
using kestro_test::Ok;
using kestro_test::PString;
using kestro_test::ScratchDir;
using kestro_test::Status;

std::string DataPathOf(TaskHandle task) { return std::string(task->DataPath.View()); }

struct PathCase {
  std::string given;
  std::string stored;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class DataPathRule : public ::testing::TestWithParam<PathCase> {};

TEST_P(DataPathRule, StoresThePathWithATrailingBackslash) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString(GetParam().given), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(DataPathOf(task), GetParam().stored);
  BTDISPOSETASK(&task);
}

const std::string k66(66, 'p');
INSTANTIATE_TEST_SUITE_P(
    Paths, DataPathRule,
    ::testing::Values(PathCase{"C:\\DATA", "C:\\DATA\\"}, PathCase{"C:\\DATA\\", "C:\\DATA\\"},
                      PathCase{"", "\\"},
                      // 70 characters are cut to 67; the 67th is not a backslash: none is added
                      PathCase{k66 + "xyz\\", k66 + "x"},
                      // cut to 67 with a backslash as the 67th character
                      PathCase{k66 + "\\yz", k66 + "\\"},
                      // 66 characters leave room for the backslash
                      PathCase{k66, k66 + "\\"}));

TEST(NewTask, SetsOpenModeAndResetsThePair) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString("x"), 0);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(BTGETOPENMODE(task), 18);
  EXPECT_EQ(kestro::internal::LibraryOpenMode, 18);
  BTDISPOSETASK(&task);
}

TEST(NewTask, BuildsTheRingOnceAndSharesIt) {
  TaskHandle a = nullptr, b = nullptr;
  BTNEWTASK(&a, PString("a"), 0);
  kestro::internal::PageBuffer* head = kestro::internal::Pool.PoolHead;
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(kestro::internal::Pool.PoolSize, 10);
  // The second registration allocates only its Task: a fault on the allocation after it is unused.
  KestroFailAllocation(1);
  BTNEWTASK(&b, PString("b"), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(kestro::internal::Pool.PoolHead, head);
  KestroResetFaults();
  BTDISPOSETASK(&a);
  EXPECT_NE(kestro::internal::Pool.PoolHead, nullptr);  // b is still registered
  BTDISPOSETASK(&b);
  EXPECT_EQ(kestro::internal::Pool.PoolHead, nullptr);
}

TEST(NewTask, FailedTaskAllocationLeavesNullAndThePairAlone) {
  TaskHandle task = reinterpret_cast<TaskHandle>(&task);  // something other than null
  kestro::internal::SetError(ErrDosIo);                   // a pair the call must leave alone
  KestroFailAllocation(0);
  BTNEWTASK(&task, PString("x"), 0);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(kestro::internal::TaskList, nullptr);
}

TEST(NewTask, FailedRingGives10000AndKeepsNothing) {
  // Task, then buffers 1..4 succeed; buffer 5 fails. ASan's leak check sees anything kept.
  KestroFailAllocation(5);
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString("x"), 0);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(Status(), Failed(ErrNoPageMemory));
  EXPECT_EQ(kestro::internal::TaskList, nullptr);
  EXPECT_EQ(kestro::internal::Pool.PoolHead, nullptr);
  EXPECT_EQ(kestro::internal::Pool.PoolSize, 0);
  // Memory back: registration works again.
  BTNEWTASK(&task, PString("x"), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(kestro::internal::Pool.PoolSize, 10);
  BTDISPOSETASK(&task);
}

TEST(OpenMode, KeepsTheLowByteAndLeavesThePairAlone) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString("x"), 0);
  BTLOCKFILEBLOCK(nullptr);
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task, PString("F"), 10, 1, PString(""));  // 10051
  BTSETOPENMODE(task, 0x0140);
  EXPECT_EQ(BTGETOPENMODE(task), 64);
  EXPECT_EQ(kestro::internal::LibraryOpenMode, 64);
  EXPECT_EQ(Status(), Failed(ErrKeyDescLength));
  BTDISPOSETASK(&task);
}

TEST(OpenMode, UnknownTaskIsIgnored) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString("x"), 0);
  TaskHandle stale = task;
  BTDISPOSETASK(&task);
  BTSETOPENMODE(stale, 64);
  EXPECT_EQ(BTGETOPENMODE(stale), 0);
  EXPECT_EQ(BTGETOPENMODE(nullptr), 0);
}

// With several tasks the last registration or BTSETOPENMODE decides how every task opens its
// files, while each task keeps reporting its own mode. Mode 0x40 (read only, deny nothing) shows
// itself as a refused write.
TEST(OpenMode, TheLibraryWideModeDecidesHowFilesOpen) {
  ScratchDir dir;
  TaskHandle a = nullptr, b = nullptr;
  BTNEWTASK(&a, PString(dir.path()), 0);
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, a, PString("A"), 8, 0, PString(""));
  BTCREATEFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  const char record[8] = "1234567";
  int32_t n = 0;

  BTSETOPENMODE(a, 0x40);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  BTADDREC(fb, &n, record);
  EXPECT_EQ(Status(), Failed(ErrDosIo));  // written through a read-only descriptor
  BTCLOSEFILEBLOCK(fb);

  BTNEWTASK(&b, PString(dir.path()), 0);  // back to 18 for everyone
  EXPECT_EQ(BTGETOPENMODE(a), 0x40);
  BTOPENFILEBLOCK(fb);
  ASSERT_EQ(Status(), Ok());
  BTADDREC(fb, &n, record);
  EXPECT_EQ(Status(), Ok());
  BTDISPOSETASK(&a);
  BTDISPOSETASK(&b);
}

TEST(DisposeTask, NullVariableDoesNothing) {
  TaskHandle task = nullptr;
  kestro::internal::SetError(ErrDosIo);
  BTDISPOSETASK(&task);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  BTDISPOSETASK(&task);  // twice is harmless
  EXPECT_EQ(task, nullptr);
}

TEST(DisposeTask, OnlyTheTasksFileBlocksGoAndTheRingStaysWhileOthersLive) {
  ScratchDir dir;
  TaskHandle a = nullptr, b = nullptr;
  BTNEWTASK(&a, PString(dir.path()), 0);
  BTNEWTASK(&b, PString(dir.path()), 0);
  FileBlockHandle a1, b1, a2, b2;
  for (auto [fb, task, name] : {std::tuple{&a1, a, "A1"}, std::tuple{&b1, b, "B1"},
                                std::tuple{&a2, a, "A2"}, std::tuple{&b2, b, "B2"}})
    BTNEWFILEBLOCK(fb, task, PString(name), 16, 1, KeyDescription({{4, 0}}));
  BTCREATEFILEBLOCK(a1);
  BTOPENFILEBLOCK(a1);
  unsigned char key[] = {4, 'A', 'B', 'C', 'D'};
  BTADDKEY(a1, 1, 1, key);  // a dirty page in the ring
  ASSERT_EQ(Status(), Ok());

  BTNEWFILEBLOCK(&a1, a, PString("X"), 16, 1, PString("bad"));  // leave a failed pair
  BTDISPOSETASK(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Status(), Ok());
  EXPECT_EQ(kestro::internal::FileBlockList, b1);
  EXPECT_EQ(b1->Next, b2);
  EXPECT_EQ(b2->Next, nullptr);
  EXPECT_NE(kestro::internal::Pool.PoolHead, nullptr);
  for (kestro::internal::PageBuffer* p = kestro::internal::Pool.PoolHead;
       ;) {  // no buffer names a freed block
    EXPECT_TRUE(p->Owner == nullptr || p->Owner == b1 || p->Owner == b2);
    if ((p = p->Next) == kestro::internal::Pool.PoolHead) break;
  }
  // a1 was closed on the way: its key reached the disk.
  EXPECT_EQ(kestro_test::FileSize(dir.file("A1.MIN")), 2 * (62 * 4 + 816));
  BTDISPOSETASK(&b);
  EXPECT_EQ(kestro::internal::FileBlockList, nullptr);
  EXPECT_EQ(kestro::internal::Pool.PoolHead, nullptr);
}

TEST(DisposeTask, ATaskWithoutFileBlocksLeavesThePairAlone) {
  ScratchDir dir;
  TaskHandle a = nullptr, b = nullptr;
  BTNEWTASK(&a, PString(dir.path()), 0);
  BTNEWTASK(&b, PString(dir.path()), 0);
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, b, PString("B"), 16, 0, PString(""));
  BTNEWFILEBLOCK(&fb, b, PString("B"), 16, 9, PString(""));  // 10050, fb kept
  BTDISPOSETASK(&a);
  EXPECT_EQ(Status(), Failed(ErrKeyCountRange));
  EXPECT_NE(kestro::internal::Pool.PoolHead, nullptr);
  BTDISPOSETASK(&b);
  EXPECT_EQ(Status(), Ok());
}

TEST(DisposeTask, AStaleTaskIsRefused) {
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString("x"), 0);
  TaskHandle stale = task;
  BTDISPOSETASK(&task);
  BTDISPOSETASK(&stale);
  EXPECT_EQ(Status(), Failed(ErrBadHandle));
  EXPECT_NE(stale, nullptr);
}

}  // namespace
