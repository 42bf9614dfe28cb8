// The reference index: additions with redistribution into one neighbour and 31/31 splits,
// deletions with predecessor replacement, borrowing and merging, root growth and collapse, and
// slot allocation from the free chain (last freed first) before SlotCount grows. Items are
// numbered from 1 in the comments, as the pages number them; vectors hold them from 0.
#include "support/reference_index.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace kestro_test {

namespace {

constexpr int kMaxKey = 50;

// Item 0 does not exist: i - 1 then wraps to a huge index and at() throws. Pointer 0 of a page is
// child0, reached through PointerChild and PointerCount.
ReferenceItem& ItemAt(ReferencePage& page, int i) { return page.items.at(size_t(i - 1)); }
const ReferenceItem& ItemAt(const ReferencePage& page, int i) {
  return page.items.at(size_t(i - 1));
}
int Count(const ReferencePage& page) { return static_cast<int>(page.items.size()); }

// from and to count from 0 and to is left out, so SumCounts(x, 31, 63) covers X[32..63] in the
// numbering of the comments.
int64_t SumCounts(const std::vector<ReferenceItem>& items, size_t from, size_t to) {
  int64_t sum = 0;
  for (size_t t = from; t < to; ++t) sum += items[t].subtreeCount;
  return sum;
}

}  // namespace

ReferenceIndex::ReferenceIndex(int keyLength, bool allowDuplicates)
    : keyLength_(keyLength), allowDuplicates_(allowDuplicates) {}

