// A test-only reader (and patcher) of index files (.MIN) as they lie on disk after a close: the
// key section headers of row 0 and the page images in the slots, decoded from the bytes with the
// key geometry the test declared. Tests use it to check the shape of a tree page by page and slot
// by slot, and to craft files that no sequence of calls would produce.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/kestro_test.h"

namespace kestro_test {

struct IndexItem {
  int32_t dataRef = 0;
  int32_t child = 0;
  int32_t subtreeCount = 0;
  std::string key;
};

struct IndexPage {
  int16_t itemCount = 0;
  int32_t child0 = 0;
  int32_t child0Count = 0;
  std::vector<IndexItem> items;  // items[0] is the page's item 1

  std::vector<std::string> Keys() const;
  std::vector<int32_t> DataRefs() const;
  bool IsLeaf() const { return child0 == 0; }
};

struct IndexHeader {
  int32_t firstFree = -1;
  int32_t freeCount = 0;
  int32_t slotCount = 0;
  int32_t slotSize = 0;
  int32_t root = 0;
  int32_t keyTotal = 0;
  uint8_t allowDuplicates = 0;
};

class IndexReader {
 public:
  // keyLengths: the declared length of every key of the file, in key order (1..50 each).
  IndexReader(std::string path, std::vector<int> keyLengths);

  int32_t RowSize() const { return rowSize_; }
  int32_t SectionOffset(int key) const { return offsets_.at(key - 1); }
  int64_t FileBytes() const { return static_cast<int64_t>(bytes_.size()); }
  int32_t Rows() const;  // rows beyond row 0 that the file holds in full

  IndexHeader Header(int key) const;
  // Page n of a key as its slot holds it; a slot outside the file fails the test (empty page).
  IndexPage Page(int key, int32_t n) const;
  // The first 4 bytes of slot n (the free-chain link of a free slot).
  int32_t Link(int key, int32_t n) const;

  // Every entry reachable from the root, in tree order (bounded to 8 levels).
  std::vector<Entry> Entries(int key) const;
  // Levels from the root to the leftmost leaf; 0 for an empty index.
  int Depth(int key) const;

  // Patching, for crafted files: change the bytes in memory, then Save() writes the file back.
  void SetHeader(int key, const IndexHeader& header);
  void SetPage(int key, int32_t n, const IndexPage& page);  // grows the file to hold the row
  // Writes the raw length byte of item i (from 1) of page n, which SetPage keeps to the key length.
  void SetKeyLength(int key, int32_t n, int i, uint8_t length);
  void Save() const;

 private:
  int64_t SlotStart(int key, int32_t n) const;
  int ItemSize(int key) const { return lengths_.at(key - 1) + 13; }
  void Walk(int key, int32_t n, int level, std::vector<Entry>& out) const;

  std::string path_;
  std::vector<int> lengths_;
  std::vector<int32_t> offsets_;
  int32_t rowSize_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace kestro_test
