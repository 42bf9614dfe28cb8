// Ranks. Every pointer of a page carries the number of entries below it (Child0Count for
// Child0; for an item, SubtreeCount: the item itself and its Child subtree), so an entry's rank is
// the sum of the counts to its left along its path, and a rank is found again by subtracting
// counts on the way down. Both run in one descent.
//
// The counts are trusted, but never beyond a page: the scan of a page stops at its last item
// whatever the counts say, so a damaged index delivers the last item it reaches (or, when the
// descent ends where no item stands, reports the page as damaged) and no item beyond ItemCount
// is ever looked at.
#include "btree/rank.h"

#include <algorithm>

#include "btree/cursor.h"
#include "frame/status.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro::internal {
namespace {

// Entries of the page that sort before pointer i's subtree, the item i itself included.
int64_t CountBefore(const Page page, int i) {
  if (i <= 0) return 0;
  i = std::min<int>(i, page.ItemCount());
  int64_t sum = page.Child0Count();
  for (int t = 1; t <= i - 1; ++t) sum += page.Item(t).SubtreeCount();
  return sum + 1;
}

}  // namespace

void KeyToRank(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key, int32_t& rank) {
  SearchKeyAndRef(fb, keyNumber, dataRef, key);
  if (LastError() == ErrNoPrevKey) {  // the index is empty
    rank = 0;
    ResetStatus();
    return;
  }
  if (!LastOk()) return;

  const SectionInfo& s = fb->Sections[keyNumber];
  int64_t sum = 0;
  for (int l = 1; l <= s.PathDepth; ++l) {
    PageBuffer* buffer = GetPage(fb, s.Path[l].PageRef, keyNumber);
    if (!LastOk()) return;  // rank is left as it was
    sum += CountBefore(buffer->Page(), s.Path[l].ItemIndex);
  }
  rank = static_cast<int32_t>(sum);
}

void RankToKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key, int32_t rank) {
  SectionInfo& s = fb->Sections[keyNumber];
  s.CursorValid = true;
  s.PathDepth = 0;
  int32_t page = s.Root;
  // Kept for compatibility: a rank above KeyTotal is taken as KeyTotal and delivers the last
  // entry; only a rank below 1 (or an empty index) fails with 10280.
  int64_t remaining = std::min(rank, s.KeyTotal);
  PageBuffer* last = nullptr;

  while (page != 0 && remaining > 0) {
    if (s.PathDepth == kMaxDepth) {  // deeper than the cursor records: a damaged file
      s.CursorValid = false;
      SetError(ErrIndexTooDeep);
      return;
    }
    s.PathDepth = static_cast<int8_t>(s.PathDepth + 1);
    s.Path[s.PathDepth].PageRef = page;
    PageBuffer* buffer = GetPage(fb, page, keyNumber);
    if (!LastOk()) {
      s.CursorValid = false;
      return;
    }
    const Page p = buffer->Page();
    int i = 0;
    while (i < p.ItemCount() && p.PointerCount(i) < remaining) {
      remaining -= p.PointerCount(i);
      ++i;
    }
    s.Path[s.PathDepth].ItemIndex = static_cast<uint8_t>(i);
    page = p.PointerChild(i);
    if (i > 0) --remaining;
    last = buffer;
  }

  if (s.PathDepth == 0) {  // the index is empty, or the rank is below 1
    SetError(ErrRankRange);
    return;
  }
  const int i = s.Path[s.PathDepth].ItemIndex;
  if (i == 0) {  // the counts led below a page to where no item stands
    s.CursorValid = false;
    SetError(ErrDosIo);
    return;
  }
  DeliverItem(last->Page().Item(i), dataRef, key);
}

}  // namespace kestro::internal
