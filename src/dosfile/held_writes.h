// The overwrites a rollback journal holds for one guarded file until their committed images are in
// the journal: kept in the order written (where two overlap, the later one wins), their bytes in
// one arena, found through the 4 KiB blocks they touch, so that a lookup costs a table entry and a
// short chain whatever the number held, and no held write costs an allocation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro::internal {

class HeldWrites {
 public:
  struct Run {
    int64_t Start;
    uint32_t Length;
    size_t At;  // of its bytes in the arena
    // The committed image of its range was handed to the journal with it (the spill need not
    // read it).
    bool ImageGiven;
    int64_t End() const { return Start + Length; }
  };

  bool Empty() const { return runs_.empty(); }
  // In the order written.
  const std::vector<Run>& Runs() const { return runs_; }
  const uint8_t* BytesOf(const Run& run) const { return arena_.data() + run.At; }
  size_t Bytes() const { return arena_.size(); }

  // Holds count bytes written at start. A write over exactly the range of the latest run it
  // overlaps replaces that run's bytes; any other is added, marked ImageGiven as told (the
  // caller tells so only of a write that overlaps no run). May throw std::bad_alloc.
  void Add(int64_t start, const uint8_t* bytes, size_t count, bool imageGiven = false);
  // The images handed over with the runs are lost: every run needs its image read again.
  void ForgetImages();
  bool Overlaps(int64_t start, int64_t end) const;
  // Copies what the runs hold in [start, end) over out (out[0] stands for start), in the order
  // they were written.
  void Patch(int64_t start, int64_t end, uint8_t* out) const;
  // Forgets the first n runs (written through); the others stay, in their order.
  void DropFirst(size_t n);
  void Clear();

 private:
  static constexpr int kBlockShift = 12;
  static constexpr uint32_t kNone = UINT32_MAX;
  // A run's place in a block's chain; its range is kept here too, so that a walk of the chain
  // need not visit the runs.
  struct Link {
    int64_t Start;
    int64_t End;
    uint32_t Run;
    uint32_t Next;  // the block's older link, or kNone
  };
  // Of the runs after run `after` (-1: all) that overlap [start, end): the latest, or the
  // earliest; kNone when there is none.
  uint32_t Overlapping(int64_t start, int64_t end, int64_t after, bool latest) const;
  void Index(uint32_t run);
  // Copies the part of run that falls in [start, end) over out (out[0] stands for start).
  void CopyOver(const Run& run, int64_t start, int64_t end, uint8_t* out) const;

  std::vector<Run> runs_;
  std::vector<uint8_t> arena_;
  std::vector<Link> links_;
  // Block -> its newest link (kNone: none), a table as long as the highest block held: four
  // bytes per 4 KiB of file, small enough to stay in the processor's cache, so that a lookup
  // costs no miss (a file's positions stay below 2^31: at most 2 MiB).
  std::vector<uint32_t> heads_;
  uint32_t HeadOf(int64_t block) const;
  uint32_t& HeadFor(int64_t block);  // made (kNone) when absent
};

}  // namespace kestro::internal