// Bytes compare as unsigned, and a key that is a prefix of another sorts before it. The references
// break ties only when useRefs is set; otherwise equal keys are the same entry.
int ReferenceIndex::CompareKeys(const std::string& a, const std::string& b, int32_t refA,
                                int32_t refB, bool useRefs) {
  const size_t n = std::min(a.size(), b.size());
  const int bytes = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (bytes != 0) return bytes < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (!useRefs) return 0;
  // The difference wraps at 32 bits and its sign decides. 5 against 3 gives 2, so greater;
  // 2147483647 against -1 gives -2147483648, so smaller, although the plain comparison would say
  // greater.
  const auto difference =
      static_cast<int32_t>(static_cast<uint32_t>(refA) - static_cast<uint32_t>(refB));
  return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Binary search in one page. When found, the item is r + 1 and r is the pointer just left of it;
// otherwise r is the pointer to descend into. With keys B, D, F, a search for E ends with hi = 2,
// the child of D, while a search for D returns found with r = 1.
ReferenceIndex::Place ReferenceIndex::Search(const ReferencePage& page, const std::string& key,
                                             int32_t dataRef) const {
  int lo = 1;
  int hi = Count(page);
  if (hi == 0) return {false, 0};
  int mid = 0;
  do {
    mid = (lo + hi) / 2;
    const ReferenceItem& item = ItemAt(page, mid);
    const int c = CompareKeys(key, item.key, dataRef, item.dataRef, allowDuplicates_);
    // An equal item takes both branches, which leaves lo - hi at 2 and ends the loop. A miss ends
    // with lo - hi at 1, and the test after the loop tells the two apart by this.
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  } while (hi >= lo);
  if (lo - hi > 1) return {true, mid - 1};
  return {false, hi};
}

// For pages the tree must hold: a bad number throws instead of creating an empty page, as
// pages_[n] would.
ReferencePage& ReferenceIndex::At(int32_t n) {
  auto it = pages_.find(n);
  if (it == pages_.end()) throw std::logic_error("reference: page " + std::to_string(n));
  return it->second;
}

const ReferencePage* ReferenceIndex::Page(int32_t n) const {
  auto it = pages_.find(n);
  return it == pages_.end() ? nullptr : &it->second;
}

// A page with c items has the pointers 0..c: pointer 0 is child0, and pointer j is the child of
// item j, with the entries that sort after that item.
int32_t& ReferenceIndex::PointerChild(ReferencePage& page, int j) {
  return j == 0 ? page.child0 : ItemAt(page, j).child;
}

// The two kinds of count differ by one. child0Count counts only the entries below child0, while an
// item's subtreeCount also counts the item itself: 1 in a leaf, 32 above a child of 31 entries.
// Code that turns an item's child into a child0 subtracts 1, and the reverse adds 1.
int32_t& ReferenceIndex::PointerCount(ReferencePage& page, int j) {
  return j == 0 ? page.child0Count : ItemAt(page, j).subtreeCount;
}

// --- slots -------------------------------------------------------------------------------------

void ReferenceIndex::Adopt(int32_t root, int32_t keyTotal, int32_t slotCount,
                           std::map<int32_t, ReferencePage> pages) {
  root_ = root;
  keyTotal_ = keyTotal;
  slotCount_ = slotCount;
  // The adopted index starts with no free slots, so pages must fill slots 1..slotCount for Check
  // to pass.
  firstFree_ = -1;
  freeCount_ = 0;
  links_.clear();
  pages_ = std::move(pages);
}

// Slot numbers are part of what is compared with the file, so the order of allocations and frees
// matters. After freeing 4 and then 7, the next calls give 7, 4 and then SlotCount + 1.
int32_t ReferenceIndex::AllocateSlot() {
  if (firstFree_ != -1) {
    const int32_t slot = firstFree_;
    firstFree_ = links_.at(slot);
    links_.erase(slot);
    --freeCount_;
    return slot;
  }
  return ++slotCount_;
}

// Pushes the slot on the head of the chain; the first slot freed links to -1. slotCount_ does not
// shrink.
void ReferenceIndex::FreeSlot(int32_t slot) {
  links_[slot] = firstFree_;
  firstFree_ = slot;
  ++freeCount_;
}

// Erasing the page ends the references to it, so callers copy or move what they need out of it
// first.
void ReferenceIndex::FreePage(int32_t n) {
  pages_.erase(n);
  FreeSlot(n);
}

void ReferenceIndex::DeleteAll() {
  ++paths_.resets;
  pages_.clear();
  links_.clear();
  firstFree_ = -1;
  freeCount_ = 0;
  slotCount_ = 0;
  root_ = 0;
  keyTotal_ = 0;
}

// --- insertion ---------------------------------------------------------------------------------

bool ReferenceIndex::Add(const std::string& key, int32_t dataRef) {
  // The key is cut before the search, so keys that differ only past the cut count as equal: at key
  // length 4, ABCDE and ABCDF are both ABCD.
  key_ = key.substr(0, std::min<size_t>(key.size(), std::min(kMaxKey, keyLength_)));
  dataRef_ = dataRef;
  // countDelta_ carries up the change in entries below the pointer just returned from, without the
  // pending item. When a leaf of 62 splits it is -31 and the pending item counts 32, which
  // together make the one new entry.
  countDelta_ = 0;
  rebalanced_ = false;
  result_ = true;
  pending_.reset();

  InsertBelow(root_, -1, 0);
  keyTotal_ += countDelta_;

  if (pending_) {  // the root was split, or the index was empty
    const int32_t oldRoot = root_;
    const int32_t oldTotal = keyTotal_;
    // The split below has already taken its slot, so the new root comes after it: if page 1 splits
    // in an index without free slots, the new page is 2 and the root 3.
    const int32_t n = AllocateSlot();
    root_ = n;
    ReferencePage& r = pages_[n];
    r = ReferencePage{};
    r.child0 = oldRoot;
    // After a root split keyTotal_ covers only what stayed in the old root. For a leaf root of 62
    // that is 31; with the 32 of the pending item the total becomes 63. For an empty index it is 0
    // + 1.
    r.child0Count = oldTotal;
    r.items.push_back(*pending_);
    keyTotal_ = r.child0Count + r.items[0].subtreeCount;
    pending_.reset();
    if (oldRoot != 0) ++paths_.rootGrowths;
  }
  return result_;
}

// position is the pointer of the parent that led to n, or -1 for the root. The descent ends at
// pointer 0 below a leaf, which makes the new entry pending; on the way back each level corrects
// its count and takes in the pending item, if there is one.
void ReferenceIndex::InsertBelow(int32_t n, int position, int32_t parent) {
  if (n == 0) {
    pending_ = ReferenceItem{dataRef_, 0, 1, key_};
    return;
  }
  const Place place = Search(At(n), key_, dataRef_);
  if (place.found) {
    // Nothing has been changed yet: countDelta_ is 0 and pending_ is empty, so the levels above
    // add 0 and place nothing.
    result_ = false;
    return;
  }
  const int hi = place.r;
  InsertBelow(PointerChild(At(n), hi), hi, n);

  ReferencePage& p = At(n);
  PointerCount(p, hi) += countDelta_;
  // The line above gave the rebalanced child its own change. This page already holds the moved
  // entries under the neighbour or separator, so seen from above it has grown by exactly one.
  if (rebalanced_) {
    countDelta_ = 1;
    rebalanced_ = false;
  }
  if (pending_) PutItem(n, hi, position, parent);
}

// The page's items with the pending item placed after item hi: X[1..ItemCount + 1].
std::vector<ReferenceItem> ReferenceIndex::WithPending(const ReferencePage& page, int hi) const {
  std::vector<ReferenceItem> x = page.items;
  x.insert(x.begin() + hi, *pending_);
  return x;
}

// Tries three ways in order: insert into a page with room, shift items into a neighbour, split.
// The first two clear pending_; a split replaces it with the item for the parent.
void ReferenceIndex::PutItem(int32_t n, int hi, int position, int32_t parent) {
  {
    ReferencePage& p = At(n);
    if (Count(p) < kMaxItems) {
      p.items.insert(p.items.begin() + hi, *pending_);
      countDelta_ += pending_->subtreeCount;
      pending_.reset();
      return;
    }
  }
  if (TryRedistribute(n, hi, position, parent)) return;

  // Split: X[1..31] stay, X[32] goes up, X[33..63] move to the new page.
  ++paths_.splits;
  if (At(n).child0 != 0 && position != -1) ++paths_.innerSplits;
  const int32_t q = AllocateSlot();
  ReferencePage& p = At(n);
  const ReferenceItem u = *pending_;
  const int uAt = hi + 1;  // U's place in X, from 1
  const std::vector<ReferenceItem> x = WithPending(p, hi);

  // Map nodes do not move, so p stays valid while this adds a page.
  ReferencePage& right = pages_[q];
  right = ReferencePage{};
  right.items.assign(x.begin() + 32, x.end());
  // What lay below X[32] sorts before X[33], so it becomes the new page's child0; the 1 taken off
  // is X[32] itself.
  right.child0 = x[31].child;
  right.child0Count = x[31].subtreeCount - 1;
  p.items.assign(x.begin(), x.begin() + 31);

  int64_t leaving = SumCounts(x, 31, 63);
  // The pending item was not yet in P's count. In a leaf, U at 40 makes 31 old items leave, for a
  // change of -31; U at 10 makes 32 leave and U stay, again -31. Either way P goes from 62 to 31.
  if (uAt >= 32) leaving -= u.subtreeCount;  // only P's old items count as leaving
  countDelta_ = static_cast<int32_t>(countDelta_ - leaving + (uAt < 32 ? u.subtreeCount : 0));

  ReferenceItem up = x[31];
  up.child = q;
  // X[32] and everything in the new page: 32 for a leaf.
  up.subtreeCount = static_cast<int32_t>(SumCounts(x, 31, 63));
  pending_ = up;
}

bool ReferenceIndex::TryRedistribute(int32_t n, int hi, int position, int32_t parent) {
  // The root has no neighbour and can only split.
  if (position == -1) return false;
  ReferencePage& a = At(parent);
  // Only one neighbour is considered: the right one, or the left one when P is the last pointer.
  // If that one is full the page splits, even when the other side has room.
  const bool right = position < Count(a);
  const int32_t neighbour = right ? ItemAt(a, position + 1).child
                                  : (position > 1 ? ItemAt(a, position - 1).child : a.child0);
  if (Count(At(neighbour)) == kMaxItems) return false;
  if (At(n).child0 != 0) ++paths_.innerMoves;
  if (right) {
    RedistributeRight(n, hi, parent, position + 1, neighbour);
    ++paths_.movesRight;
  } else {
    RedistributeLeft(n, hi, parent, position, neighbour);
    ++paths_.movesLeft;
  }
  pending_.reset();
  rebalanced_ = true;
  return true;
}

// The full page P and its right neighbour B behind separator T = A.Items[j]: B receives
// X[half+1..63] and T, X[half] becomes the separator, P keeps X[1..half-1].
void ReferenceIndex::RedistributeRight(int32_t n, int hi, int32_t parent, int j,
                                       int32_t neighbour) {
  ReferencePage& p = At(n);
  ReferencePage& a = At(parent);
  ReferencePage& b = At(neighbour);
  const ReferenceItem u = *pending_;
  const int uAt = hi + 1;
  const std::vector<ReferenceItem> x = WithPending(p, hi);
  const int nb = Count(b);
  // Shares P, U, T and B evenly. With nb = 31, half is 95 / 2 + 1 = 48: P keeps 47 items, X[48]
  // goes up, and B ends with 15 + 1 + 31 = 47.
  const int half = (nb + 64) / 2 + 1;

  ReferenceItem t = ItemAt(a, j);
  const int32_t tChild = t.child;
  const int32_t tCount = t.subtreeCount;
  // T moves down in front of B's items, so B's old child0, whose entries sort between them,
  // becomes T's child. tChild, the number of B itself, is kept for the new separator.
  t.child = b.child0;
  t.subtreeCount = b.child0Count + 1;

  std::vector<ReferenceItem> bItems(x.begin() + half, x.end());  // X[half+1..63]
  bItems.push_back(t);
  bItems.insert(bItems.end(), b.items.begin(), b.items.end());
  b.items = std::move(bItems);

  const ReferenceItem& separator = x[size_t(half - 1)];
  b.child0 = separator.child;
  b.child0Count = separator.subtreeCount - 1;

  ReferenceItem& newT = ItemAt(a, j);
  newT = separator;
  newT.child = tChild;
  // The old count was T and B's entries. T only changes places with the separator, so what is
  // added is X[half..63] with all that lies below them.
  newT.subtreeCount = static_cast<int32_t>(tCount + SumCounts(x, size_t(half - 1), 63));

  int64_t leaving = SumCounts(x, size_t(half - 1), 63);
  // The same rule as in a split: U is taken off when it leaves, as P's count did not include it,
  // and added when it stays. With half = 48 in a leaf the change is -15, from 62 to 47.
  if (uAt >= half) leaving -= u.subtreeCount;
  countDelta_ = static_cast<int32_t>(countDelta_ - leaving + (uAt < half ? u.subtreeCount : 0));

  p.items.assign(x.begin(), x.begin() + (half - 1));
}

// The full page P (pointer i of A) and its left neighbour B: T = A.Items[i] moves down behind
// B's items, B receives X[1..k-1], X[k] becomes the separator, P keeps X[k+1..63].
void ReferenceIndex::RedistributeLeft(int32_t n, int hi, int32_t parent, int i, int32_t neighbour) {
  ReferencePage& p = At(n);
  ReferencePage& a = At(parent);
  ReferencePage& b = At(neighbour);
  const ReferenceItem u = *pending_;
  const int uAt = hi + 1;
  const std::vector<ReferenceItem> x = WithPending(p, hi);
  const int m = Count(b) + 1;
  // Evens out the pages as on the right side. With 31 items in B, m is 32 and k is 96 / 2 - 32 =
  // 16: B gets T and X[1..15], X[16] goes up, and P keeps X[17..63], so both hold 47.
  const int k = (m + 64) / 2 - m;

  ReferenceItem t = ItemAt(a, i);
  const int32_t tCount = t.subtreeCount;
  // T now sorts just before P's old child0, which therefore becomes its child.
  t.child = p.child0;
  t.subtreeCount = p.child0Count + 1;
  b.items.push_back(t);
  b.items.insert(b.items.end(), x.begin(), x.begin() + (k - 1));  // X[1..k-1]

  const ReferenceItem& separator = x[size_t(k - 1)];
  p.child0 = separator.child;
  p.child0Count = separator.subtreeCount - 1;

  ReferenceItem& newT = ItemAt(a, i);
  newT = separator;
  newT.child = n;
  // The old count stays for now: this is the pointer to P, and InsertBelow adds countDelta_ to it
  // on return.
  newT.subtreeCount = tCount;

  int64_t leavingOld = SumCounts(x, 0, size_t(k - 1));
  if (uAt <= k - 1) leavingOld -= u.subtreeCount;
  // P loses its old child0 with the separator's place (t.subtreeCount) and the old items that
  // moved. If U is the separator it still counts as staying, because its child becomes P's child0.
  // With k = 16 and U at 40 in a leaf: -1 - 15 + 1 = -15.
  countDelta_ = static_cast<int32_t>(countDelta_ - t.subtreeCount - leavingOld +
                                     (uAt <= k - 1 ? 0 : u.subtreeCount));
  // The recursion did not come through B's pointer, so its gain is added here: 1 + 15 in the leaf
  // example, from 31 to 47.
  PointerCount(a, i - 1) += static_cast<int32_t>(t.subtreeCount + SumCounts(x, 0, size_t(k - 1)));

  p.items.assign(x.begin() + k, x.end());  // X[k+1..63]
}

// --- deletion ----------------------------------------------------------------------------------

bool ReferenceIndex::Remove(const std::string& key, int32_t dataRef) {
  key_ = key.substr(0, std::min<size_t>(key.size(), std::min(kMaxKey, keyLength_)));
  dataRef_ = dataRef;
  found_ = true;
  underflow_ = false;

  RemoveBelow(root_);
  if (found_) --keyTotal_;
  // The root may hold fewer than kMinItems; only an empty one is dropped. Its child0 is then the
  // merged page, or 0 when the last entry is gone.
  if (underflow_) {
    const ReferencePage& r = At(root_);
    if (r.items.empty()) {
      const int32_t old = root_;
      root_ = r.child0;
      FreePage(old);
      if (root_ != 0) ++paths_.rootCollapses;
    }
  }
  return found_;
}

void ReferenceIndex::RemoveBelow(int32_t n) {
  if (n == 0) {
    found_ = false;
    underflow_ = false;
    return;
  }
  const Place place = Search(At(n), key_, dataRef_);
  const int r = place.r;
  const int32_t child = PointerChild(At(n), r);
  if (place.found) {
    if (child == 0) {
      ReferencePage& p = At(n);
      // Leaf items can simply be erased, as they have no child to hand over.
      p.items.erase(p.items.begin() + r);  // item r + 1
      underflow_ = Count(p) < kMinItems;
      return;
    }
    ++paths_.predecessorSwaps;
    foundPage_ = n;
    foundItem_ = r + 1;
    // Pointer r is just left of the found item, so its rightmost leaf entry is the predecessor.
    // The entry leaves that subtree, which is why pointer r loses 1 while the found item keeps its
    // own count.
    ReplaceByPredecessor(child);
    DecrementCount(n, r);
    if (underflow_) RepairUnderflow(n, child, r);
    return;
  }
  RemoveBelow(child);
  // The count must be right before the repair, which copies and shifts it. A merge can also remove
  // pointer r, after which there would be nothing to decrement.
  if (found_) DecrementCount(n, r);
  if (underflow_) RepairUnderflow(n, child, r);
}

// Follows the last pointers down to a leaf and moves its last item into the place of the found
// one. Counts and underflows are repaired on the way back up to the child of foundPage_;
// RemoveBelow does the rest.
void ReferenceIndex::ReplaceByPredecessor(int32_t n) {
  const int count = Count(At(n));
  const int32_t right = ItemAt(At(n), count).child;
  if (right != 0) {
    ReplaceByPredecessor(right);
    DecrementCount(n, count);
    if (underflow_) RepairUnderflow(n, right, count);
    return;
  }
  ReferencePage& q = At(n);
  ReferencePage& x = At(foundPage_);
  ReferenceItem last = q.items.back();
  // The child and count belong to the place in the tree, so the predecessor takes over those of
  // the item it replaces.
  last.child = ItemAt(x, foundItem_).child;
  last.subtreeCount = ItemAt(x, foundItem_).subtreeCount;
  ItemAt(x, foundItem_) = last;
  q.items.pop_back();
  underflow_ = Count(q) < kMinItems;
}

void ReferenceIndex::DecrementCount(int32_t n, int j) { PointerCount(At(n), j) -= 1; }

void ReferenceIndex::RepairUnderflow(int32_t parent, int32_t child, int j) {
  if (At(child).child0 != 0) ++paths_.innerRepairs;
  // Only the last pointer has no right sibling, so the left one is used just there.
  if (j < Count(At(parent))) {
    RepairFromRight(parent, child, j);
  } else {
    RepairFromLeft(parent, child, j);
  }
}

// C (pointer j of P, 30 items) and its right sibling S behind separator P.Items[s], s = j + 1.
void ReferenceIndex::RepairFromRight(int32_t parent, int32_t child, int j) {
  ReferencePage& p = At(parent);
  ReferencePage& c = At(child);
  const int s = j + 1;
  const int32_t sibPage = PointerChild(p, s);
  const int32_t sibCount = PointerCount(p, s);
  ReferencePage& sib = At(sibPage);
  // Decides between borrowing and merging. S with 50 items gives k = 10: C gets the separator and
  // 9 items, and both hold 40. S with 31 gives k = 0, and a merge makes one page of 30 + 1 + 31 =
  // 62.
  const int k = (Count(sib) - 30) / 2;

  ReferenceItem down = ItemAt(p, s);
  down.child = sib.child0;
  down.subtreeCount = sib.child0Count + 1;
  // Counts the entries that pass to C: the old separator, S's old child0 and then the items moved.
  int64_t moved = down.subtreeCount;
  c.items.push_back(down);  // C's item 31

  if (k > 0) {
    ++paths_.borrowsRight;
    for (int t = 1; t <= k - 1; ++t) {
      c.items.push_back(ItemAt(sib, t));
      moved += ItemAt(sib, t).subtreeCount;
    }
    ReferenceItem& separator = ItemAt(p, s);
    separator = ItemAt(sib, k);
    separator.child = sibPage;
    separator.subtreeCount = sibCount;
    // Item k goes up without its child, which becomes S's child0. Both are read before the erase
    // shifts the items.
    sib.child0 = ItemAt(sib, k).child;
    sib.child0Count = ItemAt(sib, k).subtreeCount - 1;
    sib.items.erase(sib.items.begin(), sib.items.begin() + k);
    separator.subtreeCount = static_cast<int32_t>(separator.subtreeCount - moved);
    underflow_ = false;
  } else {
    ++paths_.mergesRight;
    for (int t = 1; t <= 31; ++t) {
      c.items.push_back(ItemAt(sib, t));
      moved += ItemAt(sib, t).subtreeCount;
    }
    // Erasing the separator also removes the pointer to S. That leaves the parent one item short
    // of before, so the underflow may pass up a level.
    p.items.erase(p.items.begin() + (s - 1));
    FreePage(sibPage);
    underflow_ = Count(At(parent)) < kMinItems;
  }
  PointerCount(At(parent), j) += static_cast<int32_t>(moved);
}

// C is P's last pointer (j = P.ItemCount); its left sibling S is pointer j - 1, the separator
// P.Items[j].
void ReferenceIndex::RepairFromLeft(int32_t parent, int32_t child, int j) {
  ReferencePage& p = At(parent);
  ReferencePage& c = At(child);
  const int32_t linkPage = PointerChild(p, j);
  const int32_t linkCount = PointerCount(p, j);
  const int32_t sibPage = PointerChild(p, j - 1);
  ReferencePage& sib = At(sibPage);
  const int k = (Count(sib) - 30) / 2;
  int64_t moved = 0;

  if (k > 0) {
    ++paths_.borrowsLeft;
    ReferenceItem down = ItemAt(p, j);
    // Read before C's child0 is replaced below: the old child0 sorts between the old separator and
    // C's first item.
    down.child = c.child0;
    down.subtreeCount = c.child0Count + 1;
    // Item u of S goes up, and the k - 1 items behind it move to C. With 50 items k is 10 and u is
    // 41: S keeps 1..40, C gets 42..50 and the old separator, and both hold 40.
    const int u = Count(sib) + 1 - k;
    std::vector<ReferenceItem> front;  // C's new items 1..k
    for (int t = 1; t <= k - 1; ++t) {
      front.push_back(ItemAt(sib, u + t));
      moved += ItemAt(sib, u + t).subtreeCount;
    }
    front.push_back(down);
    c.items.insert(c.items.begin(), front.begin(), front.end());
    c.child0 = ItemAt(sib, u).child;
    c.child0Count = ItemAt(sib, u).subtreeCount;

    ReferenceItem& separator = ItemAt(p, j);
    separator = ItemAt(sib, u);
    separator.child = linkPage;
    separator.subtreeCount = linkCount;
    // The full count of item u belongs in moved, as C's side gains the entries below it and the
    // old separator in its place. C's child0Count then drops the 1 for the item itself.
    moved += c.child0Count;
    c.child0Count -= 1;
    sib.items.resize(size_t(u - 1));
    separator.subtreeCount = static_cast<int32_t>(separator.subtreeCount + moved);
    PointerCount(p, j - 1) -= static_cast<int32_t>(moved);
    underflow_ = false;
    return;
  }

  ++paths_.mergesLeft;
  ReferenceItem down = ItemAt(p, j);
  down.child = c.child0;
  down.subtreeCount = c.child0Count + 1;
  sib.items.push_back(down);  // S's item 32
  sib.items.insert(sib.items.end(), c.items.begin(), c.items.end());
  // The separator's count is already the separator and all of C, so it passes whole to S's
  // pointer.
  moved = ItemAt(p, j).subtreeCount;
  PointerCount(p, j - 1) += static_cast<int32_t>(moved);
  p.items.pop_back();
  // Here C is freed and S stays, while a merge from the right frees S; the free chain depends on
  // which.
  FreePage(child);
  underflow_ = Count(At(parent)) < kMinItems;
}

// --- views and self-check ----------------------------------------------------------------------

std::vector<int32_t> ReferenceIndex::FreeChain() const {
  std::vector<int32_t> chain;
  // The size limit stops a chain that loops after one slot more than links_ holds.
  for (int32_t slot = firstFree_; slot != -1 && chain.size() <= links_.size();
       slot = links_.at(slot)) {
    chain.push_back(slot);
  }
  return chain;
}

int ReferenceIndex::Depth() const {
  int depth = 0;
  for (int32_t n = root_; n != 0; n = pages_.at(n).child0) ++depth;
  return depth;
}

void ReferenceIndex::Collect(int32_t n, std::vector<std::pair<std::string, int32_t>>& out) const {
  if (n == 0) return;
  const ReferencePage& page = pages_.at(n);
  Collect(page.child0, out);
  for (const ReferenceItem& item : page.items) {
    out.emplace_back(item.key, item.dataRef);
    Collect(item.child, out);
  }
}

std::vector<std::pair<std::string, int32_t>> ReferenceIndex::Entries() const {
  std::vector<std::pair<std::string, int32_t>> out;
  Collect(root_, out);
  return out;
}

// Checks page n and all below it, adding to entries and seen, and returns the first fault or an
// empty string. low and high are the neighbouring entries above, both exclusive; null means no
// bound.
std::string ReferenceIndex::CheckPage(int32_t n, int level, int leafLevel, const std::string* low,
                                      int32_t lowRef, const std::string* high, int32_t highRef,
                                      int64_t& entries, std::vector<int32_t>& seen) const {
  std::ostringstream why;
  auto it = pages_.find(n);
  if (it == pages_.end()) {
    why << "page " << n << " is not held";
    return why.str();
  }
  seen.push_back(n);
  const ReferencePage& page = it->second;
  const int count = Count(page);
  // The root may go down to one item.
  const int least = level == 1 ? 1 : kMinItems;
  if (count < least || count > kMaxItems) {
    why << "page " << n << " holds " << count << " items";
    return why.str();
  }
  const bool leaf = page.child0 == 0;
  // Besides the balance this bounds the recursion, since a page with children at the leaf level is
  // a fault.
  if (leaf != (level == leafLevel)) {
    why << "page " << n << " at level " << level << " breaks the leaf level " << leafLevel;
    return why.str();
  }
  const std::string* before = low;
  int32_t beforeRef = lowRef;
  // Captures before by reference, so each call takes the item last passed as the lower bound.
  // expected leaves out the item itself, hence the subtreeCount - 1 below.
  auto pointer = [&](int32_t child, int64_t expected, const std::string* after,
                     int32_t afterRef) -> std::string {
    if (leaf) return child == 0 && expected == 0 ? "" : "leaf page with a child or count";
    int64_t below = 0;
    std::string fault =
        CheckPage(child, level + 1, leafLevel, before, beforeRef, after, afterRef, below, seen);
    if (fault.empty() && below != expected) {
      std::ostringstream c;
      c << "page " << n << ": pointer to " << child << " counts " << expected << ", holds "
        << below;
      fault = c.str();
    }
    entries += below;
    return fault;
  };
  const ReferenceItem* first = count > 0 ? &page.items[0] : nullptr;
  std::string fault = pointer(page.child0, page.child0Count, first ? &first->key : high,
                              first ? first->dataRef : highRef);
  if (!fault.empty()) return fault;
  for (int i = 0; i < count; ++i) {
    const ReferenceItem& item = page.items[size_t(i)];
    if (static_cast<int>(item.key.size()) > keyLength_) return "key longer than the index keeps";
    // Equality is a fault too: with duplicates allowed, equal keys must still differ in their
    // references.
    if (before && CompareKeys(*before, item.key, beforeRef, item.dataRef, allowDuplicates_) >= 0) {
      why << "page " << n << " item " << i + 1 << " out of order";
      return why.str();
    }
    if (high && CompareKeys(item.key, *high, item.dataRef, highRef, allowDuplicates_) >= 0) {
      why << "page " << n << " item " << i + 1 << " above its bound";
      return why.str();
    }
    entries += 1;
    before = &item.key;
    beforeRef = item.dataRef;
    const ReferenceItem* next = i + 1 < count ? &page.items[size_t(i + 1)] : nullptr;
    fault = pointer(item.child, int64_t(item.subtreeCount) - 1, next ? &next->key : high,
                    next ? next->dataRef : highRef);
    if (!fault.empty()) return fault;
    before = &item.key;
    beforeRef = item.dataRef;
  }
  return "";
}

std::string ReferenceIndex::Check() const {
  std::vector<int32_t> seen;
  int64_t entries = 0;
  if (root_ != 0) {
    // Depth follows only child0, so the leftmost leaf sets the level that the other leaves must
    // share.
    const std::string fault = CheckPage(root_, 1, Depth(), nullptr, 0, nullptr, 0, entries, seen);
    if (!fault.empty()) return fault;
  }
  std::ostringstream why;
  if (entries != keyTotal_) {
    why << "KeyTotal " << keyTotal_ << ", entries " << entries;
    return why.str();
  }
  if (seen.size() != pages_.size()) return "pages held that the tree does not reach";
  const std::vector<int32_t> chain = FreeChain();
  if (static_cast<int32_t>(chain.size()) != freeCount_) {
    why << "FreeCount " << freeCount_ << ", chain of " << chain.size();
    return why.str();
  }
  // Tree pages and free slots together must be 1..SlotCount. Pages 1, 2, 5 with free slots 4, 3
  // pass for SlotCount 5; a slot that is lost or listed twice makes the sorted lists differ.
  seen.insert(seen.end(), chain.begin(), chain.end());
  std::sort(seen.begin(), seen.end());
  std::vector<int32_t> all(static_cast<size_t>(slotCount_));
  for (int32_t s = 0; s < slotCount_; ++s) all[size_t(s)] = s + 1;
  if (seen != all) return "slots 1..SlotCount are not each in the tree or free exactly once";
  return "";
}

}  // namespace kestro_test
