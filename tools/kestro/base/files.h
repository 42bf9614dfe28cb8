// The files of a file block as the host sees them, beside the library: their lengths, and
// cutting off bytes that lie beyond what the headers count.
#pragma once

#include <cstdint>
#include <string>

namespace kestro_cli {

// The length of a file in bytes; -1 when it cannot be examined (missing, no access).
int64_t FileLength(const std::string& name);

// Cuts a file to length bytes; false (errno set) when the host refuses.
bool TruncateFile(const std::string& name, int64_t length);

// The cause of the system call that just failed, for a message ("No space left on device");
// `otherwise` when it left no error number (a stream that failed in its own way).
std::string LastCause(const std::string& otherwise = "the write failed");

}  // namespace kestro_cli
