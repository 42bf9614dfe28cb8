// The cursor of a key index: the descent that places it on an entry (or just before the place
// where the entry would stand), its steps to the next and previous entry, the two lookups, and
// the navigation built on them: clearing the cursor, the next and previous entry (finding the
// position again from the caller's last entry when the cursor was invalidated), the lookups by
// key and data reference, the existence test that leaves the cursor alone, and emptying an index.
//
// The cursor records one PathEntry per level, at most five; a tree deeper than that (only a
// damaged file can hold one, since insertion refuses a sixth level) stops a descent with
// ErrIndexTooDeep instead of writing past the path.
#include "btree/cursor.h"

#include <algorithm>
#include <cstring>

#include "frame/status.h"
#include "kestro.h"
#include "pages/page_io.h"

namespace kestro::internal {

namespace {

// Pushes a level onto the path; false (status set) when the path is full.
bool PushLevel(SectionInfo& s, int32_t page, int itemIndex) {
  if (s.PathDepth >= kMaxDepth) {
    SetError(ErrIndexTooDeep);
    return false;
  }
  ++s.PathDepth;
  s.Path[s.PathDepth] = {page, static_cast<uint8_t>(itemIndex)};
  return true;
}

// The lookups replace an absent-key answer (no code, or a class-1 code) by their own code. Kept
// for compatibility: an absent key and an end of index passed both report the lookup's code
// (10200 or 10210), which callers test as the one "not found".
void ApplyLookupCode(int16_t code) {
  if (LastOk()) return;
  if (IsAbsent() || ErrorClassOf(LastError()) == ErrorClassKeyResult) SetError(code);
}

bool SameKey(const Key& a, const Key& b) {
  return a.Length == b.Length && std::memcmp(a.Bytes, b.Bytes, a.Length) == 0;
}

}  // namespace

void DeliverItem(const ItemView& item, int32_t& dataRef, Key& key) {
  key.Length = static_cast<uint8_t>(std::min<int>(item.KeyLength(), kMaxKeyLength));
  std::memcpy(key.Bytes, item.Key() + 1, key.Length);
  dataRef = item.DataRef();
}

void FindPath(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  ResetStatus();
  SectionInfo& s = SectionOf(fb, keyNumber);
  s.CursorValid = false;
  TruncateKey(key, s.KeyLength);
  bool found = false;
  s.PathDepth = 0;
  int32_t page = s.Root;
  while (page != 0 && !found) {
    if (!PushLevel(s, page, 0)) return;
    PageBuffer* buffer = GetPage(fb, page, keyNumber);
    if (buffer == nullptr) return;
    const Page p = buffer->Page();
    const PageSearch search = SearchPage(p, key, dataRef, s.AllowDuplicates != 0);
    int r = search.R;
    if (search.Found) {
      found = true;
      dataRef = p.ItemDataRef(search.M);
      r = search.M;
    } else {
      page = p.PointerChild(r);
    }
    s.Path[s.PathDepth].ItemIndex = static_cast<uint8_t>(r);
  }
  // Not found: stand on the predecessor, the last level whose pointer has an item to its left.
  if (!found) {
    while (s.PathDepth > 0 && s.Path[s.PathDepth].ItemIndex == 0) --s.PathDepth;
  }
  s.CursorValid = true;
  if (!found) SetAbsent();  // the callers choose a code
}

void StepNext(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  ResetStatus();
  SectionInfo& s = SectionOf(fb, keyNumber);
  if (!s.CursorValid) {
    SetError(ErrNextCursorInvalid);
    return;
  }
  s.CursorValid = false;
  PageBuffer* buffer = nullptr;
  int32_t page = s.Root;
  if (s.PathDepth > 0) {
    const PathEntry& at = s.Path[s.PathDepth];
    buffer = GetPage(fb, at.PageRef, keyNumber);
    if (buffer == nullptr) return;
    page = buffer->Page().PointerChild(at.ItemIndex);
  }
  // Down the leftmost edge of the subtree right of the cursor.
  while (page != 0) {
    if (!PushLevel(s, page, 0)) return;
    buffer = GetPage(fb, page, keyNumber);
    if (buffer == nullptr) return;
    page = buffer->Page().Child0();
  }
  if (s.PathDepth > 0) {
    // Up while the level's items are used up; buffer holds the page of the current level.
    while (s.PathDepth > 1 && s.Path[s.PathDepth].ItemIndex == buffer->Page().ItemCount()) {
      --s.PathDepth;
      buffer = GetPage(fb, s.Path[s.PathDepth].PageRef, keyNumber);
      if (buffer == nullptr) return;
    }
    PathEntry& at = s.Path[s.PathDepth];
    if (at.ItemIndex < buffer->Page().ItemCount()) {
      ++at.ItemIndex;
      DeliverItem(buffer->Page().Item(at.ItemIndex), dataRef, key);
    } else {
      s.PathDepth = 0;  // past the last entry of the root
    }
  }
  if (s.PathDepth == 0) SetError(ErrNoNextKey);
  s.CursorValid = true;
}

void StepPrev(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  ResetStatus();
  SectionInfo& s = SectionOf(fb, keyNumber);
  if (!s.CursorValid) {
    SetError(ErrPrevCursorInvalid);
    return;
  }
  s.CursorValid = false;
  PageBuffer* buffer = nullptr;
  int32_t page = s.Root;
  if (s.PathDepth > 0) {
    PathEntry& at = s.Path[s.PathDepth];
    buffer = GetPage(fb, at.PageRef, keyNumber);
    if (buffer == nullptr) return;
    --at.ItemIndex;
    page = buffer->Page().PointerChild(at.ItemIndex);
  }
  // Down the rightmost edge of the subtree left of the cursor.
  while (page != 0) {
    buffer = GetPage(fb, page, keyNumber);
    if (buffer == nullptr) return;
    const int count = buffer->Page().ItemCount();
    if (!PushLevel(s, page, count)) return;
    page = buffer->Page().PointerChild(count);
  }
  if (s.PathDepth > 0) {
    while (s.PathDepth > 1 && s.Path[s.PathDepth].ItemIndex == 0) {
      --s.PathDepth;
      buffer = GetPage(fb, s.Path[s.PathDepth].PageRef, keyNumber);
      if (buffer == nullptr) return;
    }
    const PathEntry& at = s.Path[s.PathDepth];
    if (at.ItemIndex > 0) {
      DeliverItem(buffer->Page().Item(at.ItemIndex), dataRef, key);
    } else {
      s.PathDepth = 0;  // before the first entry of the root
    }
  }
  if (s.PathDepth == 0) SetError(ErrNoPrevKey);
  s.CursorValid = true;
}

void FindKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  dataRef = 0;
  FindPath(fb, keyNumber, dataRef, key);
  if (IsAbsent() && SectionOf(fb, keyNumber).AllowDuplicates != 0) {
    // With duplicates the search was for (key, 0): the first duplicate, if any, follows.
    Key probe = key;
    StepNext(fb, keyNumber, dataRef, probe);
    if (LastOk() && !SameKey(probe, key)) SetAbsent();
  }
  ApplyLookupCode(ErrKeyNotFound);
}

