// The page moves of an insertion: room, split, and the two redistributions through the parent.
#include "btree/insert_moves.h"

#include <cstring>

#include "btree/counts.h"

namespace kestro::internal {

namespace {

// The 63 items of a full page with the new item, addressed without moving anything. Valid only
// until P is changed.
class Overflow {
 public:
  Overflow(const Page page, const PageItem& item, int p) : page_(page), item_(item), p_(p) {}

  const uint8_t* X(int k) const {
    if (k < p_) return page_.ItemBytes(k);
    if (k == p_) return item_.Bytes;
    return page_.ItemBytes(k - 1);
  }
  int32_t Count(int k) const { return LoadInt32(X(k) + kItemSubtreeCount); }
  int32_t Child(int k) const { return LoadInt32(X(k) + kItemChild); }
  // Sum of the SubtreeCounts of X[first..last] (wrapping, as every count does).
  int32_t Sum(int first, int last) const {
    int32_t sum = 0;
    for (int k = first; k <= last; ++k) sum = WrapAdd(sum, Count(k));
    return sum;
  }
  // The same sum without U: what P's old items among X[first..last] counted.
  int32_t OldSum(int first, int last) const {
    return WrapSub(Sum(first, last), Holds(first, last) ? Count(p_) : 0);
  }
  bool Holds(int first, int last) const { return first <= p_ && p_ <= last; }
  int32_t NewCount() const { return Count(p_); }

 private:
  const Page page_;
  const PageItem& item_;
  int p_;
};

// A value copy of an item of the pages' item size.
PageItem CopyOf(const uint8_t* bytes, int itemSize) {
  PageItem copy;
  std::memcpy(copy.Bytes, bytes, size_t(itemSize));
  return copy;
}

// P keeps X[1..last] in place: only U, if it is among them, needs room.
void KeepFirst(Page page, const PageItem& item, int p, int last) {
  if (p > last) return;
  page.MoveItems(p + 1, p, last - p);
  page.CopyItemFrom(p, item.Bytes);
}

// P keeps X[first..63], moved down to its items 1..64 - first. Ascending, each destination lies
// at or before its source, so nothing is overwritten before it is moved.
void KeepLast(Page page, const PageItem& item, int p, int first) {
  for (int k = first; k <= 63; ++k) {
    const uint8_t* source = k < p ? page.ItemBytes(k) : k == p ? item.Bytes : page.ItemBytes(k - 1);
    page.CopyItemFrom(k - first + 1, source);
  }
}

}  // namespace

int32_t PutIntoRoom(Page page, const PageItem& item, int p) {
  const int count = page.ItemCount();
  page.MoveItems(p + 1, p, count - p + 1);
  page.CopyItemFrom(p, item.Bytes);
  page.SetItemCount(static_cast<int16_t>(count + 1));
  return LoadInt32(item.Bytes + kItemSubtreeCount);
}

int32_t SplitPage(Page page, const PageItem& item, int p, Page right, int32_t q, PageItem& middle) {
  const Overflow x(page, item, p);
  for (int k = 33; k <= 63; ++k) right.CopyItemFrom(k - 32, x.X(k));
  middle = CopyOf(x.X(32), page.ItemSize());
  const int32_t moved = x.Sum(32, 63);
  const int32_t delta = WrapSub(x.Holds(1, 31) ? x.NewCount() : 0, x.OldSum(32, 63));
  KeepFirst(page, item, p, 31);
  page.SetItemCount(31);
  right.SetItemCount(31);
  ItemView median = middle.View();
  right.SetChild0(median.Child());
  right.SetChild0Count(WrapSub(median.SubtreeCount(), 1));
  median.SetChild(q);
  median.SetSubtreeCount(moved);
  return delta;
}

int32_t ShiftRight(Page page, const PageItem& item, int p, Page parent, int j, Page right) {
  const int n = right.ItemCount();
  const int half = (n + 64) / 2 + 1;
  const Overflow x(page, item, p);
  // The separator goes down in front of B's items, taking B's Child0 subtree with it.
  PageItem separator = parent.CopyOfItem(j);
  const int32_t neighbourRef = separator.View().Child();
  const int32_t separatorCount = separator.View().SubtreeCount();
  separator.View().SetChild(right.Child0());
  separator.View().SetSubtreeCount(WrapAdd(right.Child0Count(), 1));
  right.MoveItems(65 - half, 1, n);
  right.CopyItemFrom(64 - half, separator.Bytes);
  for (int k = half + 1; k <= 63; ++k) right.CopyItemFrom(k - half, x.X(k));
  // X[half] becomes the new separator.
  const PageItem rising = CopyOf(x.X(half), page.ItemSize());
  const int32_t moved = x.Sum(half, 63);
  const int32_t delta = WrapSub(x.Holds(1, half - 1) ? x.NewCount() : 0, x.OldSum(half, 63));
  KeepFirst(page, item, p, half - 1);
  parent.CopyItemFrom(j, rising.Bytes);
  right.SetChild0(LoadInt32(rising.Bytes + kItemChild));
  right.SetChild0Count(WrapSub(LoadInt32(rising.Bytes + kItemSubtreeCount), 1));
  parent.Item(j).SetChild(neighbourRef);
  parent.Item(j).SetSubtreeCount(WrapAdd(separatorCount, moved));
  page.SetItemCount(static_cast<int16_t>(half - 1));
  right.SetItemCount(static_cast<int16_t>(n + 64 - half));
  return delta;
}

int32_t ShiftLeft(Page page, const PageItem& item, int p, Page parent, int i, Page left,
                  int32_t pageRef) {
  const int n = left.ItemCount();
  const int m = n + 1;
  const int k = (m + 64) / 2 - m;
  const Overflow x(page, item, p);
  // The separator goes down behind B's items, taking P's Child0 subtree with it.
  PageItem separator = parent.CopyOfItem(i);
  const int32_t separatorCount = separator.View().SubtreeCount();
  separator.View().SetChild(page.Child0());
  separator.View().SetSubtreeCount(WrapAdd(page.Child0Count(), 1));
  const int32_t descended = separator.View().SubtreeCount();
  left.CopyItemFrom(m, separator.Bytes);
  for (int t = 1; t <= k - 1; ++t) left.CopyItemFrom(m + t, x.X(t));
  // X[k] becomes the new separator.
  const PageItem rising = CopyOf(x.X(k), page.ItemSize());
  const int32_t moved = x.Sum(1, k - 1);
  const int32_t delta =
      WrapSub(WrapSub(x.Holds(1, k - 1) ? 0 : x.NewCount(), descended), x.OldSum(1, k - 1));
  KeepLast(page, item, p, k + 1);
  parent.CopyItemFrom(i, rising.Bytes);
  page.SetChild0(LoadInt32(rising.Bytes + kItemChild));
  page.SetChild0Count(WrapSub(LoadInt32(rising.Bytes + kItemSubtreeCount), 1));
  parent.Item(i).SetChild(pageRef);
  parent.Item(i).SetSubtreeCount(separatorCount);
  parent.SetPointerCount(i - 1, WrapAdd(WrapAdd(parent.PointerCount(i - 1), descended), moved));
  page.SetItemCount(static_cast<int16_t>(63 - k));
  left.SetItemCount(static_cast<int16_t>(n + k));
  return delta;
}

}  // namespace kestro::internal
