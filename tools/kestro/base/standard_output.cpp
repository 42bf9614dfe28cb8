// Standard output through write(2).
#include "base/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace kestro_cli {

StandardOutput::StandardOutput() {
  setp(buffer_, buffer_ + sizeof buffer_);
  // From here on, text sent to std::cout lands in buffer_; the old buffer is kept for the
  // destructor to restore.
  previous_ = std::cout.rdbuf(this);
}

StandardOutput::~StandardOutput() {
  Flush();
  std::cout.rdbuf(previous_);
}

bool StandardOutput::WriteOut(const char* data, size_t size) {
  // error_ is sticky: after one failure later calls write nothing and return false.
  while (size > 0 && error_ == 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return error_ == 0;
}

bool StandardOutput::Flush() {
  const bool written = WriteOut(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(buffer_, buffer_ + sizeof buffer_);  // what could not be written is given up
  return written;
}

std::string StandardOutput::failure() const {
  return error_ == 0 ? std::string() : std::strerror(error_);
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  // An eof argument asks only for room, so success is reported without storing a character.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StandardOutput::xsputn(const char* s, std::streamsize n) {
  if (n > epptr() - pptr()) {
    if (!Flush()) return 0;
    // A block larger than the whole buffer is written directly; the flush before it keeps the
    // output in order.
    if (n > epptr() - pptr()) return WriteOut(s, static_cast<size_t>(n)) ? n : 0;
  }
  std::memcpy(pptr(), s, static_cast<size_t>(n));
  pbump(static_cast<int>(n));
  return n;
}

int StandardOutput::sync() { return Flush() ? 0 : -1; }

}  // namespace kestro_cli