void SearchKey(FileBlock* fb, int16_t keyNumber, int32_t& dataRef, Key& key) {
  dataRef = 0;
  FindPath(fb, keyNumber, dataRef, key);
  if (IsAbsent()) StepNext(fb, keyNumber, dataRef, key);
  ApplyLookupCode(ErrNoKeyAtOrAfter);
}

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
  if (!IsAbsent()) return;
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
  DeliverItem(buffer->Page().Item(at.ItemIndex), dataRef, key);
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
    const PageSearch search = SearchPage(buffer->Page(), key, dataRef, s.AllowDuplicates != 0);
    if (search.Found) return true;
    page = buffer->Page().PointerChild(search.R);
  }
  return false;
}

void DeleteAllKeys(FileBlock* fb, int16_t keyNumber) {
  DropPages(fb, keyNumber);
  // Kept for compatibility: the old pages are abandoned in place (the file keeps its length) and
  // the next page taken is slot 1 again, where earlier versions put it too.
  SectionInfo& s = SectionOf(fb, keyNumber);
  s.FirstFree = -1;
  s.FreeCount = 0;
  s.SlotCount = 0;
  s.Root = 0;
  s.KeyTotal = 0;
  s.PathDepth = 0;
  s.HeaderDirty = true;
}

}  // namespace kestro::internal
