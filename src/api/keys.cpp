// Exported key operations. By-value keys are copied and cut to 50 bytes; var keys are the
// caller's 51-byte KeyString, copied in and written back whole.
#include "api/api_frame.h"
#include "btree/cursor.h"
#include "btree/insert.h"
#include "btree/rank.h"
#include "btree/remove.h"
#include "btree/verify.h"

#include <cstdio>

using namespace kestro;

namespace {

// Runs work on a copy of the caller's var key and writes the copy back.
template <typename Work>
void WithVarKey(unsigned char* key, Work&& work) {
  Key copy = Key::FromBuffer(key);
  work(copy);
  copy.CopyOut(key);
}

}  // namespace

extern "C" void BTFINDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] { FindKey(fb, keyNumber, *dataRef, copy); });
}

extern "C" void BTSEARCHKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                            unsigned char* key) {
  KeyCall(fb, keyNumber,
          [&] { WithVarKey(key, [&](Key& k) { SearchKey(fb, keyNumber, *dataRef, k); }); });
}

extern "C" void BTADDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                         const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] {
    InsertKey(fb, keyNumber, dataRef, copy);
    if (!LastOk() && LastError() == 0) SetError(ErrDuplicateKey);
  });
}

extern "C" void BTDELETEKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                            const unsigned char* key) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] {
    RemoveKey(fb, keyNumber, dataRef, copy);
    if (!LastOk() && LastError() == 0) SetError(ErrDeleteKeyNotFound);
  });
}

extern "C" void BTCLEARKEY(FileBlockHandle fb, int16_t keyNumber) {
  KeyCall(fb, keyNumber, [&] { ClearKey(fb, keyNumber); });
}

extern "C" void BTNEXTKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          unsigned char* key) {
  KeyCall(fb, keyNumber,
          [&] { WithVarKey(key, [&](Key& k) { NextKey(fb, keyNumber, *dataRef, k); }); });
}

extern "C" void BTPREVKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                          unsigned char* key) {
  KeyCall(fb, keyNumber,
          [&] { WithVarKey(key, [&](Key& k) { PrevKey(fb, keyNumber, *dataRef, k); }); });
}

extern "C" void BTFINDKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                                unsigned char* key, int16_t mode) {
  KeyCall(fb, keyNumber, [&] {
    WithVarKey(key, [&](Key& k) { FindKeyAndRef(fb, keyNumber, *dataRef, k, mode); });
  });
}

extern "C" void BTSEARCHKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                                  unsigned char* key) {
  KeyCall(fb, keyNumber,
          [&] { WithVarKey(key, [&](Key& k) { SearchKeyAndRef(fb, keyNumber, *dataRef, k); }); });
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
  KeyCall(fb, keyNumber, [&] { DeleteAllKeys(fb, keyNumber); });
}

extern "C" void BTKEYTORANK(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef,
                            const unsigned char* key, int32_t* rank) {
  Key copy = Key::From(key);
  KeyCall(fb, keyNumber, [&] { KeyToRank(fb, keyNumber, dataRef, copy, *rank); });
}

extern "C" void BTRANKTOKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef,
                            unsigned char* key, int32_t rank) {
  KeyCall(fb, keyNumber,
          [&] { WithVarKey(key, [&](Key& k) { RankToKey(fb, keyNumber, *dataRef, k, rank); }); });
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
