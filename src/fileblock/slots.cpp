// Section headers on disk, and the taking and giving back of slots.
//
// Data file: the header area, then one slot per record.
//   OFFSET                       SIZE      FIELD
//   0                            256       header area (DataHeader, then zeros)
//   256 + (n - 1) x SlotSize     SlotSize  record n (1..SlotCount); a free one starts with its link
//
// Index file: rows of RowSize bytes, row r at r x RowSize, holding one slot per key side by side
// (SectionOffset of key k is the sum of the SlotSizes of keys 1..k-1).
//   OFFSET (within row r)        SIZE                FIELD
//   SectionOffset of key 1       SlotSize of key 1   row 0: key 1's KeySectionHeader, else page r
//   SectionOffset of key 2       SlotSize of key 2   the same for key 2
//   ...                                              up to the file's key count
// A key's pages use the rows up to its SlotCount; the file has rows 0..RowCount, the largest
// SlotCount of any key, and grows by one zero-filled row when a key needs a page beyond it.
#include "fileblock/slots.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "fileblock/formats.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

DosFile& FileOf(FileBlock* fb, int s) { return s == 0 ? fb->DataFile : fb->IndexFile; }

// A transfer size kept in a 32-bit field goes to DOS as its low 16 bits.
uint16_t TransferCount(int32_t size) { return static_cast<uint16_t>(size); }

// The widest row: eight keys of 50 bytes.
constexpr int32_t kWidestRow = kMaxKeys * SlotSizeFor(kMaxKeyLength);

// Appends one zero-filled row after row RowCount of the index file: with the ring of ten in
// 256-byte writes, with a larger pool in one.
void AppendRow(FileBlock* fb) {
  const int64_t position = (int64_t{fb->RowCount} + 1) * fb->RowSize;
  if (RowsAppendedWhole && fb->RowSize > 0 && fb->RowSize <= kWidestRow) {
    static constexpr uint8_t kZeroRow[kWidestRow] = {};
    DosWriteAt(fb->IndexFile, position, TransferCount(fb->RowSize), kZeroRow);
    return;
  }
  DosSeek(fb->IndexFile, position);
  if (LastOk()) DosWriteZeros(fb->IndexFile, TransferCount(fb->RowSize));
}

}  // namespace

bool IsSlotInUse(const FileBlock* fb, int s, int32_t n) {
  return n >= 1 && n <= fb->Sections[s].SlotCount;
}

int64_t SlotPosition(const FileBlock* fb, int s, int32_t n) {
  const SectionInfo& section = fb->Sections[s];
  if (s == 0) return kDataHeaderArea + (int64_t{n} - 1) * section.SlotSize;
  return int64_t{n} * fb->RowSize + section.SectionOffset;
}

void ReadSectionHeader(FileBlock* fb, int s) {
  ResetStatus();
  if (s == 0) {
    uint8_t image[kDataHeaderSize];
    DosReadAt(fb->DataFile, 0, kDataHeaderSize, image);
    if (LastOk()) DecodeDataHeader(image, fb->Sections[0], fb->FileKeyCount);
    return;
  }
  uint8_t image[kKeyHeaderSize];
  DosReadAt(fb->IndexFile, fb->Sections[s].SectionOffset, kKeyHeaderSize, image);
  if (LastOk()) DecodeKeyHeader(image, fb->Sections[s]);
}

void WriteSectionHeader(FileBlock* fb, int s) {
  ResetStatus();
  if (s == 0) {
    uint8_t image[kDataHeaderSize];
    EncodeDataHeader(fb->Sections[0], fb->FileKeyCount, image);
    DosWriteAt(fb->DataFile, 0, kDataHeaderSize, image);
    return;
  }
  uint8_t image[kKeyHeaderSize];
  EncodeKeyHeader(fb->Sections[s], image);
  DosWriteAt(fb->IndexFile, fb->Sections[s].SectionOffset, kKeyHeaderSize, image);
}

