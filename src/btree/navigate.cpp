// Cursor navigation: clearing the cursor, the next and previous entry (finding the position again
// from the caller's last entry when the cursor was invalidated), the lookups by key and data
// reference, the existence test that leaves the cursor alone, and emptying an index.
#include "btree/navigate.h"

#include <algorithm>
#include <cstring>

#include "btree/cursor.h"
#include "frame/status.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro {

namespace {

SectionInfo& SectionOf(FileBlock* fb, int16_t keyNumber) { return fb->Sections[keyNumber]; }

}  // namespace

void ClearKey(FileBlock* fb, int16_t keyNumber) {
  SectionInfo& s = SectionOf(fb, keyNumber);
  s.PathDepth = 0;
  s.CursorValid = true;
}

void NextKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  StepNext(fb, keyNumber, dataRef, key);
  if (LastError() != ErrNextCursorInvalid) return;
  // Continue from the caller's entry, whether or not it is still there.
  FindKeyAndRef(fb, keyNumber, dataRef, key, 0);
  if (LastOk()) {
    StepNext(fb, keyNumber, dataRef, key);
  } else if (LastError() == ErrKeyRefNotFound) {
    FindKeyAndRef(fb, keyNumber, dataRef, key, 1);
  }
}

void PrevKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  StepPrev(fb, keyNumber, dataRef, key);
  if (LastError() != ErrPrevCursorInvalid) return;
  FindKeyAndRef(fb, keyNumber, dataRef, key, 0);
  if (LastOk()) {
    StepPrev(fb, keyNumber, dataRef, key);
  } else if (LastError() == ErrKeyRefNotFound) {
    FindKeyAndRef(fb, keyNumber, dataRef, key, -1);
  }
}

void FindKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key, int16_t mode) {
  FindPath(fb, keyNumber, dataRef, key);
  if (LastOk() || LastError() != 0) return;
  if (mode > 0) {
    StepNext(fb, keyNumber, dataRef, key);
    return;
  }
  if (mode == 0) {
    SetError(ErrKeyRefNotFound);  // the cursor stays on the predecessor, or outside
    return;
  }
  SectionInfo& s = SectionOf(fb, keyNumber);
  if (s.PathDepth == 0) {
    SetError(ErrNoPrevKey);
    return;
  }
  // The cursor already stands on the predecessor: deliver it without a step.
  const PathEntry& at = s.Path[s.PathDepth];
  PageBuffer* buffer = GetPage(fb, at.PageRef, keyNumber);
  if (buffer == nullptr) {
    s.CursorValid = false;
    return;
  }
  const ItemView item = buffer->Page.Item(at.ItemIndex);
  key.Length = static_cast<uint8_t>(std::min<int>(item.KeyLength(), kMaxKeyLength));
  std::memcpy(key.Bytes, item.Key() + 1, key.Length);
  dataRef = item.DataRef();
  ResetStatus();
}

void SearchKeyAndRef(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  FindKeyAndRef(fb, keyNumber, dataRef, key, 1);
  // Past the end: the cursor is outside, so the step back delivers the last entry.
  if (LastError() == ErrNoNextKey) StepPrev(fb, keyNumber, dataRef, key);
}

bool KeyExists(FileBlock* fb, int16_t keyNumber, int32_t dataRef, const Key& key) {
  ResetStatus();
  const SectionInfo& s = SectionOf(fb, keyNumber);
  int32_t page = s.Root;
  // Its own descent, recording no path; bounded like every descent, so a damaged file whose
  // pages point in a circle cannot hold it forever.
  for (int level = 1; page != 0; ++level) {
    if (level > kMaxDepth) {
      SetError(ErrIndexTooDeep);
      return false;
    }
    PageBuffer* buffer = GetPage(fb, page, keyNumber);
    if (buffer == nullptr) return false;
    const PageSearch search = SearchPage(buffer->Page, key, dataRef, s.AllowDuplicates != 0);
    if (search.Found) return true;
    page = buffer->Page.PointerChild(search.R);
  }
  return false;
}

void DeleteAllKeys(FileBlock* fb, int16_t keyNumber) {
  DropPages(fb, keyNumber);
  // The old pages are abandoned in place; the next page taken is slot 1 again.
  SectionInfo& s = SectionOf(fb, keyNumber);
  s.FirstFree = -1;
  s.FreeCount = 0;
  s.SlotCount = 0;
  s.Root = 0;
  s.KeyTotal = 0;
  s.PathDepth = 0;
  s.HeaderDirty = true;
}

}  // namespace kestro
