// One file block opened through the library for the length of a command: the task whose data
// path is FILE's directory, the file block, and the calls that turn a failed status pair into a
// ToolError naming the file and the library's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_path.h"
#include "kestro.h"
#include "kestro/values.hpp"

namespace kestro_cli {

using KeyDeclaration = kestro::KeySpec;

// Writing commands open with mode 18: read and write, others denied both. Reading commands open
// with 0x20: read only, others denied writing, so they run beside another program that reads
// the files, and never change them. The library still writes the data header when a file block
// is closed; opened for reading that write is refused by the host, and the tool ignores the
// refused close of a read-only session (nothing had changed).
enum class Access { ReadWrite, ReadOnly };
constexpr uint16_t kReadWriteMode = 18;
constexpr uint16_t kReadOnlyMode = 0x20;

class Store {
 public:
  explicit Store(const FilePath& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Declares the file block; create and rebuild use the declaration, open takes what the files
  // hold. Declaring again replaces the previous file block (which must be closed).
  void Declare(int recordLength, const std::vector<KeyDeclaration>& keys);
  void Create();
  // A read-write open first checks that the files were closed cleanly and refuses, naming
  // kestro rebuild, when they were not (see clean_close.h); a read-only one warns on stderr.
  void Open(Access access);
  // Opens, and returns the library's code instead of throwing (0 on success).
  int16_t TryOpen(Access access);
  void Rebuild();
  void Close();
  // Makes the files on disk agree with what is open: every page and both headers written, so a
  // plain open after a crash finds everything up to here.
  void Checkpoint();

  FileBlockHandle fb() const { return fb_; }
  const FilePath& path() const { return path_; }
  bool isOpen() const { return open_; }

  // Geometry from the library's examination extensions.
  KestroSectionInfo Section(int section) const;
  int keyCount() const;
  std::vector<KeyDeclaration> keyDeclarations() const;  // each key's length and duplicates flag
  int32_t recordLength() const { return Section(0).slotSize; }

  // Throws a ToolError (exit 2 unless given) when the last library call failed:
  // "<FILE>: <what>: ErrXxx (code): text".
  void Check(const std::string& what, int exitCode = 2) const;
  [[noreturn]] void FailWith(const std::string& what, int16_t code, int exitCode = 2) const;

 private:
  FilePath path_;
  TaskHandle task_ = nullptr;
  FileBlockHandle fb_ = nullptr;
  bool open_ = false;
  Access access_ = Access::ReadWrite;
};

// Sizes the library's page pool from --cache, once, before the first file block is opened.
void ApplyCacheSize();

// A --key option: LEN (1..50, unique), LEN:unique or LEN:dup; a usage error otherwise.
KeyDeclaration ParseKeyDeclaration(const std::string& text);

// A length-prefixed copy of text, as the library takes every string.
std::vector<unsigned char> LengthPrefixed(const std::string& text);

// Between std::string and the library's 51-byte KeyString.
void ToKeyString(const std::string& key, unsigned char* target);
std::string FromKeyString(const unsigned char* source);

}  // namespace kestro_cli
