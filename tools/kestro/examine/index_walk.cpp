// The index walk.
#include "examine/index_walk.h"

#include <algorithm>
#include <memory>

#include "base/figures.h"

namespace kestro_cli {

namespace {

// Visits an index tree depth first, the first pointer before the items and each item before its
// own child, so entries are collected in index order. Run starts Walk at the root, and Walk marks
// each page in reached_ as it goes. Any branch it has to abandon sets readFailed_, which also
// makes complete() false. Only after an unbroken walk does CheckEveryPageAccounted compare
// reached_ with the free pages.
constexpr int kMaxDepth = 5;  // the cursor records five levels

std::string NumberList(const std::vector<int32_t>& numbers) {
  std::string out;
  const size_t shown = std::min<size_t>(numbers.size(), 10);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  if (numbers.size() > shown) out += ", ...";
  return out;
}

}  // namespace

// inFile_ is the smaller of the header's count and the rows in the file: 12 slots with 10 rows
// give 10, and a negative count gives 0. reached_ is sized from inFile_, so it must stay declared
// after it; the extra element lets page numbers starting at 1 index it directly.
IndexWalk::IndexWalk(const kestro::FileBlock& fb, int key, const KestroSectionInfo& info,
                     int32_t pagesInFile, const FreeChain& freePages, bool collect)
    : fb_(fb),
      key_(key),
      info_(info),
      inFile_(std::min(std::max(info.slotCount, 0), pagesInFile)),
      free_(freePages.isFree),
      freeKnown_(freePages.wellFormed),
      collect_(collect),
      reached_(static_cast<size_t>(inFile_) + 1, false) {}

bool IndexWalk::IsFree(int32_t page) const {
  return page >= 0 && page < static_cast<int32_t>(free_.size()) && free_[page];
}

// Meant for one call per object: reached_ and the counts are not reset, so a second run would stop
// at the root as already reached.
void IndexWalk::Run(const std::function<void(const std::string&)>& add) {
  add_ = add;
  if (info_.root != 0) Walk(info_.root, 1, "the root pointer");
  // Lost slots can only be told when the whole tree and the whole free chain were read.
  if (info_.root != 0 && !readFailed_ && freeKnown_) CheckEveryPageAccounted();
  add_ = nullptr;
}

void IndexWalk::Walk(int32_t page, int depth, const std::string& from) {
  const std::string name = "page " + std::to_string(page);
  if (page < 1 || page > info_.slotCount || depth > kMaxDepth) {
    readFailed_ = true;  // the verifier names it
    return;
  }
  // The header counts this page but the file does not hold it: with 12 slots and 10 rows, pages 11
  // and 12 are reported here, while 13 was turned away above.
  if (page > inFile_) {
    add_(from + " leads to page " + std::to_string(page) +
         ", which lies beyond the end of the index file");
    readFailed_ = true;
    return;
  }
  if (reached_[page]) {  // the verifier names it; going on could loop
    readFailed_ = true;
    return;
  }
  reached_[page] = true;
  ++pagesReached_;
  if (IsFree(page)) add_(name + " is in the tree and on the free page chain");
  // Each level needs its own page, since the loop below still uses it after the children return;
  // the heap keeps these pages off the recursion's stack.
  auto p = std::make_unique<KestroPageInfo>();
  if (!kestro::read_page(fb_, key_, page, *p)) {
    readFailed_ = true;
    return;
  }
  // Only the first leaf sets the height; the root counts as depth 1.
  if (p->child0 == 0 && leafDepth_ < 0) leafDepth_ = depth;
  if (p->child0 != 0) Walk(p->child0, depth + 1, name + " first pointer");
  for (int i = 1; i <= p->itemCount; ++i) {
    const KestroPageItem& item = p->items[i - 1];
    ++entryCount_;
    if (collect_) {
      // A stored length above the key's length is cut back to it before the bytes are copied.
      const int length = std::min<int>(item.keyLength, info_.keyLength);
      entries_.push_back(
          {std::string(reinterpret_cast<const char*>(item.key), length), item.dataRef});
    }
    if (item.child != 0) Walk(item.child, depth + 1, name + " item " + std::to_string(i));
  }
}

void IndexWalk::CheckEveryPageAccounted() {
  std::vector<int32_t> lost;
  for (int32_t page = 1; page <= inFile_; ++page) {
    if (!reached_[page] && !IsFree(page)) lost.push_back(page);
  }
  if (!lost.empty()) {
    add_(Grouped(static_cast<int64_t>(lost.size())) +
         " page slots are neither in the tree nor free: " + NumberList(lost));
  }
}

int IndexHeight(const kestro::FileBlock& fb, int key, int32_t root) {
  int height = 0;
  auto page = std::make_unique<KestroPageInfo>();
  // One buffer serves every level, as only the next pointer is needed. The limit also ends a
  // looping chain: it stops after 6 pages, one more than the allowed depth. An unreadable page
  // leaves the height counted so far.
  for (int32_t p = root; p != 0 && height <= kMaxDepth; p = page->child0) {
    if (!kestro::read_page(fb, key, p, *page)) break;
    ++height;
  }
  return height;
}

}  // namespace kestro_cli
