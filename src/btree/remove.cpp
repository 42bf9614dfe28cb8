// Deletion of one entry from a key index. It runs in three stages:
//   1. a plan: the descent to the entry (and on to its predecessor when the entry lies in an
//      inner page), and the sibling that each repair will read, found from the item counts alone
//      (a page of 31 that loses one underflows; its sibling is the right one unless it hangs from
//      its parent's last pointer; a sibling of 31 means a merge, so the parent loses one, and
//      one page of the two leaves the tree, as does a root left without items); then the
//      free-chain links of the pages that will leave the tree are written into their slots;
//   2. the removal proper (RemoveBelow, ReplaceByPredecessor), finishing each level from the
//      leaf up with DecrementCount and RepairUnderflow (remove_repair.cpp);
//   3. the release of the pages that left the tree, in the order they left it, in memory only.
// Every page the removal touches is read in stage 1: the path and one sibling per level below
// the root, at most nine pages for the five levels a tree can have. When the ring holds them all
// at once (the ring of ten always does), stages 2 and 3 find each of them there and make no I/O,
// so any failure (a read, the write-back of another page's buffer, a link) stops the deletion
// before any page changed. A link written into a page that then stays in the tree is undone by
// marking that page dirty: its image is written over the link again. With a ring too small for
// the plan, the links are written in stage 3 instead, when the tree is whole again, so that a
// failed link write costs one unused slot and never a broken tree.
#include "btree/remove.h"

