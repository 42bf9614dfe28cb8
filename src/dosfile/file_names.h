// File names: finding and forcing a name's extension, storing a finished name in a DosFile, and
// turning a DOS name into a host path.
#pragma once

#include <cstdint>
#include <string_view>

#include "dosfile/dos_file.h"
#include "frame/short_string.h"

namespace kestro::internal {

using PathString = ShortString<79>;

inline constexpr std::string_view kDataExtension = "MDA";
inline constexpr std::string_view kIndexExtension = "MIN";

// True when the name's last "." is followed by no directory separator; dotPosition is the
// 1-based position of the last "." (0 when there is none) in either case.
bool HasExtension(const PathString& name, uint16_t& dotPosition);
PathString ForceExtension(const PathString& name, std::string_view extension);
void SetDosFileName(DosFile& file, const PathString& name);  // also sets Handle to -1

// A host path, NUL-terminated in a buffer of its own: no longer than the DOS name it comes from
// (at most 79 characters), so taking one never allocates.
struct HostName {
  char Text[80] = {};
  const char* c_str() const { return Text; }
  std::string_view View() const { return Text; }
};

// The host path of a DOS name: backslashes become slashes and a leading drive ("C:") is dropped.
HostName HostPath(const char* dosName);
// The directory a host path names a file in: "." when it has none, "/" for the root.
HostName DirectoryOf(const HostName& path);

}  // namespace kestro::internal
