// The closed index file against the reference, field by field: the key header, every page
// reachable from the root, and the free chain link by link.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/index_reader.h"
#include "support/reference_index.h"

namespace kestro_test {

// Key bytes in hexadecimal, "(empty)" for none.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out.empty() ? "(empty)" : out;
}

// The first field in which the closed index file and the reference differ; empty when none.
class FileComparison {
 public:
  FileComparison(const ReferenceIndex& model, const IndexReader& file)
      : model_(model), file_(file) {}

  std::string Run() {
    // The header goes first: the page and chain walks below start from a Root and a FirstFree that
    // have already been found equal.
    const IndexHeader h = file_.Header(1);
    Field("header", "Root", h.root, model_.Root());
    Field("header", "KeyTotal", h.keyTotal, model_.KeyTotal());
    Field("header", "FirstFree", h.firstFree, model_.FirstFree());
    Field("header", "FreeCount", h.freeCount, model_.FreeCount());
    Field("header", "SlotCount", h.slotCount, model_.SlotCount());
    // A slot is a 10-byte head and 62 items of KeyLength + 13 bytes. For KeyLength 10 that is 10 +
    // 62 * 23 = 1436, the same as 620 + 816.
    Field("header", "SlotSize", h.slotSize, 62 * model_.KeyLength() + 816);
    Field("header", "AllowDuplicates", h.allowDuplicates != 0, model_.AllowDuplicates());
    if (!first_.empty()) return first_;
    if (model_.Root() != 0) ComparePage(model_.Root(), "the root");
    if (!first_.empty()) return first_;
    CompareFreeChain();
    return first_;
  }

 private:
  template <typename T>
  void Field(const std::string& where, const std::string& field, const T& library,
             const T& reference) {
    // Once first_ is set, later calls return here, so callers may run several checks in a row and
    // look at first_ afterwards.
    if (!first_.empty() || library == reference) return;
    std::ostringstream out;
    out << where << ", " << field << ": library " << library << ", reference " << reference;
    first_ = out.str();
  }

  // Checks page n itself, then its children, depth first. n must be a page the reference holds,
  // since Page gives null for others. via says how the walk came here and goes into the message.
  void ComparePage(int32_t n, const std::string& via) {
    const ReferencePage& m = *model_.Page(n);
    const IndexPage f = file_.Page(1, n);
    const std::string where = "page " + std::to_string(n) + " (" + via + ")";
    Field(where, "ItemCount", int(f.itemCount), int(m.items.size()));
    Field(where, "Child0", f.child0, m.child0);
    Field(where, "Child0Count", f.child0Count, m.child0Count);
    // A differing ItemCount has set first_ by now, which keeps the loop from indexing f.items by a
    // count the file disagrees with.
    for (size_t i = 0; first_.empty() && i < m.items.size(); ++i) {
      const ReferenceItem& mi = m.items[i];
      const IndexItem& fi = f.items[i];
      const std::string item = where + " item " + std::to_string(i + 1);
      Field(item, "DataRef", fi.dataRef, mi.dataRef);
      Field(item, "Child", fi.child, mi.child);
      Field(item, "SubtreeCount", fi.subtreeCount, mi.subtreeCount);
      Field(item, "key length", fi.key.size(), mi.key.size());
      Field(item, "key bytes", Hex(fi.key), Hex(mi.key));
    }
    // A Child0 of 0 marks a leaf. The reference's pointers can lead the walk for both sides, as
    // they have just been found equal to the file's.
    if (!first_.empty() || m.child0 == 0) return;
    ComparePage(m.child0, "Child0 of page " + std::to_string(n));
    for (size_t i = 0; first_.empty() && i < m.items.size(); ++i) {
      ComparePage(m.items[i].child,
                  "Child of item " + std::to_string(i + 1) + " of page " + std::to_string(n));
    }
  }

  void CompareFreeChain() {
    const std::vector<int32_t> chain = model_.FreeChain();
    int32_t slot = file_.Header(1).firstFree;
    for (size_t i = 0; i < chain.size(); ++i) {
      const std::string where = "free chain place " + std::to_string(i + 1);
      Field(where, "slot", slot, chain[i]);
      // Stop before following a slot number that differs, as its link would say nothing about this
      // chain.
      if (!first_.empty()) return;
      slot = file_.Link(1, slot);
    }
    // The link after the last expected slot must be -1, which catches a longer chain in the file.
    // With no free slots the loop is skipped and the header's FirstFree itself is tested here.
    Field("free chain end", "link", slot, int32_t{-1});
  }

  const ReferenceIndex& model_;
  const IndexReader& file_;
  std::string first_;
};

}  // namespace kestro_test
