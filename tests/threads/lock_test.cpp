// The caller's hold on the library lock: KestroLock and KestroUnlock pair up per thread, and a
// KestroUnlock with no hold of the calling thread to undo is reported and releases nothing.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

TEST(CallerLock, AnUnlockWithoutAHoldIsReportedAndHoldsPairUp) {
  BTLOCKFILEBLOCK(nullptr);  // any call that succeeds: the pair is reset
  KestroUnlock();
  EXPECT_EQ(Status(), Failed(ErrLockNotHeld));

  KestroLock();
  KestroLock();
  KestroUnlock();
  KestroUnlock();
  BTUNLOCKALLOPENFILEBLOCKS(0);
  EXPECT_EQ(Status(), Ok()) << "both holds were given up";
  KestroUnlock();
  EXPECT_EQ(Status(), Failed(ErrLockNotHeld));
}

TEST(CallerLock, AnotherThreadsUnlockLeavesTheHoldInPlace) {
  KestroLock();
  std::atomic<bool> started = false;
  std::atomic<bool> returned = false;
  StatusValue seen{};
  std::thread other([&] {
    started = true;
    KestroUnlock();  // this thread holds nothing; it waits for the lock to report
    seen = Status();
    returned = true;
  });
  while (!started) std::this_thread::yield();
  // Released wrongly, the lock would let the other thread through while this one holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the other thread got past a lock this thread holds";
  BTLOCKALLOPENFILEBLOCKS(0);
  EXPECT_EQ(Status(), Ok()) << "the pair is still this thread's";
  KestroUnlock();
  other.join();
  EXPECT_EQ(seen, Failed(ErrLockNotHeld));
  BTLOCKALLOPENFILEBLOCKS(0);  // the lock is free again: this call does not wait
  EXPECT_EQ(Status(), Ok());
}

}  // namespace
}  // namespace kestro_test
