// load's input read from a file descriptor, one read(2) per request: rows that come down a pipe
// are parsed as they arrive, a named pipe is opened once and read once, and Ctrl-C (or SIGTERM)
// ends the input at once even while a read waits on a pipe that stays open (tail -f | kestro).
#pragma once

#include <streambuf>
#include <string>

namespace kestro_cli {

class DescriptorInput : public std::streambuf {
 public:
  // "-" is stdin; anything else is opened for reading, refused (a usage error naming the cause)
  // when it is a directory or cannot be read.
  explicit DescriptorInput(const std::string& name);
  ~DescriptorInput() override;
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  // The cause of a read that failed (the input then ended early); empty when none did.
  std::string failure() const;
  // A regular file, whose lines can be counted beforehand for a progress bar.
  bool regular() const { return regular_; }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  std::streamsize ReadSome(char* s, size_t n);

  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace kestro_cli