void AllocateSlot(FileBlock* fb, int32_t& slot, int s) {
  ResetStatus();
  SectionInfo& section = fb->Sections[s];
  section.HeaderDirty = true;
  if (section.FirstFree != -1) {  // reuse: the slot freed last comes back first
    slot = section.FirstFree;
    if (!IsSlotInUse(fb, s, slot)) return SetError(ErrDosIo);  // a damaged header
    uint8_t link[kFreeLinkSize];
    DosReadAt(FileOf(fb, s), SlotPosition(fb, s, slot), kFreeLinkSize, link);
    if (!LastOk()) return;
    const int32_t next = DecodeFreeLink(link);
    if (next != -1 && !IsSlotInUse(fb, s, next)) return SetError(ErrDosIo);  // a damaged link
    section.FirstFree = next;
    section.FreeCount -= 1;
    return;
  }
  // A negative count comes only from a damaged header; the maximum has no further position.
  if (section.SlotCount < 0 || section.SlotCount == std::numeric_limits<int32_t>::max()) {
    SetError(ErrDosIo);
    return;
  }
  section.SlotCount += 1;
  slot = section.SlotCount;
  // Records need no room yet: the data file grows when the record is written.
  if (s == 0 || section.SlotCount <= fb->RowCount) return;
  AppendRow(fb);
  if (LastOk()) {
    fb->RowCount += 1;
  } else {
    section.SlotCount -= 1;  // the number is given back
  }
}

void FreeSlot(FileBlock* fb, int32_t slot, int s) {
  SectionInfo& section = fb->Sections[s];
  section.HeaderDirty = true;
  WriteFreeLink(fb, slot, section.FirstFree, s);
  if (LastOk()) LinkFreedSlot(fb, slot, s);
}

void WriteFreeLink(FileBlock* fb, int32_t slot, int32_t next, int s) {
  uint8_t link[kFreeLinkSize];
  EncodeFreeLink(next, link);
  // A record's link is a record write: held behind like the records when that is on.
  if (s == 0) return DosWriteBehindAt(fb->DataFile, SlotPosition(fb, 0, slot), kFreeLinkSize, link);
  DosWriteAt(fb->IndexFile, SlotPosition(fb, s, slot), kFreeLinkSize, link);
}

void LinkFreedSlot(FileBlock* fb, int32_t slot, int s) {
  SectionInfo& section = fb->Sections[s];
  section.HeaderDirty = true;
  section.FirstFree = slot;
  section.FreeCount += 1;
}

namespace {

// Zeros over the bytes from..to of the index file, which it holds already (rows beyond RowCount
// left by an earlier growth that failed part-way), in large writes.
void ZeroStaleRows(FileBlock* fb, int64_t from, int64_t to) {
  static constexpr uint8_t kZeros[1 << 15] = {};
  while (from < to && LastOk()) {
    const int64_t chunk = to - from < int64_t{sizeof kZeros} ? to - from : int64_t{sizeof kZeros};
    DosWriteAt(fb->IndexFile, from, static_cast<uint16_t>(chunk), kZeros);
    from += chunk;
  }
}

}  // namespace

void GrowKeySlots(FileBlock* fb, int s, int32_t count, int32_t& first) {
  ResetStatus();
  SectionInfo& section = fb->Sections[s];
  if (count < 1 || section.SlotCount < 0 ||
      int64_t{section.SlotCount} + count > std::numeric_limits<int32_t>::max()) {
    SetError(ErrDosIo);
    return;
  }
  const int32_t last = section.SlotCount + count;
  if (last > fb->RowCount) {
    // The rows after RowCount become zeros: those the file holds already are overwritten, the
    // rest are added by setting the file's length.
    int32_t size = 0;
    DosFileSize(fb->IndexFile, size);
    if (!LastOk()) return;
    const int64_t start = (int64_t{fb->RowCount} + 1) * fb->RowSize;
    const int64_t end = (int64_t{last} + 1) * fb->RowSize;
    ZeroStaleRows(fb, start, std::min<int64_t>(size, end));
    if (LastOk() && size < end) DosSetSize(fb->IndexFile, end);
    if (!LastOk()) return;
    fb->RowCount = last;
  }
  section.HeaderDirty = true;
  first = section.SlotCount + 1;
  section.SlotCount = last;
}

void WriteRecord(FileBlock* fb, int32_t n, const void* buffer) {
  if (n <= 0) {
    SetError(ErrRecordNumber);
    return;
  }
  // Kept for compatibility: n is not compared with SlotCount. A record written past the last
  // one extends the data file without becoming one that BTLASTREC counts.
  DosWriteBehindAt(fb->DataFile, SlotPosition(fb, 0, n), TransferCount(fb->Sections[0].SlotSize),
                   buffer);
}

}  // namespace kestro::internal
