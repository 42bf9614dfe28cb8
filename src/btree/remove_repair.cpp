// Repair of a page below the root that fell to 30 items. The sibling it uses is the right one,
// unless the page hangs from its parent's last pointer. A sibling of n items gives
// k = (n - 30) div 2 entries through the parent (one of them becomes the new separator), or, when
// it holds 31 (k = 0), the two pages and their separator become one page of 62: the left page of
// the two survives and the right one leaves the tree.
#include "btree/remove_repair.h"

#include "frame/status.h"
#include "pages/page_io.h"

namespace kestro::internal {
namespace {

constexpr int kUnderfullItems = kMinItems - 1;  // 30: what a page holds when it is repaired

// Copies the parent's item `from` to item `to` of page `target`, leading now to `child` with
// `count` entries (the item itself included).
void PlaceSeparator(Page target, int to, const Page parent, int from, int32_t child,
                    int32_t count) {
  target.CopyItemFrom(to, parent.ItemBytes(from));
  target.Item(to).SetChild(child);
  target.Item(to).SetSubtreeCount(count);
}

void QueueRelease(RemovalState& state, int32_t page) {
  state.Released[state.ReleasedCount++] = page;
}

// Case A: C at pointer j, its right sibling S at pointer s = j + 1, separator P.Items[s].
bool RepairFromRight(RemovalState& state, PageBuffer* pb, PageBuffer* cb, int j) {
  Page p = pb->Page();
  Page c = cb->Page();
  const int s = j + 1;
  const int32_t siblingPage = p.PointerChild(s);
  const int32_t siblingCount = p.PointerCount(s);
  PageBuffer* sb = GetPage(state.Fb, siblingPage, state.KeyNumber);
  if (!LastOk()) return false;
  Page sib = sb->Page();
  const int k = (sib.ItemCount() - kUnderfullItems) / 2;

  // The separator comes down behind C's items, taking S's Child0 subtree along.
  PlaceSeparator(c, kMinItems, p, s, sib.Child0(), WrapCount(int64_t{sib.Child0Count()} + 1));
  int64_t moved = c.Item(kMinItems).SubtreeCount();

  if (k > 0) {
    for (int t = 1; t <= k - 1; ++t) {
      c.CopyItemFrom(kMinItems + t, sib.ItemBytes(t));
      moved += sib.Item(t).SubtreeCount();
    }
    // S's item k goes up and still leads to S, with S's former count for now.
    p.CopyItemFrom(s, sib.ItemBytes(k));
    p.Item(s).SetChild(siblingPage);
    p.Item(s).SetSubtreeCount(siblingCount);
    sib.SetChild0(sib.Item(k).Child());
    sib.SetChild0Count(WrapCount(int64_t{sib.Item(k).SubtreeCount()} - 1));
    const int left = sib.ItemCount() - k;
    sib.SetItemCount(static_cast<int16_t>(left));
    sib.MoveItems(1, 1 + k, left);
    c.SetItemCount(static_cast<int16_t>(kUnderfullItems + k));
    p.Item(s).SetSubtreeCount(WrapCount(p.Item(s).SubtreeCount() - moved));
    state.Underflow = false;
    MarkDirty(sb);
  } else {
    for (int t = 1; t <= kMinItems; ++t) {
      c.CopyItemFrom(kMinItems + t, sib.ItemBytes(t));
      moved += sib.Item(t).SubtreeCount();
    }
    p.MoveItems(s, s + 1, p.ItemCount() - s);
    c.SetItemCount(kMaxItems);
    p.SetItemCount(static_cast<int16_t>(p.ItemCount() - 1));
    QueueRelease(state, siblingPage);
    state.Underflow = p.ItemCount() < kMinItems;
  }
  p.SetPointerCount(j, WrapCount(p.PointerCount(j) + moved));
  MarkDirty(cb);
  MarkDirty(pb);
  return true;
}

// Case B: C at the last pointer j, its left sibling S at pointer j - 1, separator P.Items[j].
bool RepairFromLeft(RemovalState& state, PageBuffer* pb, PageBuffer* cb, int j) {
  Page p = pb->Page();
  Page c = cb->Page();
  const int32_t linkPage = p.PointerChild(j);
  const int32_t linkCount = p.PointerCount(j);
  PageBuffer* sb = GetPage(state.Fb, p.PointerChild(j - 1), state.KeyNumber);
  if (!LastOk()) return false;
  Page sib = sb->Page();
  const int k = (sib.ItemCount() - kUnderfullItems) / 2;

  if (k > 0) {
    c.MoveItems(1 + k, 1, kUnderfullItems);
    PlaceSeparator(c, k, p, j, c.Child0(), WrapCount(int64_t{c.Child0Count()} + 1));
    const int u = sib.ItemCount() + 1 - k;  // the entry of S that goes up
    int64_t moved = 0;
    for (int t = k - 1; t >= 1; --t) {
      c.CopyItemFrom(t, sib.ItemBytes(u + t));
      moved += c.Item(t).SubtreeCount();
    }
    c.SetChild0(sib.Item(u).Child());
    c.SetChild0Count(sib.Item(u).SubtreeCount());
    p.CopyItemFrom(j, sib.ItemBytes(u));
    p.Item(j).SetChild(linkPage);
    p.Item(j).SetSubtreeCount(linkCount);
    moved += c.Child0Count();
    c.SetChild0Count(WrapCount(int64_t{c.Child0Count()} - 1));
    sib.SetItemCount(static_cast<int16_t>(u - 1));
    c.SetItemCount(static_cast<int16_t>(kUnderfullItems + k));
    p.Item(j).SetSubtreeCount(WrapCount(p.Item(j).SubtreeCount() + moved));
    p.SetPointerCount(j - 1, WrapCount(p.PointerCount(j - 1) - moved));
    state.Underflow = false;
    MarkDirty(cb);
  } else {
    PlaceSeparator(sib, kMinItems + 1, p, j, c.Child0(), WrapCount(int64_t{c.Child0Count()} + 1));
    for (int t = 1; t <= kUnderfullItems; ++t) {
      sib.CopyItemFrom(kMinItems + 1 + t, c.ItemBytes(t));
    }
    sib.SetItemCount(kMaxItems);
    const int64_t moved = p.Item(j).SubtreeCount();
    p.SetPointerCount(j - 1, WrapCount(p.PointerCount(j - 1) + moved));
    p.SetItemCount(static_cast<int16_t>(p.ItemCount() - 1));
    QueueRelease(state, linkPage);
    state.Underflow = p.ItemCount() < kMinItems;
  }
  MarkDirty(sb);
  MarkDirty(pb);
  return true;
}

}  // namespace

bool RepairUnderflow(RemovalState& state, int32_t parent, int32_t child, int j) {
  PageBuffer* pb = GetPage(state.Fb, parent, state.KeyNumber);
  if (!LastOk()) return false;
  PageBuffer* cb = GetPage(state.Fb, child, state.KeyNumber);
  if (!LastOk()) return false;
  if (j < pb->Page().ItemCount()) return RepairFromRight(state, pb, cb, j);
  return RepairFromLeft(state, pb, cb, j);
}

}  // namespace kestro::internal
