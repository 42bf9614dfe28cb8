// The Task record of a registered caller, the registry of live tasks, and the library-wide open
// mode that every open of an existing file uses.
#pragma once

#include <cstdint>

#include "frame/short_string.h"

struct Task {
  kestro::internal::ShortString<67> DataPath;  // ends with a backslash, unless 67 characters long
  uint8_t OpenMode;                            // what BTGETOPENMODE reports; 18 after registration
  Task* Next;                                  // registry link
};

namespace kestro::internal {

// Library-wide, defined in api/library_state.cpp.
extern uint8_t LibraryOpenMode;  // 0 until the first registration
extern Task* TaskList;

// Allocates and registers a task with its data path; null when memory is exhausted.
Task* RegisterTask(const ShortString<67>& dataPath);
void UnregisterTask(Task* task);  // unlinks and frees it
// Compares against the registry; never reads through the pointer.
bool IsRegisteredTask(const Task* task);

}  // namespace kestro::internal
