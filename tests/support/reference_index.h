// An in-memory reference of one key index, written apart from the library's B-tree: pages are
// plain values in a map by page number, the key section's header fields are plain members, and
// the free chain's links (the first 4 bytes of a freed slot) are kept in a map of their own.
// There is no buffer ring and no I/O, since neither changes what ends up in the index file. The
// cross-check test replays one sequence of additions and deletions on the library and on this
// reference and compares the closed index file with it slot by slot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro_test {

struct ReferenceItem {
  int32_t dataRef = 0;
  int32_t child = 0;
  int32_t subtreeCount = 0;
  std::string key;
};

// ItemCount is items.size(); items[0] is the page's item 1.
struct ReferencePage {
  int32_t child0 = 0;
  int32_t child0Count = 0;
  std::vector<ReferenceItem> items;
};

// How often each way of reshaping the tree ran, so that a test can show that a sequence
// reached every one of them.
struct ReferencePaths {
  int splits = 0;
  int rootGrowths = 0;
  int movesRight = 0;  // a full page relieved by its right neighbour
  int movesLeft = 0;   // ... by its left neighbour
  int predecessorSwaps = 0;
  int borrowsRight = 0;  // an underflowing page refilled from its right sibling
  int mergesRight = 0;   // ... merged with it
  int borrowsLeft = 0;
  int mergesLeft = 0;
  int rootCollapses = 0;
  int resets = 0;
  int innerSplits = 0;  // of the above, on pages that are neither leaves nor the root
  int innerMoves = 0;
  int innerRepairs = 0;
};

class ReferenceIndex {
 public:
  static constexpr int kMaxItems = 62;
  static constexpr int kMinItems = 31;

  ReferenceIndex(int keyLength, bool allowDuplicates);

  // false: the entry is present already (the library reports 10230).
  bool Add(const std::string& key, int32_t dataRef);
  // false: no such entry (the library reports 10220).
  bool Remove(const std::string& key, int32_t dataRef);
  // Empties the index at once: the section starts afresh and the old slots are abandoned.
  void DeleteAll();
  // Takes over a tree that was written otherwise (a sorted build), as its closed file holds it:
  // the pages reachable from root, the entry count and the slot count; no slot is free.
  void Adopt(int32_t root, int32_t keyTotal, int32_t slotCount,
             std::map<int32_t, ReferencePage> pages);

  int32_t Root() const { return root_; }
  int32_t KeyTotal() const { return keyTotal_; }
  int32_t FirstFree() const { return firstFree_; }
  int32_t FreeCount() const { return freeCount_; }
  int32_t SlotCount() const { return slotCount_; }
  bool AllowDuplicates() const { return allowDuplicates_; }
  int KeyLength() const { return keyLength_; }

  // A page reachable from the root; nullptr for a number the tree does not use.
  const ReferencePage* Page(int32_t n) const;
  // The free slots from the head of the chain on.
  std::vector<int32_t> FreeChain() const;
  // Levels from the root to a leaf; 0 for an empty index.
  int Depth() const;
  // The entries in tree order (key as stored, data reference).
  std::vector<std::pair<std::string, int32_t>> Entries() const;
  const ReferencePaths& Paths() const { return paths_; }

  // The reference's own soundness: occupancy, leaves on one level, exact counts, strict order,
  // KeyTotal, and every slot 1..SlotCount either in the tree or on the free chain exactly once.
  // Empty when sound, else what is wrong.
  std::string Check() const;

  // The order of entries: unsigned bytes, then length, then (useRefs) the data references'
  // difference taken with 32-bit wrap-around.
  static int CompareKeys(const std::string& a, const std::string& b, int32_t refA, int32_t refB,
                         bool useRefs);

 private:
  // Where the halving search ends in a page: found at item r + 1, or r items sort before.
  struct Place {
    bool found;
    int r;
  };
  Place Search(const ReferencePage& page, const std::string& key, int32_t dataRef) const;

  ReferencePage& At(int32_t n);
  static int32_t& PointerChild(ReferencePage& page, int j);
  static int32_t& PointerCount(ReferencePage& page, int j);

  int32_t AllocateSlot();
  void FreeSlot(int32_t slot);

  // Insertion.
  void InsertBelow(int32_t n, int position, int32_t parent);
  void PutItem(int32_t n, int hi, int position, int32_t parent);
  bool TryRedistribute(int32_t n, int hi, int position, int32_t parent);
  void RedistributeRight(int32_t n, int hi, int32_t parent, int j, int32_t neighbour);
  void RedistributeLeft(int32_t n, int hi, int32_t parent, int i, int32_t neighbour);
  std::vector<ReferenceItem> WithPending(const ReferencePage& page, int hi) const;

  // Deletion.
  void RemoveBelow(int32_t n);
  void ReplaceByPredecessor(int32_t n);
  void DecrementCount(int32_t n, int j);
  void RepairUnderflow(int32_t parent, int32_t child, int j);
  void RepairFromRight(int32_t parent, int32_t child, int j);
  void RepairFromLeft(int32_t parent, int32_t child, int j);
  void FreePage(int32_t n);

  std::string CheckPage(int32_t n, int level, int leafLevel, const std::string* low, int32_t lowRef,
                        const std::string* high, int32_t highRef, int64_t& entries,
                        std::vector<int32_t>& seen) const;
  void Collect(int32_t n, std::vector<std::pair<std::string, int32_t>>& out) const;

  int keyLength_;
  bool allowDuplicates_;

  int32_t root_ = 0;
  int32_t keyTotal_ = 0;
  int32_t firstFree_ = -1;
  int32_t freeCount_ = 0;
  int32_t slotCount_ = 0;

  std::map<int32_t, ReferencePage> pages_;  // the pages of the tree
  std::map<int32_t, int32_t> links_;        // free slot -> next free slot (-1 at the end)

  // The entry being added or removed, and the state shared by the levels of one operation.
  std::string key_;
  int32_t dataRef_ = 0;
  std::optional<ReferenceItem> pending_;
  int32_t countDelta_ = 0;
  bool rebalanced_ = false;
  bool result_ = true;
  bool found_ = true;
  bool underflow_ = false;
  int32_t foundPage_ = 0;  // where the entry that an inner page held was found
  int foundItem_ = 0;      // ... and at which item (from 1)

  ReferencePaths paths_;
};

}  // namespace kestro_test
