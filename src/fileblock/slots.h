// Section headers on disk, and slots: the records of section 0 and the page slots of the key
// sections, each section with its own free chain threaded through the first 4 bytes of its free
// slots, last freed first.
#pragma once

#include <cstdint>

#include "fileblock/file_block.h"

namespace kestro::internal {

// A new index row is written in one write when set (a pool larger than the ring of ten), else
// in 256-byte writes. Set by the page pool's size (api/library_state.cpp).
extern bool RowsAppendedWhole;

// Byte position of slot n of section s: records at 256 + (n - 1) x SlotSize of the data file,
// pages at n x RowSize + SectionOffset of the index file. 64-bit so that it never wraps.
int64_t SlotPosition(const FileBlock* fb, int s, int32_t n);

// Whether slot n of section s lies in 1..SlotCount. Every slot number read from a file (a free
// link, FirstFree, Root, a child pointer) is checked with it before it is used, so that a
// damaged file can never steer a write onto a header, another key's pages or past the slots.
bool IsSlotInUse(const FileBlock* fb, int s, int32_t n);

void ReadSectionHeader(FileBlock* fb, int s);
void WriteSectionHeader(FileBlock* fb, int s);
void AllocateSlot(FileBlock* fb, int32_t& slot, int s);
void FreeSlot(FileBlock* fb, int32_t slot, int s);
// The two halves of FreeSlot, for a caller that writes the link before it may change anything:
// the 4-byte link (next is the slot the chain will continue with), then, once it is on disk,
// the slot at the head of the chain in memory.
void WriteFreeLink(FileBlock* fb, int32_t slot, int32_t next, int s);
void LinkFreedSlot(FileBlock* fb, int32_t slot, int s);
void WriteRecord(FileBlock* fb, int32_t n, const void* buffer);

// Takes `count` never-used page slots of key section s at once, SlotCount + 1 onwards, growing
// the index file to hold their rows in one step (the new rows read as zeros). first is the
// first slot taken. On failure nothing is taken: SlotCount and RowCount stay as they were.
void GrowKeySlots(FileBlock* fb, int s, int32_t count, int32_t& first);

}  // namespace kestro::internal
