// The tool's standard output, written through a buffer of its own that remembers the first
// write that failed (a full disk, /dev/full, a closed pipe): a command whose output did not
// arrive must not exit 0, and the message names the cause.
#pragma once

#include <streambuf>
#include <string>

namespace kestro_cli {

class StandardOutput : public std::streambuf {
 public:
  StandardOutput();
  ~StandardOutput() override;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // Writes out what is buffered; false when any write failed, so far or now.
  bool Flush();
  // The cause of the first failed write ("No space left on device"); empty when none failed.
  std::string failure() const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool WriteOut(const char* data, size_t size);

  char buffer_[1 << 16];
  int error_ = 0;  // errno of the first failed write
  std::streambuf* previous_ = nullptr;
};

}  // namespace kestro_cli
