// The one ring of page buffers shared by every file block of every task, kept in order of recent
// use: PoolHead is the least recently used buffer, PoolHead->Prev the most recently used.
//
// A pool of more than ten buffers allocates them as they are first used, so that its memory
// follows use: the buffers never used yet are free and stand in front of PoolHead, at the least
// recently used end. A page takes a free PoolHead first (free buffers are all alike), else one
// never used, allocated then as PoolHead. The ring of ten is built whole.
//
// Up to 63 buffers the order is strictly that of recent use; from 64 on a page found again moves
// to the most recent end only when it has aged (UseFoundBuffer), so a lookup through hot pages
// costs no pointer work on their neighbours. Every buffer an operation holds still stands behind
// three quarters of the pool.
//
// Beside the ring the pool keeps indexes so that no operation walks it: a hash from (file block,
// key, page) to buffer, per file block a list of the buffers holding its pages, and the free
// buffers that a gather has to move. They never change the ring's order: a pool of any size
// takes, finds and gathers buffers exactly as the ring alone would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pages/page.h"

struct FileBlock;

namespace kestro::internal {

// A buffer, the digest of its page's keys and the page's bytes are one block, in that order, so
// that the fields a lookup reads (last) share a cache line with the head of the digest. A buffer
// that had to take a page longer than its block holds has its bytes elsewhere (OwnBytes).
struct PageBuffer {
  // The pool's other indexes, which only binding and releasing use.
  PageBuffer** HashLink;   // the link that points at this buffer
  PageBuffer* OwnerNext;   // the owner's other buffers, in no order
  PageBuffer** OwnerLink;  // the link that points at this buffer
  PageBuffer* LooseNext;   // the other loose buffers, in no order
  PageBuffer** LooseLink;  // the link that points at this buffer
  PageBuffer* HashNext;    // the next buffer of the same hash bucket
  PageBuffer* Prev;        // towards the least recently used end
  PageBuffer* Next;        // towards the most recently used end
  uint8_t* OwnBytes;       // bytes of the buffer's own allocation, or null
  int32_t Room;            // bytes a page may take (see PageRoomFor)
  int32_t PageRef;
  FileBlock* Owner;  // null: the buffer is free
  bool Dirty;
  uint8_t KeyNumber;  // 1..8
  bool Loose;         // free, but behind a buffer that holds a page: the next gather moves it
  int32_t ItemSize;   // of the key whose page the buffer holds or last held
  uint64_t LastUse;   // the pool's clock when the buffer last went to the most recent end
  uint8_t* Bytes;     // the page, as its slot holds it
  KeyDigest* Digest;  // of the page's keys, right behind the buffer

