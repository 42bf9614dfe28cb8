// The held overwrites of a guarded file: an append-only list of runs with their bytes in one
// arena, and per 4 KiB block a chain of the runs that touch it, newest first.
#include "dosfile/held_writes.h"

#include <algorithm>
#include <cstring>

namespace kestro::internal {

uint32_t HeldWrites::Overlapping(int64_t start, int64_t end, int64_t after, bool latest) const {
  uint32_t best = kNone;
  for (int64_t block = start >> kBlockShift; block <= (end - 1) >> kBlockShift; ++block) {
    const auto head = heads_.find(block);
    if (head == heads_.end()) continue;
    for (uint32_t link = head->second; link != kNone; link = links_[link].Next) {
      const uint32_t r = links_[link].Run;
      if (static_cast<int64_t>(r) <= after) continue;
      if (best != kNone && (latest ? r <= best : r >= best)) continue;
      const Run& run = runs_[r];
      if (run.Start < end && run.End() > start) best = r;
    }
  }
  return best;
}

void HeldWrites::Index(uint32_t run) {
  const Run& r = runs_[run];
  for (int64_t block = r.Start >> kBlockShift; block <= (r.End() - 1) >> kBlockShift; ++block) {
    auto [head, added] = heads_.try_emplace(block, kNone);
    links_.push_back({run, head->second});
    head->second = static_cast<uint32_t>(links_.size() - 1);
  }
}

void HeldWrites::Add(int64_t start, const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  const int64_t end = start + static_cast<int64_t>(count);
  const uint32_t latest = Overlapping(start, end, -1, true);
  if (latest != kNone && runs_[latest].Start == start && runs_[latest].Length == count) {
    std::memcpy(arena_.data() + runs_[latest].At, bytes, count);  // a rewrite of the same range
    return;
  }
  runs_.push_back({start, static_cast<uint32_t>(count), arena_.size()});
  arena_.insert(arena_.end(), bytes, bytes + count);
  Index(static_cast<uint32_t>(runs_.size() - 1));
}

bool HeldWrites::Overlaps(int64_t start, int64_t end) const {
  return !runs_.empty() && end > start && Overlapping(start, end, -1, true) != kNone;
}

void HeldWrites::Patch(int64_t start, int64_t end, uint8_t* out) const {
  if (runs_.empty() || end <= start) return;
  for (uint32_t r = Overlapping(start, end, -1, false); r != kNone;
       r = Overlapping(start, end, r, false)) {
    const Run& run = runs_[r];
    const int64_t from = std::max(start, run.Start), to = std::min(end, run.End());
    std::memcpy(out + (from - start), BytesOf(run) + (from - run.Start),
                static_cast<size_t>(to - from));
  }
}

void HeldWrites::DropFirst(size_t n) {
  if (n == 0) return;
  HeldWrites rest;
  for (size_t r = n; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    rest.runs_.push_back({run.Start, run.Length, rest.arena_.size()});
    rest.arena_.insert(rest.arena_.end(), BytesOf(run), BytesOf(run) + run.Length);
    rest.Index(static_cast<uint32_t>(rest.runs_.size() - 1));
  }
  *this = std::move(rest);
}

void HeldWrites::Clear() {
  runs_.clear();
  arena_.clear();
  links_.clear();
  heads_.clear();
}

}  // namespace kestro::internal
