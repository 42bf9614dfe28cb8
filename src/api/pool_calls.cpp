// Exported page-pool extensions: the pool's size, the memory of one buffer, the counters, and
// the size of the record cache.
#include "dosfile/read_cache.h"
#include "fileblock/file_block.h"
#include "fileblock/slots.h"
#include "frame/frame.h"
#include "kestro.h"
#include "pages/page_pool.h"

using namespace kestro::internal;

namespace {

bool AnyFileBlockOpen() {
  for (const FileBlock* fb = FileBlockList; fb != nullptr; fb = fb->Next)
    if (fb->IsOpen) return true;
  return false;
}

}  // namespace

extern "C" void KestroSetPagePoolSize(int32_t buffers) {
  WithReset([&] {
    if (buffers < kMinSetPoolBuffers) return SetError(ErrPoolSizeRange);
    if (AnyFileBlockOpen()) return SetError(ErrPoolInUse);
    // With no pool yet the first task builds it; without memory for it that task then fails,
    // so the size is refused here already when the machine cannot hold it.
    if (Pool.PoolHead != nullptr ? !ResizePagePool(buffers) : !PoolSizeFits(buffers)) return;
    PoolSizeWanted = buffers;
    RowsAppendedWhole = buffers > kPoolBuffers;
  });
}

extern "C" void KestroSetRecordCacheSize(int64_t bytes) {
  WithReset([&] {
    if (bytes < 0) return SetError(ErrPoolSizeRange);
    if (AnyFileBlockOpen()) return SetError(ErrPoolInUse);
    if (ResizeReadCache(bytes)) RecordCacheBytesWanted = bytes;
  });
}

extern "C" int64_t KestroGetRecordCacheSize(void) {
  return Untouched([] { return RecordCacheBytesWanted; });
}

extern "C" int32_t KestroGetPagePoolSize(void) {
  return Untouched([] { return PoolSizeWanted; });
}

extern "C" int32_t KestroPageBufferBytes(void) { return static_cast<int32_t>(BytesPerBuffer()); }

extern "C" void KestroGetPoolCounters(KestroPoolCounters* counters) {
  Untouched([&] {
    if (counters == nullptr) return;
    counters->hits = PoolCount.Hits;
    counters->misses = PoolCount.Misses;
    counters->writeBacks = PoolCount.WriteBacks;
  });
}

extern "C" void KestroResetPoolCounters(void) {
  Untouched([] { PoolCount = {}; });
}
