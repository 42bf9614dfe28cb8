// Insertion of one entry into a key index.
//
// The insertion runs in four passes so that every I/O that can fail comes before the first
// change of a page:
//   1. descend from the root, recording per level the page and the number of its items that sort
//      before the entry (an equal entry ends the insertion here);
//   2. plan bottom-up what each full page on the path needs: room, a move into the one neighbour
//      the parent offers (the right one, or the left one for the parent's last child), or a
//      31/1/31 split; a split of the root also needs a new root, and a tree of five levels refuses
//      that sixth level with ErrIndexTooDeep;
//   3. take the slots the new pages will need, in the order the pages are made (reading a free
//      link, or appending a row), and write back the dirty pages of the buffers the new pages
//      will take; a failure gives the slots back in memory (a slot from the free chain keeps its
//      link on disk, a grown slot leaves its row for the next growth);
//   4. apply the plan bottom-up, fetching each page again, correcting the count of the pointer
//      descended through and marking every page on the way dirty.
// When the pages of passes 1 and 2 and the new pages together fit in the ring, pass 4 finds every
// page there and takes only clean buffers, so it makes no I/O at all. A deeper tree with a full
// page on every level can need more buffers than the ring holds; pass 4 may then read or write
// back pages, and a failure there is reported with its code.
#include "btree/insert.h"

#include <cstring>

#include "btree/counts.h"
#include "btree/insert_moves.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro::internal {

namespace {

enum class Relief { Room, ShiftRight, ShiftLeft, Split };

struct Level {
  int32_t PageRef;
  int Hi;         // items of the page that sort before the entry: it belongs after Items[Hi]
  int ItemCount;  // as found by the descent
  Relief Plan = Relief::Room;
  int32_t Neighbour = 0;  // page number of the neighbour of a shift
};

class Insertion {
 public:
  Insertion(FileBlock* fb, int16_t keyNumber, int32_t dataRef, const Key& key)
      : fb_(fb), keyNumber_(keyNumber), s_(fb->Sections[keyNumber]), dataRef_(dataRef), key_(key) {}

  void Run() {
    if (!Descend()) return;
    if (duplicate_) {
      FinishDuplicate();
      return;
    }
    if (!PlanRelief() || !TakeSlots() || !PrepareBuffers() || !Apply()) return;
    Finish();
  }

 private:
  // Pass 1.
  bool Descend() {
    int32_t page = s_.Root;
    while (page != 0) {
      if (depth_ == kMaxDepth) {
        SetError(ErrIndexTooDeep);  // a damaged file: deeper than any insertion builds
        return false;
      }
      PageBuffer* buffer = GetPage(fb_, page, keyNumber_);
      if (buffer == nullptr) return false;
      const Page p = buffer->Page();
      const PageSearch search = SearchPage(p, key_, dataRef_, s_.AllowDuplicates != 0);
      levels_[++depth_] = {page, search.R, p.ItemCount()};
      if (search.Found) {
        duplicate_ = true;
        return true;
      }
      page = p.PointerChild(search.R);
    }
    return true;
  }

  // The pages above the one holding the entry are fetched again and marked, as on every return
  // through a level; nothing in them changes.
  void FinishDuplicate() {
    for (int l = depth_ - 1; l >= 1; --l) {
      PageBuffer* buffer = GetPage(fb_, levels_[l].PageRef, keyNumber_);
      if (buffer == nullptr) return;
      MarkDirty(buffer);
    }
    s_.HeaderDirty = true;
    SetAbsent();  // the caller names the duplicate
  }

