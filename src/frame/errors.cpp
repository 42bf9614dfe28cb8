// The table of error codes: each code's constant name and a short description for people.
#include <cstdint>

#include "kestro.h"

namespace kestro::internal {
namespace {

// One row of the error table. Both strings are literals, which live as long as the program, so the
// exported functions can hand out the pointers directly and a caller must not free them.
struct ErrorEntry {
  // The search key. It should be unique in the table, because FindError stops at the first match
  // and a second row with the same code would never be reached.
  int16_t Code;
  const char* Name;
  const char* Text;
};

// The order of the rows carries no meaning, since the lookup compares codes one by one. A new
// error code needs a row here: without one, KestroErrorName answers with an empty string and
// KestroErrorText with "unknown error code".
constexpr ErrorEntry kErrors[] = {
    {ErrPathNotFound, "ErrPathNotFound", "the path does not exist"},
    {ErrTooManyFiles, "ErrTooManyFiles", "no free file handle"},
    {ErrFileNotFound, "ErrFileNotFound", "the file does not exist"},
    {ErrBadHandle, "ErrBadHandle", "invalid file or library handle"},
    {ErrBlockTooLarge, "ErrBlockTooLarge", "more than 65535 bytes asked for in one read"},
    {ErrOpenFailed, "ErrOpenFailed", "the file could not be opened (access denied or in use)"},
    {ErrNoPageMemory, "ErrNoPageMemory", "no memory for the page buffers"},
    {ErrPoolSizeRange, "ErrPoolSizeRange", "page pool size below 10 buffers"},
    {ErrPoolInUse, "ErrPoolInUse", "the page pool size cannot change while a file block is open"},
    {ErrKeyCountRange, "ErrKeyCountRange", "key count outside 0..8"},
    {ErrKeyDescLength, "ErrKeyDescLength", "key description is not two bytes per key"},
    {ErrRecordLengthRange, "ErrRecordLengthRange", "record length below 1"},
    {ErrKeyDescInvalid, "ErrKeyDescInvalid",
     "key description holds a length outside 1..50 or a duplicates flag other than 0 or 1"},
    {ErrTooManyKeysInFile, "ErrTooManyKeysInFile", "the data file records more than 8 keys"},
    {ErrShortRead, "ErrShortRead", "fewer bytes read than requested"},
    {ErrShortWrite, "ErrShortWrite", "fewer bytes written than requested (disk full?)"},
    {ErrNoFileBlockMemory, "ErrNoFileBlockMemory", "no memory for the file block"},
    {ErrFileNamesClash, "ErrFileNamesClash",
     "data and index file would get the same name (path too long)"},
    {ErrIndexLayout, "ErrIndexLayout", "a key section's page slot size is not valid"},
    {ErrIndexTooDeep, "ErrIndexTooDeep", "the index is, or would grow, deeper than five levels"},
    {ErrDosIo, "ErrDosIo", "file input/output failed"},
    {ErrInvalidOpenMode, "ErrInvalidOpenMode", "the open mode is not valid"},
    {ErrCloseFailed, "ErrCloseFailed", "closing the file block failed"},
    {ErrKeyNumberRange, "ErrKeyNumberRange", "key number outside 1..key count"},
    {ErrLockNotHeld, "ErrLockNotHeld", "the calling thread holds no lock of its own to release"},
    {ErrRecordNumber, "ErrRecordNumber", "record number outside the records of the file"},
    {ErrRecordFree, "ErrRecordFree", "the record is free: deleted and not added again"},
    {ErrKeyNotFound, "ErrKeyNotFound", "no key equal to the one given"},
    {ErrNoKeyAtOrAfter, "ErrNoKeyAtOrAfter", "no key equal to or after the one given"},
    {ErrDeleteKeyNotFound, "ErrDeleteKeyNotFound", "no entry with that key and data reference"},
    {ErrDuplicateKey, "ErrDuplicateKey", "the entry is already present"},
    {ErrNoNextKey, "ErrNoNextKey", "no key after the cursor"},
    {ErrNextCursorInvalid, "ErrNextCursorInvalid", "the cursor is not valid for a forward step"},
    {ErrNoPrevKey, "ErrNoPrevKey", "no key before the cursor"},
    {ErrPrevCursorInvalid, "ErrPrevCursorInvalid", "the cursor is not valid for a backward step"},
    {ErrKeyRefNotFound, "ErrKeyRefNotFound", "no entry equal to the key and data reference"},
    {ErrRankRange, "ErrRankRange", "no key of that rank"},
    {ErrCreateCloseFailed, "ErrCreateCloseFailed", "the new data file could not be closed"},
    {ErrIndexNotEmpty, "ErrIndexNotEmpty", "a sorted build needs an empty index"},
    {ErrNoSortMemory, "ErrNoSortMemory", "no memory for the sort of an index build"},
    {ErrJournalDamaged, "ErrJournalDamaged",
     "the file block's journal is damaged or cut short (nothing was changed)"},
    {ErrJournalForeign, "ErrJournalForeign",
     "the file block's journal was made for other files (nothing was changed)"},
    {ErrCommitTagLength, "ErrCommitTagLength",
     "a commit tag longer than 64 bytes, or a length without the tag"},
    {ErrCommitTagNoJournal, "ErrCommitTagNoJournal",
     "a tagged commit needs a file block open for writing with the journal"},
    {ErrDataFileChanged, "ErrDataFileChanged",
     "another program changed the data file's length while the record cache held it"},
};

// Walks the table from the top and returns a pointer into it, or null when no row has the code.
// Both exported functions rely on that null to choose their fallback.
const ErrorEntry* FindError(int16_t code) {
  for (const ErrorEntry& entry : kErrors)
    if (entry.Code == code) return &entry;
  return nullptr;
}

}  // namespace
}  // namespace kestro::internal

// Defined outside the namespace with C linkage, hence the fully qualified names in the body. It
// reads only constant data: it takes no library lock and leaves the status pair alone, so calling
// it after a failed operation does not disturb the error being reported.
extern "C" const char* KestroErrorName(int16_t code) {
  const kestro::internal::ErrorEntry* entry = kestro::internal::FindError(code);
  // A code without a row gives an empty string, not null, so the result can be printed or compared
  // without a null check.
  return entry == nullptr ? "" : entry->Name;
}

// Like KestroErrorName, it works from the constant table alone and never returns null.
extern "C" const char* KestroErrorText(int16_t code) {
  const kestro::internal::ErrorEntry* entry = kestro::internal::FindError(code);
  if (entry != nullptr) return entry->Text;
  // Reached only when the table has no row for the code, so 0 gets its own wording here and is not
  // reported as unknown.
  return code == 0 ? "no error" : "unknown error code";
}
