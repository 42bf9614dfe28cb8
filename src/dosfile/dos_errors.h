// DOS error numbers: the host conditions they stand for, and the library code each operation
// reports for them.
#pragma once

#include <cstdint>

#include "dosfile/file_names.h"

namespace kestro::internal {

// The DOS error numbers the library tells apart; every other condition is kDosAccessDenied.
constexpr int16_t kDosFileNotFound = 2;
constexpr int16_t kDosPathNotFound = 3;
constexpr int16_t kDosNoHandle = 4;
constexpr int16_t kDosAccessDenied = 5;
constexpr int16_t kDosInvalidHandle = 6;
constexpr int16_t kDosInvalidAccess = 12;

// The operation families of the mapping table.
enum class DosOperation { Create, Open, Close, Delete, Transfer };

int16_t LibraryCodeFor(DosOperation operation, int16_t dosError);

// A host errno of a call that named a file: ENOENT is "file not found" when the directory part
// of the path exists and "path not found" when it does not.
int16_t DosErrorForPath(int hostError, const HostName& hostPath);

// A host errno of a call on a descriptor. EBADF on a descriptor that is open (a write through a
// read-only open, a read through a write-only one) is "access denied", not "invalid handle".
int16_t DosErrorForHandle(int hostError, int descriptor);

}  // namespace kestro::internal