#include "btree/remove_repair.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro::internal {
namespace {

// One level of the path, root first.
struct PlannedLevel {
  int32_t Page = 0;
  int ItemCount = 0;    // before the deletion
  int Pointer = 0;      // the pointer the descent went on through (inner pages)
  int32_t Sibling = 0;  // the page the repair of the child below this level reads
};

struct RemovalPlan {
  PlannedLevel Levels[kMaxDepth + 1];  // [1..Depth]
  int Depth = 0;
  int FoundLevel = 0;  // 0: the entry is not in the index
  int FoundItem = 0;
  int32_t Released[kMaxDepth + 1] = {};  // the pages that will leave the tree, in that order
  int ReleasedCount = 0;
  bool LinksWritten = false;  // their free-chain links are on disk already
};

// A page whose counts or links make the deletion impossible to carry out within the page.
bool Damaged() {
  SetError(ErrDosIo);
  return false;
}

bool Planned(const RemovalPlan& plan, int32_t page) {
  for (int l = 1; l <= plan.Depth; ++l) {
    if (plan.Levels[l].Page == page || plan.Levels[l].Sibling == page) return true;
  }
  return false;
}

// Descends as the removal will: by halving until the entry is met, then down the rightmost
// pointers to its predecessor. False with the status set when a page cannot be read or the
// path cannot be the path of a sound tree.
bool PlanDescent(FileBlock* fb, int16_t keyNumber, const Key& key, int32_t dataRef,
                 RemovalPlan& plan) {
  const SectionInfo& s = fb->Sections[keyNumber];
  int32_t page = s.Root;
  while (page != 0) {
    // A path longer than any insertion builds, or one that meets a page again, never ends in a
    // leaf; the other descents report it the same way.
    if (plan.Depth == kMaxDepth || Planned(plan, page)) {
      SetError(ErrIndexTooDeep);
      return false;
    }
    PageBuffer* buffer = GetPage(fb, page, keyNumber);
    if (!LastOk()) return false;
    const Page p = buffer->Page();
    PlannedLevel& level = plan.Levels[++plan.Depth];
    level.Page = page;
    level.ItemCount = p.ItemCount();
    if (plan.FoundLevel == 0) {
      const PageSearch search = SearchPage(p, key, dataRef, s.AllowDuplicates != 0);
      level.Pointer = search.R;
      if (search.Found) {
        plan.FoundLevel = plan.Depth;
        plan.FoundItem = search.M;
        level.Pointer = search.M - 1;  // the subtree to the left of the entry
      }
    } else {
      level.Pointer = level.ItemCount;  // the predecessor lies at the right end
    }
    page = p.PointerChild(level.Pointer);
  }
  return true;
}

// Reads, from the leaf up, the sibling of every page that will underflow, and checks that each
// repair finds what it needs: the underflowing page held 31 items, its parent has at least one
// item, and the sibling is a page of the same level with 31 to 62 items.
bool PlanRepairs(FileBlock* fb, int16_t keyNumber, RemovalPlan& plan) {
  if (plan.Levels[plan.Depth].ItemCount < 1) return Damaged();
  bool underflow = plan.Levels[plan.Depth].ItemCount - 1 < kMinItems;
  for (int l = plan.Depth; l >= 2 && underflow; --l) {
    const PlannedLevel& child = plan.Levels[l];
    PlannedLevel& parent = plan.Levels[l - 1];
    if (child.ItemCount != kMinItems || parent.ItemCount < 1) return Damaged();
    PageBuffer* parentBuffer = GetPage(fb, parent.Page, keyNumber);
    if (!LastOk()) return false;
    const int j = parent.Pointer;
    const int siblingPointer = j < parent.ItemCount ? j + 1 : j - 1;
    const int32_t sibling = parentBuffer->Page().PointerChild(siblingPointer);
    if (sibling == 0 || Planned(plan, sibling)) return Damaged();
    PageBuffer* siblingBuffer = GetPage(fb, sibling, keyNumber);
    if (!LastOk()) return false;
    const Page s = siblingBuffer->Page();
    const bool siblingIsLeaf = s.Child0() == 0;
    if (s.ItemCount() < kMinItems || siblingIsLeaf != (l == plan.Depth)) return Damaged();
    parent.Sibling = sibling;
    const bool merges = s.ItemCount() == kMinItems;
    // A merge keeps the left page of the two: the sibling when it lies to the right.
    if (merges) plan.Released[plan.ReleasedCount++] = j < parent.ItemCount ? sibling : child.Page;
    underflow = merges && parent.ItemCount - 1 < kMinItems;
    if (merges && l == 2 && parent.ItemCount == 1)
      plan.Released[plan.ReleasedCount++] = parent.Page;
  }
  // A root that is a leaf and loses its only item.
  if (plan.Depth == 1 && plan.Levels[1].ItemCount == 1)
    plan.Released[plan.ReleasedCount++] = plan.Levels[1].Page;
  return true;
}

// The pages the removal reads again: the path and the siblings.
int PagesAtHand(const RemovalPlan& plan) {
  int pages = plan.Depth;
  for (int l = 1; l <= plan.Depth; ++l)
    if (plan.Levels[l].Sibling != 0) ++pages;
  return pages;
}

// Writes the free-chain links of the pages that will leave the tree, each to the one released
// before it (the first to the current head), before anything changes. On a failure every page
// whose slot may now hold link bytes is marked dirty, so that its image is written over them.
bool WriteLinksAhead(FileBlock* fb, int16_t keyNumber, RemovalPlan& plan) {
  if (plan.ReleasedCount == 0 || PagesAtHand(plan) > PoolCapacity()) return true;
  int32_t next = fb->Sections[keyNumber].FirstFree;
  for (int i = 0; i < plan.ReleasedCount; ++i) {
    ResetStatus();
    WriteFreeLink(fb, plan.Released[i], next, keyNumber);
    if (!LastOk()) {
      const KeepStatus failure;
      for (int t = 0; t <= i; ++t) {
        if (PageBuffer* buffer = GetPage(fb, plan.Released[t], keyNumber)) MarkDirty(buffer);
      }
      return false;
    }
    next = plan.Released[i];
  }
  plan.LinksWritten = true;
  return true;
}

// The count of pointer j of the page goes down by one for the entry that left its subtree.
bool DecrementCount(RemovalState& state, int32_t page, int j) {
  PageBuffer* buffer = GetPage(state.Fb, page, state.KeyNumber);
  if (!LastOk()) return false;
  buffer->Page().SetPointerCount(j, WrapCount(int64_t{buffer->Page().PointerCount(j)} - 1));
  MarkDirty(buffer);
  return true;
}

// On the way back up through level l: one entry less under the pointer the descent took, and
// the repair of the child below when it underflowed.
bool LeaveLevel(RemovalState& state, const RemovalPlan& plan, int l) {
  const PlannedLevel& level = plan.Levels[l];
  if (!DecrementCount(state, level.Page, level.Pointer)) return false;
  if (!state.Underflow) return true;
  return RepairUnderflow(state, level.Page, plan.Levels[l + 1].Page, level.Pointer);
}

// The greatest entry of the subtree at level l, the last item of the leaf at the bottom of the
// path, takes the place of the entry found in an inner page. Item M there keeps its Child and
// SubtreeCount and takes the predecessor's key and data reference.
bool ReplaceByPredecessor(RemovalState& state, const RemovalPlan& plan, int l) {
  if (l < plan.Depth) {
    return ReplaceByPredecessor(state, plan, l + 1) && LeaveLevel(state, plan, l);
  }
  PageBuffer* q = GetPage(state.Fb, plan.Levels[l].Page, state.KeyNumber);
  if (!LastOk()) return false;
  // The found page is fetched again: the buffer that held it during the search may be another's.
  PageBuffer* x = GetPage(state.Fb, plan.Levels[plan.FoundLevel].Page, state.KeyNumber);
  if (!LastOk()) return false;
  Page leaf = q->Page();
  const int last = leaf.ItemCount();
  ItemView predecessor = leaf.Item(last);
  const ItemView found = x->Page().Item(plan.FoundItem);
  predecessor.SetChild(found.Child());
  predecessor.SetSubtreeCount(found.SubtreeCount());
  x->Page().CopyItemFrom(plan.FoundItem, leaf.ItemBytes(last));
  leaf.SetItemCount(static_cast<int16_t>(last - 1));
  state.Underflow = last - 1 < kMinItems;
  MarkDirty(x);
  MarkDirty(q);
  return true;
}

// Stage 2: removes the entry from the subtree at level l of the path. In a leaf the entry's item
// leaves and the gap closes; in an inner page its predecessor replaces it.
bool RemoveBelow(RemovalState& state, const RemovalPlan& plan, int l) {
  if (l < plan.FoundLevel) return RemoveBelow(state, plan, l + 1) && LeaveLevel(state, plan, l);
  if (l < plan.Depth) {
    return ReplaceByPredecessor(state, plan, l + 1) && LeaveLevel(state, plan, l);
  }
  PageBuffer* buffer = GetPage(state.Fb, plan.Levels[l].Page, state.KeyNumber);
  if (!LastOk()) return false;
  Page p = buffer->Page();
  const int n = p.ItemCount();
  const int m = plan.FoundItem;
  p.MoveItems(m, m + 1, n - m);
  p.SetItemCount(static_cast<int16_t>(n - 1));
  state.Underflow = n - 1 < kMinItems;
  MarkDirty(buffer);
  return true;
}

// A root left without items gives way to its only child (or, as a leaf, to the empty index).
bool CollapseRoot(RemovalState& state) {
  SectionInfo& s = state.Fb->Sections[state.KeyNumber];
  PageBuffer* root = GetPage(state.Fb, s.Root, state.KeyNumber);
  if (!LastOk()) return false;
  if (root->Page().ItemCount() == 0) {
    state.Released[state.ReleasedCount++] = s.Root;
    s.Root = root->Page().Child0();
  }
  return true;
}

bool SameReleases(const RemovalState& state, const RemovalPlan& plan) {
  if (state.ReleasedCount != plan.ReleasedCount) return false;
  for (int i = 0; i < plan.ReleasedCount; ++i)
    if (state.Released[i] != plan.Released[i]) return false;
  return true;
}

// Stage 3: every page that left the tree goes onto the key's free chain, in the order it left.
// A failed release is reported (or an earlier failure, when one is given), and the others are
// still released.
void ReleasePages(RemovalState& state, const RemovalPlan& plan, int16_t failure) {
  const bool linked = plan.LinksWritten && SameReleases(state, plan);
  if (plan.LinksWritten && !linked) {
    // Only a damaged tree makes the removal differ from its plan: the links written ahead are
    // written over by the images of the pages that stayed.
    for (int i = 0; i < plan.ReleasedCount; ++i)
      if (PageBuffer* buffer = GetPage(state.Fb, plan.Released[i], state.KeyNumber))
        MarkDirty(buffer);
  }
  for (int i = 0; i < state.ReleasedCount; ++i) {
    PageBuffer* buffer = GetPage(state.Fb, state.Released[i], state.KeyNumber);
    if (LastOk()) {
      if (linked) {
        ReleaseFreedPage(buffer);
      } else {
        FreePage(buffer);
      }
    }
    if (!LastOk() && failure == 0) failure = IsAbsent() ? int16_t{ErrDosIo} : LastError();
  }
  if (failure != 0) {
    SetError(failure);
  } else {
    ResetStatus();
  }
}

}  // namespace

void RemoveKey(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key) {
  SectionInfo& s = fb->Sections[keyNumber];
  s.CursorValid = false;
  TruncateKey(key, s.KeyLength);

  RemovalPlan plan;
  if (!PlanDescent(fb, keyNumber, key, dataRef, plan)) return;
  if (plan.FoundLevel == 0) {
    SetAbsent();  // the caller names the outcome
    return;
  }
  if (!PlanRepairs(fb, keyNumber, plan) || !WriteLinksAhead(fb, keyNumber, plan)) return;

  RemovalState state{fb, keyNumber};
  if (!RemoveBelow(state, plan, 1)) return;
  s.KeyTotal = WrapCount(int64_t{s.KeyTotal} - 1);
  s.HeaderDirty = true;
  const int16_t failure = state.Underflow && !CollapseRoot(state) ? LastError() : 0;
  ReleasePages(state, plan, failure);
}

}  // namespace kestro::internal
