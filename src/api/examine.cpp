// Examination extensions: a file block's geometry, its sections, free-chain links and decoded
// pages, for tools that check and repair files without knowing the on-disk layouts. Each runs in
// the untouched frame and saves and restores the status pair around any read it makes.
#include <algorithm>
#include <cstring>

#include "api/api_frame.h"
#include "dosfile/dos_file.h"
#include "dosfile/file_names.h"
#include "fileblock/file_block.h"
#include "fileblock/formats.h"
#include "fileblock/slots.h"
#include "frame/status.h"
#include "pages/page_io.h"

using namespace kestro::internal;

namespace {

// A host path longer than 255 bytes is cut to fit: at 300 bytes, n is 255 and the terminator lands
// in target[255], the last byte. The result is therefore terminated whatever the length.
void CopyName(char (&target)[256], const DosFile& file) {
  const HostName host = HostPath(file.Name);
  const size_t n = std::min(host.View().size(), sizeof target - 1);
  std::memcpy(target, host.c_str(), n);
  target[n] = '\0';
}

// The list check comes first and short-circuits, so FileKeyCount is not read through a handle the
// library does not list. Section 0 is the data file; sections from 1 are key indexes, bounded by
// kMaxKeys as well as by the block's own count.
bool KnownSection(const FileBlock* fb, int16_t section) {
  return IsListedFileBlock(fb) &&
         (section == 0 || (section >= 1 && section <= fb->FileKeyCount && section <= kMaxKeys));
}

}  // namespace

extern "C" bool KestroGetFileBlockInfo(FileBlockHandle fb, KestroFileBlockInfo* info) {
  return Untouched([&] {
    // A closed file block is still answered, with isOpen 0. On refusal the caller's struct is left
    // as it was.
    if (!IsListedFileBlock(fb) || info == nullptr) return false;
    *info = {};
    info->isOpen = fb->IsOpen ? 1 : 0;
    info->fileKeyCount = fb->FileKeyCount;
    info->recordLength = fb->RecordLength;
    info->keyCount = fb->KeyCount;
    info->rowSize = fb->RowSize;
    info->rowCount = fb->RowCount;
    CopyName(info->dataName, fb->DataFile);
    CopyName(info->indexName, fb->IndexFile);
    return true;
  });
}

extern "C" bool KestroGetSectionInfo(FileBlockHandle fb, int16_t section, KestroSectionInfo* info) {
  return Untouched([&] {
    if (!KnownSection(fb, section) || info == nullptr) return false;
    const SectionInfo& s = fb->Sections[section];
    *info = {};
    info->firstFree = s.FirstFree;
    info->freeCount = s.FreeCount;
    info->slotCount = s.SlotCount;
    info->slotSize = s.SlotSize;
    // For section 0 the index fields keep the zeros set above.
    if (section > 0) {
      info->root = s.Root;
      info->keyTotal = s.KeyTotal;
      info->allowDuplicates = s.AllowDuplicates;
      info->keyLength = s.KeyLength;
      info->sectionOffset = s.SectionOffset;
    }
    return true;
  });
}

extern "C" bool KestroReadSlotLink(FileBlockHandle fb, int16_t section, int32_t slot,
                                   int32_t* next) {
  return Untouched([&] {
    if (!KnownSection(fb, section) || next == nullptr || !fb->IsOpen || slot < 1) return false;
    KeepStatus keep;
    // The data file holds the slots of section 0; the key sections all share the index file, and
    // SlotPosition tells them apart.
    DosFile& file = section == 0 ? fb->DataFile : fb->IndexFile;
    uint8_t link[kFreeLinkSize];
    // LastOk below must judge this read alone, not an error left by an earlier call; keep puts the
    // caller's pair back on every return.
    ResetStatus();
    DosReadAt(file, SlotPosition(fb, section, slot), kFreeLinkSize, link);
    if (!LastOk()) return false;
    *next = DecodeFreeLink(link);
    return true;
  });
}

extern "C" bool KestroReadPage(FileBlockHandle fb, int16_t keyNumber, int32_t page,
                               KestroPageInfo* info) {
  return Untouched([&] {
    if (!KnownSection(fb, keyNumber) || keyNumber < 1 || info == nullptr || !fb->IsOpen) {
      return false;
    }
    if (page < 1 || page > fb->Sections[keyNumber].SlotCount) return false;
    KeepStatus keep;
    if (!PeekPage(fb, page, keyNumber, ExaminationPage)) return false;
    const Page copy = ViewOf(fb, keyNumber, ExaminationPage);
    const int16_t count = copy.ItemCount();
    // The count comes from the page itself, so it is checked before it bounds the loop; a bad one
    // refuses the page with info still unwritten.
    if (count < 0 || count > kMaxItems) return false;
    *info = {};
    info->itemCount = count;
    info->child0 = copy.Child0();
    info->child0Count = copy.Child0Count();
    const int keyLength = fb->Sections[keyNumber].KeyLength;
    // Page items count from 1 and the output array from 0, so item 1 goes to items[0].
    for (int i = 1; i <= count; ++i) {
      const ItemView item = copy.Item(i);
      KestroPageItem& out = info->items[i - 1];
      out.dataRef = item.DataRef();
      out.child = item.Child();
      out.subtreeCount = item.SubtreeCount();
      // A length byte beyond the index's key length can only come from a damaged slot; the
      // bytes stored for the item are the first keyLength.
      out.keyLength = std::min<uint8_t>(item.KeyLength(), kMaxKeyLength);
      // The + 1 steps over the length byte. With an index key length of 10 and a reported length
      // of 30, 10 bytes are copied and the other 20 stay zero.
      std::memcpy(out.key, item.Key() + 1, std::min<int>(out.keyLength, keyLength));
    }
    return true;
  });
}
