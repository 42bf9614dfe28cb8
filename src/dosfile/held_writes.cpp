// The held overwrites of a guarded file: an append-only list of runs with their bytes in one
// arena, and per 4 KiB block (a table by block number) a chain of the runs that touch it, newest
// first.
#include "dosfile/held_writes.h"

#include <algorithm>
#include <cstring>

namespace kestro::internal {

uint32_t HeldWrites::HeadOf(int64_t block) const {
  return static_cast<uint64_t>(block) < heads_.size() ? heads_[static_cast<size_t>(block)] : kNone;
}

uint32_t& HeldWrites::HeadFor(int64_t block) {
  const auto at = static_cast<size_t>(block);
  if (at >= heads_.size()) heads_.resize(std::max(at + 1, 2 * heads_.size()), kNone);
  return heads_[at];
}

// A block's chain runs from its newest link to its oldest, so the first link met that overlaps
// is the latest run of that block.
uint32_t HeldWrites::Overlapping(int64_t start, int64_t end, int64_t after, bool latest) const {
  uint32_t best = kNone;
  for (int64_t block = start >> kBlockShift; block <= (end - 1) >> kBlockShift; ++block) {
    for (uint32_t link = HeadOf(block); link != kNone; link = links_[link].Next) {
      const Link& l = links_[link];
      if (static_cast<int64_t>(l.Run) <= after) break;  // older still from here on
      if (l.Start >= end || l.End <= start) continue;
      if (latest) {
        if (best == kNone || l.Run > best) best = l.Run;
        break;
      }
      if (best == kNone || l.Run < best) best = l.Run;
    }
  }
  return best;
}

void HeldWrites::Index(uint32_t run) {
  const Run& r = runs_[run];
  for (int64_t block = r.Start >> kBlockShift; block <= (r.End() - 1) >> kBlockShift; ++block) {
    uint32_t& head = HeadFor(block);
    links_.push_back({r.Start, r.End(), run, head});
    head = static_cast<uint32_t>(links_.size() - 1);
  }
}

void HeldWrites::Add(int64_t start, const uint8_t* bytes, size_t count, bool imageGiven) {
  if (count == 0) return;
  const int64_t end = start + static_cast<int64_t>(count);
  const uint32_t latest = Overlapping(start, end, -1, true);
  if (latest != kNone && runs_[latest].Start == start && runs_[latest].Length == count) {
    std::memcpy(arena_.data() + runs_[latest].At, bytes, count);  // a rewrite of the same range
    return;
  }
  runs_.push_back({start, static_cast<uint32_t>(count), arena_.size(), imageGiven});
  arena_.insert(arena_.end(), bytes, bytes + count);
  Index(static_cast<uint32_t>(runs_.size() - 1));
}

bool HeldWrites::Overlaps(int64_t start, int64_t end) const {
  return !runs_.empty() && end > start && Overlapping(start, end, -1, true) != kNone;
}

void HeldWrites::CopyOver(const Run& run, int64_t start, int64_t end, uint8_t* out) const {
  const int64_t from = std::max(start, run.Start), to = std::min(end, run.End());
  std::memcpy(out + (from - start), BytesOf(run) + (from - run.Start),
              static_cast<size_t>(to - from));
}

void HeldWrites::Patch(int64_t start, int64_t end, uint8_t* out) const {
  if (runs_.empty() || end <= start) return;
  // One walk over the blocks' chains gathers the runs (a run crossing blocks is met once per
  // block); they are copied over in the order written. Past the room for them, the slower walk
  // that finds the next run in that order each time.
  constexpr int kRoom = 256;
  uint32_t found[kRoom];
  int n = 0;
  for (int64_t block = start >> kBlockShift; block <= (end - 1) >> kBlockShift && n <= kRoom;
       ++block) {
    for (uint32_t link = HeadOf(block); link != kNone && n <= kRoom; link = links_[link].Next) {
      const Link& l = links_[link];
      if (l.Start >= end || l.End <= start) continue;
      if (n == kRoom)
        ++n;  // too many: the slower walk
      else
        found[n++] = links_[link].Run;
    }
  }
  if (n <= kRoom) {
    std::sort(found, found + n);
    for (int i = 0; i < n; ++i)
      if (i == 0 || found[i] != found[i - 1]) CopyOver(runs_[found[i]], start, end, out);
    return;
  }
  for (uint32_t r = Overlapping(start, end, -1, false); r != kNone;
       r = Overlapping(start, end, r, false))
    CopyOver(runs_[r], start, end, out);
}

void HeldWrites::DropFirst(size_t n) {
  if (n == 0) return;
  HeldWrites rest;
  for (size_t r = n; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    rest.runs_.push_back({run.Start, run.Length, rest.arena_.size(), run.ImageGiven});
    rest.arena_.insert(rest.arena_.end(), BytesOf(run), BytesOf(run) + run.Length);
    rest.Index(static_cast<uint32_t>(rest.runs_.size() - 1));
  }
  *this = std::move(rest);
}

void HeldWrites::ForgetImages() {
  for (Run& run : runs_) run.ImageGiven = false;
}

void HeldWrites::Clear() {
  for (const Run& run : runs_)  // the table keeps its room for the next ones
    for (int64_t block = run.Start >> kBlockShift; block <= (run.End() - 1) >> kBlockShift; ++block)
      heads_[static_cast<size_t>(block)] = kNone;
  runs_.clear();
  arena_.clear();
  links_.clear();
}

}  // namespace kestro::internal
