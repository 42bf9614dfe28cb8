// Exported page-pool extensions: the pool's size in buffers or in bytes, the memory of one
// buffer, the counters, and the size of the record cache.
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

// With no pool yet the first task builds it; without memory for it that task then fails, so a
// shape is refused here already when the machine cannot hold it.
void SetPoolShape(PoolShape shape) {
  if (Pool.PoolHead != nullptr ? !ResizePagePool(shape) : !PoolSizeFits(shape)) return;
  PoolShapeWanted = shape;
  RowsAppendedWhole = shape.Bytes > 0 || shape.Buffers > kPoolBuffers;
}

}  // namespace

extern "C" void KestroSetPagePoolSize(int32_t buffers) {
  WithReset([&] {
    if (buffers < kMinSetPoolBuffers) return SetError(ErrPoolSizeRange);
    if (AnyFileBlockOpen()) return SetError(ErrPoolInUse);
    SetPoolShape({buffers, 0});
  });
}

extern "C" void KestroSetPagePoolBytes(int64_t bytes) {
  WithReset([&] {
    if (bytes < LeastPoolBytes()) return SetError(ErrPoolSizeRange);
    if (AnyFileBlockOpen()) return SetError(ErrPoolInUse);
    SetPoolShape({PoolBuffersFor({0, bytes}), bytes});
  });
}

extern "C" int64_t KestroGetPagePoolBytes(void) {
  return Untouched([] { return PoolShapeWanted.Bytes; });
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
  return Untouched([] { return PoolShapeWanted.Buffers; });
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
