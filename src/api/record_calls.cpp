// Exported record operations.
#include "api/api_frame.h"
#include "fileblock/records.h"

using namespace kestro::internal;

// Wraps the record operations of fileblock/records.h in FileBlockCall for outside callers; the
// three counts at the end come straight from the counters held in section 0, with no record read
// in their bodies.
extern "C" void BTADDREC(FileBlockHandle fb, int32_t* n, const void* buffer) {
  FileBlockCall(fb, [&] { AddRecord(fb, *n, buffer); });
}

extern "C" void BTGETREC(FileBlockHandle fb, int32_t n, void* buffer) {
  FileBlockCall(fb, [&] { GetRecord(fb, n, buffer); });
}

extern "C" void BTPUTREC(FileBlockHandle fb, int32_t n, const void* buffer) {
  FileBlockCall(fb, [&] { PutRecord(fb, n, buffer); });
}

extern "C" void BTDELETEREC(FileBlockHandle fb, int32_t n) {
  FileBlockCall(fb, [&] { DeleteRecord(fb, n); });
}

// The body dereferences got to bind it as a reference, so it must point to a valid int32_t.
extern "C" void BTGETBLOCK(FileBlockHandle fb, int32_t first, int32_t count, void* buffer,
                           int32_t* got) {
  FileBlockCall(fb, [&] { GetBlock(fb, first, count, buffer, *got); });
}

extern "C" void BTGETRECORDINFO(FileBlockHandle fb, int32_t n, int32_t* offset, int32_t* length,
                                int16_t* handle) {
  FileBlockCall(fb, [&] { GetRecordInfo(fb, n, *offset, *length, *handle); });
}

extern "C" int32_t BTUSEDRECS(FileBlockHandle fb) {
  return FileBlockCall(fb, int32_t{0}, [&] {
    const SectionInfo& s = fb->Sections[0];
    // Free slots stay inside SlotCount, so they are taken off: 10 slots with 3 free give 7.
    return s.SlotCount - s.FreeCount;
  });
}

extern "C" int32_t BTFREERECS(FileBlockHandle fb) {
  return FileBlockCall(fb, int32_t{0}, [&] { return fb->Sections[0].FreeCount; });
}

// Counts free slots too, so it can exceed BTUSEDRECS: 10 slots with 3 free give 10 here.
extern "C" int32_t BTLASTREC(FileBlockHandle fb) {
  return FileBlockCall(fb, int32_t{0}, [&] { return fb->Sections[0].SlotCount; });
}
