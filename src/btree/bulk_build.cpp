// The sorted bottom-up build of an empty key index.
//
// The shape comes first, from the number of entries alone. A level of n entries (the leaves: all
// entries; a level above: one entry per boundary between the pages below) fits one page (the
// root) when n <= 62; else it takes p pages and gives p - 1 of its entries to the level above.
// With f items per page, p = ceil((n + 1) / (f + 1)); the pages hold f items each from the left
// but the last two, which share the rest r (one page fewer when r < 62), so every page holds
// 31..62. Then the sorted entries flow once through a stack of one open page per level: an entry
// goes into the leaf until it holds its share; the next one goes up (recursively) as the entry
// that separates that leaf from the next, which starts afresh. A page is written when it is
// closed, and its count goes into its parent's pointer to it. Every page slot is taken before the
// first write, the header last.
#include "btree/bulk_build.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "fileblock/little_endian.h"
#include "fileblock/slots.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "pages/page_io.h"

namespace kestro::internal {

// One level of the shape: its entries and pages.
struct LevelShape {
  int64_t Entries = 0;
  int64_t Pages = 0;
};

struct Shape {
  LevelShape Levels[kMaxDepth + 1];  // [0] the leaves
  int Height = 0;
  int64_t Pages = 0;
};

namespace {

constexpr int64_t kMostEntries = INT32_MAX;  // KeyTotal is a signed 32-bit count

// False when the tree would need more than kMaxDepth levels.
bool PlanShape(int64_t entries, int fill, Shape& shape) {
  int64_t n = entries;
  for (;;) {
    if (shape.Height == kMaxDepth) return false;
    LevelShape& level = shape.Levels[shape.Height++];
    level.Entries = n;
    if (n <= kMaxItems) {
      level.Pages = 1;
      shape.Pages += 1;
      return true;
    }
    int64_t p = (n + 1 + fill) / (fill + 1);
    const int64_t rest = (n + 1 - p) - (p - 2) * fill;
    if (rest < 2 * kMinItems) --p;
    level.Pages = p;
    shape.Pages += p;
    n = p - 1;
  }
}

// Items of page j (from 0) of a level.
int PageShare(const LevelShape& level, int fill, int64_t j) {
  if (level.Pages == 1) return static_cast<int>(level.Entries);
  const int64_t rest = (level.Entries + 1 - level.Pages) - (level.Pages - 2) * fill;
  if (j < level.Pages - 2) return fill;
  return static_cast<int>(j == level.Pages - 2 ? (rest + 1) / 2 : rest / 2);
}

// The pages being filled, one per level, and the writes of those that are done.
class TreeWriter {
 public:
  TreeWriter(FileBlock* fb, int16_t key, const Shape& shape, int fill, int32_t firstSlot)
      : fb_(fb), key_(key), shape_(shape), fill_(fill), nextSlot_(firstSlot) {}

  bool Begin() {
    pages_ = static_cast<PageImage*>(AllocateZeroed(sizeof(PageImage) * size_t(shape_.Height)));
    if (pages_ == nullptr) {
      SetError(ErrNoSortMemory);
      return false;
    }
    for (int l = shape_.Height - 1; l >= 0; --l) Start(l);
    root_ = open_[shape_.Height - 1].Number;
    return true;
  }
  ~TreeWriter() { Release(pages_); }
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // The next entry in order (a sorted entry: data reference, then the length-prefixed key).
  bool Put(const uint8_t* entry) { return Push(0, entry); }

  // Closes every open page, leaves first; false if the entries did not fill the shape.
  bool End() {
    for (int l = 0; l < shape_.Height; ++l) {
      const Open& o = open_[l];
      if (o.Index != shape_.Levels[l].Pages - 1 || o.Items != o.Share) return Inconsistent();
      if (!Close(l)) return false;
    }
    return true;
  }
  int32_t Root() const { return root_; }

 private:
  struct Open {
    int32_t Number = 0;
    int64_t Index = -1;  // of the page within its level
    int Share = 0;
    int Items = 0;
    int64_t Entries = 0;  // below and in the page
  };

  bool Inconsistent() {
    SetError(ErrIndexLayout);  // the entries did not match the count they were planned for
    return false;
  }

  void Start(int l) {
    Open& o = open_[l];
    o.Number = nextSlot_++;
    o.Index += 1;
    o.Share = PageShare(shape_.Levels[l], fill_, o.Index);
    o.Items = 0;
    o.Entries = 0;
    const Page page = PageAt(l);
    page.SetItemCount(0);
    page.SetChild0(0);
    page.SetChild0Count(0);
    if (l + 1 < shape_.Height) {
      const Open& parent = open_[l + 1];
      const Page above = PageAt(l + 1);
      if (parent.Items == 0) {
        above.SetChild0(o.Number);
      } else {
        above.Item(parent.Items).SetChild(o.Number);
      }
    }
  }

