// A task test with the record cache on: the fixture of the tests that watch records served from
// memory through the exported operations and the DOS counters.
#pragma once

#include <cstdint>

#include "support/kestro_test.h"

namespace kestro_test {

// The cache is sized before the task is made; a subclass picks another size. TaskTest's TearDown
// resets the faults and the cache size, so a test that fails with a fault armed or a cache on
// leaves neither to the next.
class RecordCacheTest : public TaskTest {
 protected:
  void SetUp() override {
    KestroSetRecordCacheSize(CacheBytes());
    ASSERT_EQ(Status(), Ok());
    TaskTest::SetUp();
  }
  virtual int64_t CacheBytes() const { return 1 << 20; }

  static KestroIoCounters Io() {
    KestroIoCounters io{};
    KestroGetIoCounters(&io);
    return io;
  }
};

}  // namespace kestro_test
