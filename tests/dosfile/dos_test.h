// A fixture for the DOS layer's tests: a scratch directory, DosFiles named in it, and clean
// fault hooks, counters and status at the start of each test.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "dosfile/dos_file.h"
#include "dosfile/file_names.h"
#include "frame/status.h"
#include "support/kestro_test.h"

namespace dos_test {

// A DosFile that closes its descriptor (without the DOS layer) when the test ends.
struct ScopedFile {
  kestro::internal::DosFile file;
  ScopedFile() = default;
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() {
    if (file.Handle >= 0) ::close(file.Handle);
  }
  kestro::internal::DosFile& operator*() { return file; }
  kestro::internal::DosFile* operator->() { return &file; }
};

class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KestroResetFaults();
    KestroResetIoCounters();
    kestro::internal::ResetStatus();
  }
  void TearDown() override { KestroResetFaults(); }

  std::string Path(std::string_view leaf) const { return dir_.file(leaf); }

  // Gives the DosFile the name of leaf in the scratch directory (Handle -1).
  void Name(ScopedFile& f, std::string_view leaf) const { NameAs(f, Path(leaf)); }
  static void NameAs(ScopedFile& f, const std::string& name) {
    kestro::internal::SetDosFileName(f.file, kestro::internal::PathString::From(name));
  }

  // Writes bytes into leaf and opens it with the mode; the status must be ok afterwards.
  void OpenWith(ScopedFile& f, std::string_view leaf, const std::vector<uint8_t>& bytes,
                uint8_t mode = kestro::internal::kDefaultOpenMode) {
    kestro_test::WriteFileBytes(Path(leaf), bytes);
    Name(f, leaf);
    kestro::internal::ResetStatus();
    kestro::internal::DosOpen(*f, mode);
    ASSERT_EQ(kestro_test::Status(), kestro_test::Ok());
    ASSERT_GE(f->Handle, 0);
  }

  static KestroIoCounters Counters() {
    KestroIoCounters c{};
    KestroGetIoCounters(&c);
    return c;
  }

  kestro_test::ScratchDir dir_;
};

// 0, 1, 2, ... as bytes.
inline std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

}  // namespace dos_test