  bool Push(int l, const uint8_t* entry) {
    if (l == shape_.Height) return Inconsistent();
    Open& o = open_[l];
    if (o.Items < o.Share) {
      const Page page = PageAt(l);
      ItemView item = page.Item(++o.Items);
      item.SetDataRef(LoadInt32(entry + kSortedRefOffset));
      item.SetChild(0);
      item.SetSubtreeCount(1);
      const uint8_t* key = entry + kSortedKeyOffset;
      std::memcpy(item.Key(), key, size_t(key[0]) + 1);
      page.SetItemCount(static_cast<int16_t>(o.Items));
      o.Entries += 1;
      return true;
    }
    if (o.Index + 1 >= shape_.Levels[l].Pages) return Inconsistent();
    if (!Close(l) || !Push(l + 1, entry)) return false;
    Start(l);
    return true;
  }

  // Writes page l and adds its entries to the pointer its parent holds for it.
  bool Close(int l) {
    const Open& o = open_[l];
    if (l + 1 < shape_.Height) {
      Open& parent = open_[l + 1];
      const Page above = PageAt(l + 1);
      const auto count = static_cast<int32_t>(o.Entries);
      if (parent.Items == 0) {
        above.SetChild0Count(count);
      } else {
        ItemView item = above.Item(parent.Items);
        item.SetSubtreeCount(item.SubtreeCount() + count);
      }
      parent.Entries += o.Entries;
    }
    WriteBuiltPage(fb_, o.Number, key_, PageAt(l));
    return LastOk();
  }

  FileBlock* fb_;
  int16_t key_;
  const Shape& shape_;
  int fill_;
  int32_t nextSlot_;
  Page PageAt(int l) { return ViewOf(fb_, key_, pages_[l]); }

