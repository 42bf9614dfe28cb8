// kestro/examine.hpp: the examination extensions of a file block, for tools that check and
// repair file blocks without knowing the on-disk layouts: its geometry, a section, a free-chain
// link and a decoded index page. None of them changes a status, a cursor or the page ring. Each
// gives nothing (std::nullopt, false) for an empty or disposed-of FileBlock and for what the
// library refuses to show. Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_EXAMINE_HPP
#define KESTRO_EXAMINE_HPP

#include <optional>
#include "kestro/file_block.hpp"

namespace kestro {
inline namespace v1 {

// The geometry the library holds in memory: whether the files are open, the keys in force, the
// index rows in use and the host paths of both files.
inline std::optional<KestroFileBlockInfo> geometry(const FileBlock& fb) {
  detail::Hold hold;
  KestroFileBlockInfo info;
  if (!KestroGetFileBlockInfo(fb.handle(), &info)) return std::nullopt;
  return info;
}

// Section 0 (the records) or key section 1..key_count(): free chain, slots, root and counts.
inline std::optional<KestroSectionInfo> section(const FileBlock& fb, int section_number) {
  if (section_number < 0 || section_number > KestroMaxKeys) return std::nullopt;
  detail::Hold hold;
  KestroSectionInfo info;
  if (!KestroGetSectionInfo(fb.handle(), static_cast<int16_t>(section_number), &info)) {
    return std::nullopt;
  }
  return info;
}

// The free-chain link kept at the start of slot `slot` of a section of open files (-1 ends a
// chain), as it lies, whether or not the slot is free.
inline std::optional<int32_t> slot_link(const FileBlock& fb, int section_number, int32_t slot) {
  if (section_number < 0 || section_number > KestroMaxKeys) return std::nullopt;
  detail::Hold hold;
  int32_t next = 0;
  if (!KestroReadSlotLink(fb.handle(), static_cast<int16_t>(section_number), slot, &next)) {
    return std::nullopt;
  }
  return next;
}

// Page `page` of key index key_number of open files, decoded into out; false when it cannot be
// read (out is then left as it was).
inline bool read_page(const FileBlock& fb, int key_number, int32_t page, KestroPageInfo& out) {
  if (key_number < 1 || key_number > KestroMaxKeys) return false;
  detail::Hold hold;
  return KestroReadPage(fb.handle(), static_cast<int16_t>(key_number), page, &out);
}

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_EXAMINE_HPP
