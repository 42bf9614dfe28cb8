// The list of file blocks and the key-number check.
#include "fileblock/file_block.h"

#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

void AppendFileBlock(FileBlock*& head, FileBlock* fb) {
  ResetStatus();
  if (head == nullptr) {
    head = fb;
    return;
  }
  FileBlock* last = head;
  while (last->Next != nullptr) last = last->Next;
  last->Next = fb;
}

void UnlinkFileBlock(FileBlock*& head, FileBlock* fb) {
  ResetStatus();
  if (head == nullptr) return;
  if (head == fb) {
    head = fb->Next;
    return;
  }
  for (FileBlock* previous = head; previous->Next != nullptr; previous = previous->Next) {
    if (previous->Next == fb) {
      previous->Next = fb->Next;
      return;
    }
  }
}

bool IsListedFileBlock(const FileBlock* fb) {
  if (fb == nullptr) return false;
  for (const FileBlock* listed = FileBlockList; listed != nullptr; listed = listed->Next)
    if (listed == fb) return true;
  return false;
}

bool CheckKeyNumber(FileBlock* fb, int16_t keyNumber) {
  // A failed open can leave a stored key count above 8 behind; key numbers past the eight
  // sections that exist are refused all the same.
  if (keyNumber < 1 || keyNumber > fb->FileKeyCount || keyNumber > kMaxKeys)
    SetError(ErrKeyNumberRange);
  return LastOk();
}

}  // namespace kestro::internal