  // Pass 2: from the leaf up, while the page is full.
  bool PlanRelief() {
    slotsNeeded_ = depth_ == 0 ? 1 : 0;  // the empty index gets its first root
    for (int l = depth_; l >= 1; --l) {
      Level& level = levels_[l];
      if (level.ItemCount < kMaxItems) {
        level.Plan = Relief::Room;
        return true;
      }
      if (l == 1) {
        if (depth_ == kMaxDepth) {
          SetError(ErrIndexTooDeep);  // the cursor records five levels
          return false;
        }
        level.Plan = Relief::Split;
        slotsNeeded_ += 2;  // the right half and the new root
        return true;
      }
      PageBuffer* parent = GetPage(fb_, levels_[l - 1].PageRef, keyNumber_);
      if (parent == nullptr) return false;
      const Page a = parent->Page();
      const int i = levels_[l - 1].Hi;
      Relief shift = Relief::Split;
      if (i < a.ItemCount()) {
        shift = Relief::ShiftRight;
        level.Neighbour = a.Item(i + 1).Child();
      } else if (i >= 1) {
        shift = Relief::ShiftLeft;
        level.Neighbour = a.PointerChild(i - 1);
      }
      if (shift != Relief::Split) {
        PageBuffer* neighbour = GetPage(fb_, level.Neighbour, keyNumber_);
        if (neighbour == nullptr) return false;
        if (neighbour->Page().ItemCount() < kMaxItems) {
          level.Plan = shift;
          return true;
        }
      }
      level.Plan = Relief::Split;
      slotsNeeded_ += 1;
    }
    return true;
  }

  // Pass 3: the slots, in the order Split and Finish bind them.
  bool TakeSlots() {
    saved_ = {s_.FirstFree, s_.FreeCount, s_.SlotCount};
    for (int taken = 0; taken < slotsNeeded_; ++taken) {
      AllocateSlot(fb_, slots_[taken], keyNumber_);
      if (!LastOk()) return GiveSlotsBack();
    }
    return true;
  }

  // Nothing is written into a slot when it is taken, so restoring the chain head, its count and
  // the slot count gives every slot back as it was.
  bool GiveSlotsBack() {
    s_.FirstFree = saved_.FirstFree;
    s_.FreeCount = saved_.FreeCount;
    s_.SlotCount = saved_.SlotCount;
    return false;
  }

  // Pass 3, continued. The pages of passes 1 and 2 are the most recently used ones now, so the
  // buffers the new pages will take are the least recently used ones: their dirty pages are
  // written back here.
  bool PrepareBuffers() {
    if (slotsNeeded_ == 0) return true;
    CleanLeastRecent(fb_, keyNumber_, slotsNeeded_);
    return LastOk() || GiveSlotsBack();
  }

  // Pass 4: the return through every level, leaf first.
  bool Apply() {
    PageItem& u = pending_;
    ItemView(u.Bytes).SetDataRef(dataRef_);
    ItemView(u.Bytes).SetChild(0);
    ItemView(u.Bytes).SetSubtreeCount(1);
    uint8_t* key = ItemView(u.Bytes).Key();  // length byte, then the bytes
    key[0] = key_.Length;
    std::memcpy(key + 1, key_.Bytes, key_.Length);
    hasPending_ = true;
    for (int l = depth_; l >= 1; --l) {
      PageBuffer* buffer = GetPage(fb_, levels_[l].PageRef, keyNumber_);
      if (buffer == nullptr) return false;
      Page p = buffer->Page();
      const int hi = levels_[l].Hi;
      p.SetPointerCount(hi, WrapAdd(p.PointerCount(hi), countDelta_));
      MarkDirty(buffer);
      if (rebalanced_) {
        countDelta_ = 1;  // the level below was relieved: this subtree grew by one entry
        rebalanced_ = false;
      }
      if (hasPending_ && !PutItem(l, buffer)) return false;
    }
    return true;
  }

  bool PutItem(int l, PageBuffer* buffer) {
    const Level& level = levels_[l];
    const int p = level.Hi + 1;
    switch (level.Plan) {
      case Relief::Room:
        countDelta_ = WrapAdd(countDelta_, PutIntoRoom(buffer->Page(), pending_, p));
        hasPending_ = false;
        return true;
      case Relief::ShiftRight:
      case Relief::ShiftLeft:
        return Shift(l, buffer);
      case Relief::Split:
        return Split(l, buffer);
    }
    return false;
  }

