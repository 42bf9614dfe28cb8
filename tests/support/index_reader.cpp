// The test-only index file reader: explicit little-endian decoding of row 0's key section headers
// (25 bytes each) and of page images (10-byte head, then items of KeyLength + 13 bytes).
#include "support/index_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/bytes.h"
#include "support/kestro_test.h"

namespace kestro_test {

namespace {

// Six 32-bit fields and the duplicates byte: 6 * 4 + 1.
constexpr int kHeaderBytes = 25;
// A 16-bit ItemCount, then Child0 and Child0Count of 4 bytes each.
constexpr int kPageHead = 10;
constexpr int kMaxLevels = 8;

}  // namespace

std::vector<std::string> IndexPage::Keys() const {
  std::vector<std::string> keys;
  for (const IndexItem& item : items) keys.push_back(item.key);
  return keys;
}

std::vector<int32_t> IndexPage::DataRefs() const {
  std::vector<int32_t> refs;
  for (const IndexItem& item : items) refs.push_back(item.dataRef);
  return refs;
}

IndexReader::IndexReader(std::string path, std::vector<int> keyLengths)
    : path_(std::move(path)), lengths_(std::move(keyLengths)) {
  // The sections of the keys lie side by side in a row, so each offset is the sum of the section
  // sizes before it. Lengths 10 and 4 give sections of 1436 and 1064 bytes, offsets 0 and 1436,
  // and rows of 2500.
  for (int length : lengths_) {
    offsets_.push_back(rowSize_);
    rowSize_ += 62 * length + 816;
  }
  bytes_ = ReadFileBytes(path_);
  if (bytes_.empty()) ADD_FAILURE() << "index file missing or empty: " << path_;
}

int32_t IndexReader::Rows() const {
  if (rowSize_ == 0) return 0;
  // The division drops a partial last row, and row 0 is not counted: 7600 bytes in rows of 2500
  // give 3 - 1 = 2.
  return static_cast<int32_t>(FileBytes() / rowSize_) - 1;
}

// Slot n of a key is that key's section in row n. With lengths 10 and 4, slot 3 of key 2 starts at
// 3 * 2500 + 1436 = 8936. n is widened first so that the product is taken in 64 bits.
int64_t IndexReader::SlotStart(int key, int32_t n) const {
  return int64_t(n) * rowSize_ + SectionOffset(key);
}

IndexHeader IndexReader::Header(int key) const {
  IndexHeader h;
  const int64_t at = SectionOffset(key);
  if (at + kHeaderBytes > FileBytes()) {
    ADD_FAILURE() << "no header for key " << key;
    // The default header describes an empty index (root 0, no free slot), so a walk from it ends
    // at once.
    return h;
  }
  const uint8_t* p = bytes_.data() + at;
  h.firstFree = Load32(p + 0);
  h.freeCount = Load32(p + 4);
  h.slotCount = Load32(p + 8);
  h.slotSize = Load32(p + 12);
  h.root = Load32(p + 16);
  h.keyTotal = Load32(p + 20);
  h.allowDuplicates = p[24];
  return h;
}

IndexPage IndexReader::Page(int key, int32_t n) const {
  IndexPage page;
  const int64_t at = SlotStart(key, n);
  if (n < 1 || at + kPageHead > FileBytes()) {
    ADD_FAILURE() << "page " << n << " of key " << key << " lies outside the file";
    return page;
  }
  const uint8_t* p = bytes_.data() + at;
  page.itemCount = Load16(p);
  page.child0 = Load32(p + 2);
  page.child0Count = Load32(p + 6);
  // page.itemCount keeps the stored value while at most 62 items are decoded, so a crafted count
  // stays visible to the test without driving the loop.
  const int count = std::clamp<int>(page.itemCount, 0, 62);
  const int size = ItemSize(key);
  if (at + kPageHead + int64_t(count) * size > FileBytes()) {
    ADD_FAILURE() << "page " << n << " of key " << key << " runs past the end of the file";
    return page;
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t* q = p + kPageHead + i * size;
    IndexItem item;
    item.dataRef = Load32(q + 0);
    item.child = Load32(q + 4);
    item.subtreeCount = Load32(q + 8);
    // A length byte above the declared length is cut here, or the key would take in bytes of the
    // next item.
    const int length = std::min<int>(q[12], lengths_.at(key - 1));
    item.key.assign(reinterpret_cast<const char*>(q + 13), length);
    page.items.push_back(std::move(item));
  }
  return page;
}

int32_t IndexReader::Link(int key, int32_t n) const {
  const int64_t at = SlotStart(key, n);
  if (n < 1 || at + 4 > FileBytes()) {
    ADD_FAILURE() << "slot " << n << " of key " << key << " lies outside the file";
    return 0;
  }
  return Load32(bytes_.data() + at);
}

void IndexReader::Walk(int key, int32_t n, int level, std::vector<Entry>& out) const {
  if (n == 0) return;
  // Ends the recursion when crafted pages point back at each other.
  if (level > kMaxLevels) {
    ADD_FAILURE() << "tree of key " << key << " deeper than " << kMaxLevels << " levels";
    return;
  }
  const IndexPage page = Page(key, n);
  Walk(key, page.child0, level + 1, out);
  for (const IndexItem& item : page.items) {
    out.emplace_back(item.key, item.dataRef);
    Walk(key, item.child, level + 1, out);
  }
}

std::vector<Entry> IndexReader::Entries(int key) const {
  std::vector<Entry> out;
  Walk(key, Header(key).root, 1, out);
  return out;
}

int IndexReader::Depth(int key) const {
  int depth = 0;
  // The loop gives up after 9 pages, so a result of 9 means more than 8 levels or a cycle.
  for (int32_t n = Header(key).root; n != 0 && depth <= kMaxLevels; n = Page(key, n).child0) {
    ++depth;
  }
  return depth;
}

void IndexReader::SetHeader(int key, const IndexHeader& h) {
  uint8_t* p = bytes_.data() + SectionOffset(key);
  Store32(p + 0, h.firstFree);
  Store32(p + 4, h.freeCount);
  Store32(p + 8, h.slotCount);
  Store32(p + 12, h.slotSize);
  Store32(p + 16, h.root);
  Store32(p + 20, h.keyTotal);
  p[24] = h.allowDuplicates;
}

void IndexReader::SetPage(int key, int32_t n, const IndexPage& page) {
  const int64_t rowEnd = int64_t(n + 1) * rowSize_;
  // Row n ends at (n + 1) * rowSize_. New bytes are zero, and p is taken only afterwards because
  // resize may move the buffer.
  if (FileBytes() < rowEnd) bytes_.resize(static_cast<size_t>(rowEnd), 0);
  uint8_t* p = bytes_.data() + SlotStart(key, n);
  // ItemCount is written as given, even when it differs from items.size(), so a page can be
  // crafted with a false count.
  Store16(p, page.itemCount);
  Store32(p + 2, page.child0);
  Store32(p + 6, page.child0Count);
  const int size = ItemSize(key);
  for (size_t i = 0; i < page.items.size() && i < 62; ++i) {
    uint8_t* q = p + kPageHead + i * size;
    const IndexItem& item = page.items[i];
    Store32(q + 0, item.dataRef);
    Store32(q + 4, item.child);
    Store32(q + 8, item.subtreeCount);
    const size_t length = std::min<size_t>(item.key.size(), lengths_.at(key - 1));
    q[12] = static_cast<uint8_t>(length);
    std::copy_n(item.key.begin(), length, q + 13);
  }
}

void IndexReader::SetKeyLength(int key, int32_t n, int i, uint8_t length) {
  // The length is byte 12 of an item. For KeyLength 10, that of item 3 lies 10 + 2 * 23 + 12 = 68
  // bytes into the slot.
  const int64_t at = SlotStart(key, n) + kPageHead + int64_t(i - 1) * ItemSize(key) + 12;
  if (n < 1 || i < 1 || i > 62 || at >= FileBytes()) {
    ADD_FAILURE() << "item " << i << " of page " << n << " lies outside the file";
    return;
  }
  bytes_[static_cast<size_t>(at)] = length;
}

void IndexReader::Save() const { WriteFileBytes(path_, bytes_); }

}  // namespace kestro_test
