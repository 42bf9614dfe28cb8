// A file block's switches (the rollback journal, write-behind) as Python properties, one shape for
// every class that offers them: read and set under the library lock, a refused setting raised
// naming the file block and the switch.
#pragma once

#include <pybind11/pybind11.h>

#include "call.h"
#include "objects.h"

namespace kestro_py {

struct BlockSwitch {
  const char* name;  // the property, as a failure names the call
  bool (kestro::FileBlock::*get)() const;
  kestro::Status (kestro::FileBlock::*set)(bool);
};

inline constexpr BlockSwitch kJournalSwitch{"journal", &kestro::FileBlock::journal,
                                            &kestro::FileBlock::set_journal};
inline constexpr BlockSwitch kWriteBehindSwitch{"write_behind", &kestro::FileBlock::write_behind,
                                                &kestro::FileBlock::set_write_behind};

inline bool ReadSwitch(FileBlockBox& box, const BlockSwitch& s) {
  LibraryCall call;
  return (box.block().*s.get)();
}

inline void SetSwitch(FileBlockBox& box, const BlockSwitch& s, bool on) {
  kestro::Status status;
  {
    LibraryCall call;
    status = (box.block().*s.set)(on);
  }
  Check(status, Where{box, s.name});
}

inline constexpr const char* kJournalDoc =
    "The rollback journal (on by default): flush() and a close that succeeds are commits, and\n"
    "after a crash an open shows exactly the last one. A change takes effect at the next open.";
inline constexpr const char* kWriteBehindDoc =
    "Write-behind for bulk work (off by default; needs a record cache): record writes stay\n"
    "in memory until flush(), the close, or the cache needs their room. A crash loses what\n"
    "changed since the last flush. Takes effect at once; turning it off writes what is held.";

// Adds the switch as a property of `cls`; boxOf gives the file block of the class's object.
template <class Class, class BoxOf>
void AddSwitch(Class& cls, const BlockSwitch& s, BoxOf boxOf, const char* doc) {
  using Self = typename Class::type;
  cls.def_property(
      s.name, [s, boxOf](Self& self) { return ReadSwitch(boxOf(self), s); },
      [s, boxOf](Self& self, bool on) { SetSwitch(boxOf(self), s, on); }, doc);
}

}  // namespace kestro_py
