// Input through read(2), waiting in poll(2) so that a stop signal is seen while nothing comes.
#include "base/descriptor_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/interrupt.h"

namespace kestro_cli {

DescriptorInput::DescriptorInput(const std::string& name) {
  if (name == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) UsageError(name + ": cannot be read: " + std::strerror(errno));
    owned_ = true;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (owned_) ::close(fd_);
      UsageError(name + ": is a directory, not an input file");
    }
    regular_ = S_ISREG(st.st_mode);
  }
  setg(buffer_, buffer_, buffer_);
}

DescriptorInput::~DescriptorInput() {
  if (owned_) ::close(fd_);
}

std::string DescriptorInput::failure() const {
  return error_ == 0 ? std::string() : std::strerror(error_);
}

// Up to n bytes, at least one unless the input ended, failed or a stop signal came.
std::streamsize DescriptorInput::ReadSome(char* s, size_t n) {
  while (error_ == 0 && !StopRequested()) {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 200);  // the signal handler restarts reads, not polls
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t got = ::read(fd_, s, n);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN) error_ = errno;
  }
  return 0;
}

DescriptorInput::int_type DescriptorInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::streamsize got = ReadSome(buffer_, sizeof buffer_);
  setg(buffer_, buffer_, buffer_ + got);
  return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize DescriptorInput::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (gptr() < egptr()) {  // what underflow buffered first
    const std::streamsize held = std::min<std::streamsize>(n, egptr() - gptr());
    std::memcpy(s, gptr(), static_cast<size_t>(held));
    gbump(static_cast<int>(held));
    return held;
  }
  return ReadSome(s, static_cast<size_t>(n));
}

}  // namespace kestro_cli
