// Exported key operations. By-value keys are copied and cut to 50 bytes; var keys are the
// caller's 51-byte KeyString, worked on as a copy and written back only when an entry is
// delivered, apart from the shortening that a descent from the caller's key makes in place.
// The operations that change an index refuse a file block that is not open.
#include "api/api_frame.h"
#include "btree/cursor.h"
#include "btree/insert.h"
#include "btree/rank.h"
#include "btree/remove.h"
#include "btree/verify.h"

#include <cstdio>

using namespace kestro::internal;

namespace {

// Whether the lookup descends from the caller's key (FindPath), which shortens that key in
// place to the index's key length whatever the lookup then finds.
enum class Descent { FromCallersKey, None };

// The descent's shortening of the caller's buffer: a length byte above KeyLength becomes
// KeyLength; no key byte is written.
void ShortenInPlace(unsigned char* key, const SectionInfo& section) {
  if (key[0] > section.KeyLength) key[0] = static_cast<unsigned char>(section.KeyLength);
}

// Runs work on copies of the caller's var key and dataRef; both are written back only when the
// operation delivered an entry, so an outcome without one leaves every byte as the caller left it
// but for the shortening of a descent. The descent shortens its key before anything else can
// fail or deliver, so shortening the caller's buffer first has the same outcome.
template <typename Work>
void WithVarEntry(FileBlock* fb, int16_t keyNumber, Descent descent, int32_t* dataRef,
                  unsigned char* key, Work&& work) {
  Key copy = Key::FromBuffer(key);
  int32_t ref = *dataRef;
  if (descent == Descent::FromCallersKey) ShortenInPlace(key, SectionOf(fb, keyNumber));
  work(ref, copy);
  if (!LastOk()) return;
  copy.CopyOut(key);
  *dataRef = ref;
}

// The steps find their place again from the caller's entry exactly when the cursor is not
// valid; from a valid cursor they read no key of the caller's.
Descent StepDescent(const FileBlock* fb, int16_t keyNumber) {
  return SectionOf(fb, keyNumber).CursorValid ? Descent::None : Descent::FromCallersKey;
}

// The page of a closed file block may still sit in a buffer, so a change would seem to succeed
// and then be lost: the changing operations refuse it, as the record operations do.
bool RefuseClosed(const FileBlock* fb) {
  if (fb->IsOpen) return false;
  SetError(ErrBadHandle);
  return true;
}

}  // namespace

extern "C" void BTFINDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] { FindKey(fb, keyNumber, *dataRef, copy); });
}

extern "C" void BTSEARCHKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                            unsigned char* key) {
  // dataRef is 0 when nothing is at or after the key, as the lookup defines.
  KeyCall(fb, keyNumber, [&] {
    Key copy = Key::FromBuffer(key);
    ShortenInPlace(key, SectionOf(fb, keyNumber));
    SearchKey(fb, keyNumber, *dataRef, copy);
    if (LastOk()) copy.CopyOut(key);
  });
}

extern "C" void BTADDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                         const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] {
    if (RefuseClosed(fb)) return;
    InsertKey(fb, keyNumber, dataRef, copy);
    if (IsAbsent()) SetError(ErrDuplicateKey);
  });
}

extern "C" void BTDELETEKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                            const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] {
    if (RefuseClosed(fb)) return;
    RemoveKey(fb, keyNumber, dataRef, copy);
    if (IsAbsent()) SetError(ErrDeleteKeyNotFound);
  });
}

extern "C" void BTCLEARKEY(FileBlockHandle fb, int16_t keyNumber) {
  KeyCall(fb, keyNumber, [&] { ClearKey(fb, keyNumber); });
}

extern "C" void BTNEXTKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          unsigned char* key) {
  KeyCall(fb, keyNumber, [&] {
    WithVarEntry(fb, keyNumber, StepDescent(fb, keyNumber), dataRef, key,
                 [&](int32_t& ref, Key& k) { NextKey(fb, keyNumber, ref, k); });
  });
}

extern "C" void BTPREVKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          unsigned char* key) {
  KeyCall(fb, keyNumber, [&] {
    WithVarEntry(fb, keyNumber, StepDescent(fb, keyNumber), dataRef, key,
                 [&](int32_t& ref, Key& k) { PrevKey(fb, keyNumber, ref, k); });
  });
}

extern "C" void BTFINDKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                                unsigned char* key, int16_t mode) {
  KeyCall(fb, keyNumber, [&] {
    WithVarEntry(fb, keyNumber, Descent::FromCallersKey, dataRef, key,
                 [&](int32_t& ref, Key& k) { FindKeyAndRef(fb, keyNumber, ref, k, mode); });
  });
}

extern "C" void BTSEARCHKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                                  unsigned char* key) {
  KeyCall(fb, keyNumber, [&] {
    WithVarEntry(fb, keyNumber, Descent::FromCallersKey, dataRef, key,
                 [&](int32_t& ref, Key& k) { SearchKeyAndRef(fb, keyNumber, ref, k); });
  });
}

extern "C" bool BTKEYEXISTS(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                            const unsigned char* key) {
  const Key copy = Key::From(key);
  return KeyCall(fb, keyNumber, false, [&] { return KeyExists(fb, keyNumber, dataRef, copy); });
}

extern "C" int32_t BTUSEDKEYS(FileBlockHandle fb, int16_t keyNumber) {
  return KeyCall(fb, keyNumber, int32_t{0}, [&] { return fb->Sections[keyNumber].KeyTotal; });
}

extern "C" void BTDELETEALLKEYS(FileBlockHandle fb, int16_t keyNumber) {
  KeyCall(fb, keyNumber, [&] {
    if (!RefuseClosed(fb)) DeleteAllKeys(fb, keyNumber);
  });
}

extern "C" void BTKEYTORANK(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                            const unsigned char* key, int32_t* rank) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] { KeyToRank(fb, keyNumber, dataRef, copy, *rank); });
}

extern "C" void BTRANKTOKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                            unsigned char* key, int32_t rank) {
  KeyCall(fb, keyNumber, [&] {
    // A rank lookup builds its own path and reads no key of the caller's.
    WithVarEntry(fb, keyNumber, Descent::None, dataRef, key,
                 [&](int32_t& ref, Key& k) { RankToKey(fb, keyNumber, ref, k, rank); });
  });
}

// Checks the index without touching the pair, the cursor or the ring order.
extern "C" bool KestroVerifyIndex(FileBlockHandle fb, int16_t keyNumber, char* message,
                                  size_t size) {
  return Untouched([&] {
    if (!IsListedFileBlock(fb) || keyNumber < 1 || keyNumber > fb->FileKeyCount) {
      if (message != nullptr && size > 0) {
        snprintf(message, size, "%s", "no such file block or key number");
      }
      return false;
    }
    return VerifyIndex(fb, keyNumber, message, size);
  });
}
