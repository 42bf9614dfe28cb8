// The index verifier. It walks the tree from the root with copies of the pages (from the ring
// without reordering it, else read into a scratch page), checking page numbers before any read,
// and reports the first broken invariant as one line: "page 7: item 3 out of order". Its memory
// (a scratch page per level, a bit per page slot) comes from the library's allocator: when there
// is none the verdict is "cannot check", never an exception.
#include "btree/verify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btree/key_order.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "pages/page_io.h"

namespace kestro::internal {

namespace {

// An entry that bounds a subtree: every entry below sorts strictly after a lower bound and
// strictly before an upper bound.
struct Bound {
  bool Present = false;
  PageItem Item;
};

// One scratch page per level of the tree; the recursion is at most kMaxDepth deep.
struct ScratchPages {
  PageImage Level[kMaxDepth];
};

// The pages reached so far, a bit per page slot 1..slots.
class PageSet {
 public:
  PageSet() = default;
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;
  ~PageSet() { Release(bits_); }

  bool Allocate(int32_t slots) {
    bits_ = static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(slots) / 8 + 1));
    return bits_ != nullptr;
  }
  // False when the page was in the set already.
  bool Insert(int32_t page) {
    uint8_t& byte = bits_[page / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (page % 8));
    if ((byte & bit) != 0) return false;
    byte = static_cast<uint8_t>(byte | bit);
    return true;
  }

 private:
  uint8_t* bits_ = nullptr;
};

class Verifier {
 public:
  Verifier(FileBlock* fb, int16_t keyNumber, char* message, size_t size)
      : fb_(fb), key_(keyNumber), s_(fb->Sections[keyNumber]), message_(message), size_(size) {}
  ~Verifier() { Delete(pages_); }
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  bool Run() {
    if (!fb_->IsOpen) return Fail("the file block is not open");
    if (s_.Root == 0) {
      if (s_.KeyTotal != 0) return Fail("empty index with KeyTotal %d", int(s_.KeyTotal));
      return true;
    }
    pages_ = New<ScratchPages>();
    if (pages_ == nullptr || !seen_.Allocate(std::max<int32_t>(s_.SlotCount, 0))) {
      return Fail("cannot check the index: no memory for the check");
    }
    int64_t entries = 0;  // wide: the counts of a damaged file may add up past 32 bits
    if (!Visit(s_.Root, 1, Bound{}, Bound{}, entries)) return false;
    if (entries != s_.KeyTotal) {
      return Fail("root page %d: the tree holds %lld entries, KeyTotal is %d", int(s_.Root),
                  static_cast<long long>(entries), int(s_.KeyTotal));
    }
    return true;
  }

 private:
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (message_ != nullptr && size_ > 0) {
      va_list args;
      va_start(args, format);
      vsnprintf(message_, size_, format, args);
      va_end(args);
    }
    return false;
  }

  // Checks the subtree of page n at the given level and counts its entries.
  bool Visit(int32_t n, int level, Bound lower, Bound upper, int64_t& entries) {
    if (n < 1 || n > s_.SlotCount) {
      return Fail("page %d: page number outside 1..%d", int(n), int(s_.SlotCount));
    }
    if (level > kMaxDepth) {
      return Fail("page %d: the tree is deeper than %d levels", int(n), kMaxDepth);
    }
    if (!seen_.Insert(n)) return Fail("page %d: reachable twice", int(n));
    PageImage& image = pages_->Level[level - 1];
    if (!PeekPage(fb_, n, key_, image)) return Fail("page %d: cannot be read", int(n));
    const Page p = ViewOf(fb_, key_, image);
    const int count = p.ItemCount();
    const int least = level == 1 ? 1 : kMinItems;
    if (count < least || count > kMaxItems) {
      return Fail("page %d: %d items, outside %d..%d", int(n), count, least, kMaxItems);
    }
    const bool leaf = p.Child0() == 0;
    if (leaf) {
      if (leafLevel_ == 0) leafLevel_ = level;
      if (level != leafLevel_) {
        return Fail("page %d: leaf at level %d, another leaf at level %d", int(n), level,
                    leafLevel_);
      }
      if (p.Child0Count() != 0) {
        return Fail("page %d: leaf with Child0Count %d", int(n), int(p.Child0Count()));
      }
    }
    entries = 0;
    for (int i = 1; i <= count; ++i) {
      const ItemView item = p.Item(i);
      if (item.KeyLength() > s_.KeyLength) {
        return Fail("page %d: item %d has a key of %d bytes, longer than %d", int(n), i,
                    int(item.KeyLength()), int(s_.KeyLength));
      }
      const bool ordered =
          i == 1 ? (!lower.Present || After(item, lower.Item.View())) : After(item, p.Item(i - 1));
      if (!ordered || (upper.Present && !After(upper.Item.View(), item))) {
        return Fail("page %d: item %d out of order", int(n), i);
      }
      if (leaf != (item.Child() == 0)) {
        return Fail("page %d: item %d mixes leaf and inner pointers", int(n), i);
      }
    }
    for (int j = 0; j <= count; ++j) {
      int64_t below = 0;
      if (!leaf) {
        Bound low, high;
        if (j > 0) {
          low.Present = true;
          low.Item = p.CopyOfItem(j);
        } else {
          low = lower;
        }
        if (j < count) {
          high.Present = true;
          high.Item = p.CopyOfItem(j + 1);
        } else {
          high = upper;
        }
        if (!Visit(p.PointerChild(j), level + 1, low, high, below)) return false;
      }
      const int64_t stored = p.PointerCount(j);
      const int64_t expected = j == 0 ? below : below + 1;
      if (stored != expected) {
        if (j == 0) {
          return Fail("page %d: Child0Count %lld, the subtree holds %lld", int(n),
                      static_cast<long long>(stored), static_cast<long long>(below));
        }
        return Fail("page %d: item %d SubtreeCount %lld, expected %lld", int(n), j,
                    static_cast<long long>(stored), static_cast<long long>(expected));
      }
      entries += expected;
    }
    return true;
  }

  // True when item a sorts strictly after item b.
  bool After(const ItemView& a, const ItemView& b) const {
    return CompareKeys(a.Key(), b.Key(), a.DataRef(), b.DataRef(), s_.AllowDuplicates != 0) > 0;
  }

  FileBlock* fb_;
  int16_t key_;
  const SectionInfo& s_;
  char* message_;
  size_t size_;
  int leafLevel_ = 0;
  ScratchPages* pages_ = nullptr;
  PageSet seen_;
};

}  // namespace

bool VerifyIndex(FileBlock* fb, int16_t keyNumber, char* message, size_t size) {
  bool sound = false;
  {
    const KeepStatus keep;
    sound = Verifier(fb, keyNumber, message, size).Run();
  }
  if (sound && message != nullptr && size > 0) message[0] = '\0';
  return sound;
}

}  // namespace kestro::internal