  kestro::internal::Page Page() const { return {Bytes, ItemSize, Digest}; }
};

// Per key of a file block, the buffer holding each page by page number, so that a page in the
// pool is found with one load instead of a hash probe. A table that could not grow (memory) is
// incomplete: a page not in it may still be in the pool, found through the hash.
struct PageTable {
  PageBuffer** Buffers[kMaxKeys + 1];
  int32_t Room[kMaxKeys + 1];
  bool Incomplete;
};

// What a pool is asked to hold: a number of buffers, each with room for a page of any key, or
// the memory its buffers may take, each then sized to the first page it holds.
struct PoolShape {
  int32_t Buffers = 0;
  int64_t Bytes = 0;  // 0: the pool is given in buffers
};

struct PagePool {
  PageBuffer* PoolHead = nullptr;  // the least recently used buffer allocated so far
  int32_t PoolSize = 0;            // the most buffers the pool builds
  int32_t Built = 0;          // buffers allocated; the other PoolSize - Built stand before PoolHead
  int32_t Capacity = 0;       // the buffers the pool is sure to hold, whatever its pages' keys
  bool SizedToPages = false;  // given in bytes: every buffer is sized to its first page
  // Room for the buffers beyond the first ten, reserved whole and committed as they are built.
  uint8_t* Arena = nullptr;
  std::size_t ArenaBytes = 0;
  std::size_t ArenaUsed = 0;
  PageBuffer** Buckets = nullptr;  // a power of two of them, at least twice PoolSize
  uint32_t BucketMask = 0;
  // The last of the free buffers that follow each other from PoolHead on; null when PoolHead
  // holds a page. Every other free buffer is loose.
  PageBuffer* FreeRunEnd = nullptr;
  PageBuffer* Loose = nullptr;
  uint64_t Clock = 0;
  PageBuffer** Scratch = nullptr;  // room for PoolSize buffers, to put a few in ring order
  uint64_t BuffersVisited = 0;  // by the walks over an owner's or the loose buffers (tests read it)
};

extern PagePool Pool;  // the one ring (api/library_state.cpp)

constexpr int32_t kPoolBuffers = 10;        // the default size
constexpr int32_t kMinSetPoolBuffers = 10;  // the least a caller may ask for

// The shape the next pool is built with; changed only while no file block is open. Defined in
// api/library_state.cpp, like PoolCount.
extern PoolShape PoolShapeWanted;

// What the pool did since the library was loaded or the counters were reset.
struct PoolCounters {
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t WriteBacks = 0;
};
extern PoolCounters PoolCount;

// Builds a ring of count (at least 5) free buffers, allocating the first ten of them now; on any
// failure nothing changes and 10000. A shape in bytes builds as many buffers as the bytes hold,
// the first ten with room for any page.
bool CreatePagePool(int32_t count);
bool CreatePagePool(PoolShape shape);
void DestroyPagePool();  // frees every buffer without writing
// Replaces the pool by a new one, dropping every page the old one holds; when the new one cannot
// be built the old one stays as it was and the status says why.
bool ResizePagePool(PoolShape shape);
// Whether a pool of the shape fits the machine's memory; otherwise 10000.
bool PoolSizeFits(PoolShape shape);
// Memory one buffer of a pool given in buffers takes, bookkeeping included.
std::size_t BytesPerBuffer();
// The least memory a pool given in bytes takes: ten buffers with room for any page.
int64_t LeastPoolBytes();
// The most buffers a pool of the shape builds; 0 for a shape no pool can have.
int32_t PoolBuffersFor(PoolShape shape);

// The two moves of the ring itself, on the ring alone. GatherFreeBuffers is one pass over the
// whole ring: the definition of a gather, which page I/O makes through GatherReleasedBuffers.
void TouchBuffer(PageBuffer* buffer);
void GatherFreeBuffers();  // free buffers to the PoolHead end, both groups keeping their order

// The moves page I/O makes, keeping the indexes in step with the ring.
// The buffer the next page takes: PoolHead, or, when that holds a page, one never used,
// allocated now as PoolHead with `room` for its page. Null with 10000 when there is no pool or
// the allocation fails; nothing changes then. The buffer may have less room (GiveRoom).
PageBuffer* LeastRecentBuffer(int32_t room = kPageBytes);
// Allocates up to `count` never-used buffers now, as PoolHead, so that the next `count` pages
// taken cost no allocation; false with 10000 when memory fails (those built so far are kept).
bool BuildLeastRecent(int32_t count, int32_t room = kPageBytes);
// Makes sure a buffer that holds no page, or a clean one, has `room`: a buffer sized to a
// shorter key's page gets bytes of its own. False with 10000 when memory fails (nothing
// changes then).
bool GiveRoom(PageBuffer* buffer, int32_t room);
// The buffer holding page n of key of fb, or null; the ring order is not touched.
PageBuffer* FindBuffer(const FileBlock* fb, int32_t n, int16_t key);
// Binds a free buffer to page n of key of fb (clean).
void BindBuffer(PageBuffer* buffer, FileBlock* fb, int32_t n, int16_t key);
// A found or newly bound buffer goes to the most recently used end.
void UseBuffer(PageBuffer* buffer);
// A found buffer, in a pool of kApproximateRecencyBuffers or more allocated buffers, keeps its
// place while the pool can grow, or when fewer than a quarter of them went to the most recent end
// since it did: moving it would cost cache misses on its neighbours, and it already stands
// behind three quarters of the pool, which all go before it. Any other goes to the most recently
// used end.
void UseFoundBuffer(PageBuffer* buffer);
// Whether the pool can still build a buffer for a page of any key: no page then needs to take a
// buffer from another.
bool PoolCanGrow();
constexpr int32_t kApproximateRecencyBuffers = 64;
// Frees a buffer where it stands in the ring (clean, no owner); nothing for a free one.
void ReleaseBuffer(PageBuffer* buffer);
// What GatherFreeBuffers does, at a cost bounded by the buffers freed since the last gather.
void GatherReleasedBuffers();
// Frees fb's page table (when its last buffer goes, or with the pool).
void ReleasePageTable(FileBlock* fb);
// The buffers holding pages of fb, least recently used first, in Pool.Scratch; their count.
int32_t BuffersOf(const FileBlock* fb);

}  // namespace kestro::internal
