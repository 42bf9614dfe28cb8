// File names: finding and forcing a name's extension, storing a finished name in a DosFile, and
// turning a DOS name into a host path.
#pragma once

#include <cstdint>
#include <string>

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

// The host path of a DOS name: backslashes become slashes and a leading drive ("C:") is dropped.
std::string HostPath(const char* dosName);

}  // namespace kestro::internal