  bool Shift(int l, PageBuffer* buffer) {
    const Level& level = levels_[l];
    PageBuffer* parent = GetPage(fb_, levels_[l - 1].PageRef, keyNumber_);
    if (parent == nullptr) return false;
    PageBuffer* neighbour = GetPage(fb_, level.Neighbour, keyNumber_);
    if (neighbour == nullptr) return false;
    const int i = levels_[l - 1].Hi;
    const int p = level.Hi + 1;
    if (level.Plan == Relief::ShiftRight) {
      countDelta_ = WrapAdd(countDelta_, ShiftRight(buffer->Page(), pending_, p, parent->Page(),
                                                    i + 1, neighbour->Page()));
    } else {
      countDelta_ = WrapAdd(countDelta_, ShiftLeft(buffer->Page(), pending_, p, parent->Page(), i,
                                                   neighbour->Page(), level.PageRef));
    }
    MarkDirty(neighbour);
    MarkDirty(parent);
    hasPending_ = false;
    rebalanced_ = true;
    return true;
  }

  bool Split(int l, PageBuffer* buffer) {
    if (l > 1) {
      // The parent and the full neighbour are fetched again, as the neighbour was chosen.
      if (GetPage(fb_, levels_[l - 1].PageRef, keyNumber_) == nullptr) return false;
      if (levels_[l].Neighbour != 0 && GetPage(fb_, levels_[l].Neighbour, keyNumber_) == nullptr) {
        return false;
      }
    }
    const int32_t q = slots_[nextSlot_++];
    PageBuffer* right = BindNewPage(fb_, q, keyNumber_);
    if (right == nullptr) return false;
    const PageItem item = pending_;
    countDelta_ = WrapAdd(countDelta_, SplitPage(buffer->Page(), item, levels_[l].Hi + 1,
                                                 right->Page(), q, pending_));
    MarkDirty(right);
    return true;  // the middle item is pending for the level above
  }

  // Root growth when an item is still pending, then the entry count.
  void Finish() {
    if (hasPending_) {
      const int32_t r = slots_[nextSlot_++];
      PageBuffer* root = BindNewPage(fb_, r, keyNumber_);
      if (root == nullptr) {
        s_.HeaderDirty = true;
        return;
      }
      const int32_t oldRoot = s_.Root;
      const int32_t oldTotal = WrapAdd(s_.KeyTotal, countDelta_);
      Page page = root->Page();
      page.SetItemCount(1);
      page.SetChild0(oldRoot);
      page.SetChild0Count(oldTotal);
      page.CopyItemFrom(1, pending_.Bytes);
      s_.Root = r;
      s_.KeyTotal = WrapAdd(oldTotal, page.Item(1).SubtreeCount());
      s_.HeaderDirty = true;
      MarkDirty(root);
      return;
    }
    s_.KeyTotal = WrapAdd(s_.KeyTotal, countDelta_);
    s_.HeaderDirty = true;
  }

  FileBlock* fb_;
  int16_t keyNumber_;
  SectionInfo& s_;
  int32_t dataRef_;
  const Key& key_;
  Level levels_[kMaxDepth + 1] = {};
  int depth_ = 0;
  bool duplicate_ = false;
  int slotsNeeded_ = 0;
  int32_t slots_[kMaxDepth + 2] = {};  // taken in pass 3: a split per level and a new root
  int nextSlot_ = 0;
  struct {
    int32_t FirstFree, FreeCount, SlotCount;
  } saved_ = {};
  PageItem pending_;
  bool hasPending_ = false;
  int32_t countDelta_ = 0;
  bool rebalanced_ = false;
};

}  // namespace

void InsertKey(FileBlock* fb, int16_t keyNumber, int32_t dataRef, Key& key) {
  SectionInfo& s = fb->Sections[keyNumber];
  s.CursorValid = false;  // after every attempt, whatever its outcome
  TruncateKey(key, s.KeyLength);
  ResetStatus();
  Insertion(fb, keyNumber, dataRef, key).Run();
}

}  // namespace kestro::internal