  PageImage* pages_ = nullptr;
  Open open_[kMaxDepth + 1];
  int32_t root_ = 0;
};

// A copy of the last entry kept, to compare the next one with.
struct Previous {
  bool Present = false;
  uint8_t Entry[SortedEntrySize(kMaxKeyLength)] = {};
};

}  // namespace

IndexBuild::IndexBuild(FileBlock* fb, int16_t key, int32_t fillItems, int64_t memoryBytes)
    : fb_(fb),
      key_(key),
      fill_(fillItems >= kMinItems && fillItems <= kMaxItems ? fillItems : kMaxItems),
      sort_(fb, key, memoryBytes > 0 ? memoryBytes : kDefaultSortMemory) {}

bool IndexBuild::Failed() {
  if (failure_ == 0) return false;
  SetError(failure_);
  return true;
}

void IndexBuild::Add(int32_t dataRef, Key& key) {
  if (Failed()) return;
  TruncateKey(key, sort_.KeyLength());
  sort_.Add(dataRef, key);
  if (!LastOk()) failure_ = LastError();
}

bool IndexBuild::Accepts(const uint8_t* entry) const {
  return keep_ == nullptr ||
         keep_(context_, LoadInt32(entry + kSortedRefOffset), entry + kSortedKeyOffset);
}

namespace {

// How the entry compares with the one before in the index's order; the sort's order must agree.
int CompareWithPrevious(const uint8_t* entry, const Previous& previous, bool useRefs) {
  return CompareKeys(entry + kSortedKeyOffset, previous.Entry + kSortedKeyOffset,
                     LoadInt32(entry + kSortedRefOffset),
                     LoadInt32(previous.Entry + kSortedRefOffset), useRefs);
}

// True when the entry sorts strictly after the one before; otherwise the status says why: the
// same entry twice, or records of one key further apart than 2^31, which the wrapping order of an
// index with duplicates cannot hold.
bool InOrder(const uint8_t* entry, const Previous& previous, bool useRefs) {
  const int c = CompareWithPrevious(entry, previous, useRefs);
  if (c > 0) return true;
  SetError(c == 0 ? ErrDuplicateKey : ErrRecordNumber);
  return false;
}

void Remember(const uint8_t* entry, int size, Previous& previous) {
  std::memcpy(previous.Entry, entry, size_t(size));
  previous.Present = true;
}

}  // namespace

void IndexBuild::ListDuplicates(KestroBuildVisit visit, void* context) {
  if (Failed()) return;
  sort_.Seal();
  SortedStream stream(sort_);
  if (!stream.Opened()) return;
  const bool useRefs = fb_->Sections[key_].AllowDuplicates != 0;
  const int size = SortedEntrySize(sort_.KeyLength());
  Previous previous;
  int32_t group = 0;
  bool inGroup = false;
  while (const uint8_t* entry = stream.Next()) {
    if (previous.Present && CompareWithPrevious(entry, previous, useRefs) == 0) {
      if (!inGroup) {
        ++group;
        inGroup = true;
        visit(context, group, LoadInt32(previous.Entry + kSortedRefOffset),
              previous.Entry + kSortedKeyOffset);
      }
      visit(context, group, LoadInt32(entry + kSortedRefOffset), entry + kSortedKeyOffset);
    } else {
      inGroup = false;
    }
    Remember(entry, size, previous);
  }
}

// The first pass: the entries kept, each strictly after the one before.
bool IndexBuild::CountAccepted(int64_t& accepted) {
  SortedStream stream(sort_);
  if (!stream.Opened()) return false;
  const bool useRefs = fb_->Sections[key_].AllowDuplicates != 0;
  const int size = SortedEntrySize(sort_.KeyLength());
  Previous previous;
  accepted = 0;
  while (const uint8_t* entry = stream.Next()) {
    if (!Accepts(entry)) continue;
    if (previous.Present && !InOrder(entry, previous, useRefs)) return false;
    Remember(entry, size, previous);
    if (++accepted > kMostEntries) {
      SetError(ErrIndexTooDeep);
      return false;
    }
  }
  return LastOk();
}

// The pass that writes the pages, into slots taken for them at once. Without a first pass
// (checkOrder) it also makes sure that each entry sorts strictly after the one before.
bool IndexBuild::WriteTree(const Shape& shape, bool checkOrder, int32_t& root) {
  int32_t first = 0;
  GrowKeySlots(fb_, key_, static_cast<int32_t>(shape.Pages), first);
  if (!LastOk()) return false;
  TreeWriter writer(fb_, key_, shape, fill_, first);
  if (!writer.Begin()) return false;
  SortedStream stream(sort_);
  if (!stream.Opened()) return false;
  const bool useRefs = fb_->Sections[key_].AllowDuplicates != 0;
  const int size = SortedEntrySize(sort_.KeyLength());
  Previous previous;
  while (const uint8_t* entry = stream.Next()) {
    if (!Accepts(entry)) continue;
    if (checkOrder) {
      if (previous.Present && !InOrder(entry, previous, useRefs)) return false;
      Remember(entry, size, previous);
    }
    if (!writer.Put(entry)) return false;
  }
  if (!LastOk() || !writer.End()) return false;
  root = writer.Root();
  return true;
}

void IndexBuild::Finish(KestroBuildFilter keep, void* context) {
  if (Failed()) return;
  SectionInfo& s = fb_->Sections[key_];
  if (s.Root != 0 || s.KeyTotal != 0) {
    SetError(ErrIndexNotEmpty);
    return;
  }
  keep_ = keep;
  context_ = context;
  sort_.Seal();
  // With a filter a first pass counts the entries kept (and checks their order); without one
  // they are all kept, and the pass that writes the pages checks the order.
  int64_t accepted = sort_.Total();
  const bool counted = keep == nullptr ? accepted <= kMostEntries : CountAccepted(accepted);
  keep_ = nullptr;
  if (!counted) {
    if (LastOk()) SetError(ErrIndexTooDeep);
    return;
  }
  s.CursorValid = false;
  s.PathDepth = 0;
  if (accepted == 0) return;
  Shape shape;
  if (!PlanShape(accepted, fill_, shape)) {
    SetError(ErrIndexTooDeep);
    return;
  }
  // The index is empty: no page of it is in use. Freed slots are given up as BTDELETEALLKEYS
  // gives them up, so that the build takes slots in one run and never writes over a free link
  // that the section would still follow after a failure.
  DropPages(fb_, key_);
  if (s.FirstFree != -1 || s.FreeCount != 0) {
    s.FirstFree = -1;
    s.FreeCount = 0;
    s.SlotCount = 0;
    s.HeaderDirty = true;
  }
  const int32_t slotsBefore = s.SlotCount;
  keep_ = keep;
  int32_t root = 0;
  const bool written = WriteTree(shape, keep == nullptr, root);
  keep_ = nullptr;
  if (written) {
    s.Root = root;
    s.KeyTotal = static_cast<int32_t>(accepted);
    s.HeaderDirty = true;
    // The header goes last: on disk the index is empty until every page is there.
    WriteSectionHeader(fb_, key_);
    if (LastOk()) {
      s.HeaderDirty = false;
      return;
    }
  }
  // The pages written lie in slots above the section's count again: they mean nothing.
  const int16_t code = LastError();
  s.Root = 0;
  s.KeyTotal = 0;
  s.SlotCount = slotsBefore;
  s.HeaderDirty = true;
  SetError(code);
}

}  // namespace kestro::internal
