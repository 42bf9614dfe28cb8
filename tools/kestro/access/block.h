// The file block a command works on, for the length of the command: the task whose data path is
// FILE's directory and the file block, through the C++ layer, and the checks that turn a failed
// call into a ToolError naming the file and the library's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_path.h"
#include "kestro.hpp"

namespace kestro_cli {

// Writing commands open with mode 18: read and write, others denied both. Reading commands open
// with 0x20: read only, others denied writing, so they run beside another program that reads
// the files, and never change them: the library writes and syncs nothing when a file block opened
// for reading is closed.
enum class Access { ReadWrite, ReadOnly };
constexpr uint8_t kReadWriteMode = 18;
constexpr uint8_t kReadOnlyMode = 0x20;

class Block {
 public:
  explicit Block(const FilePath& path);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Declares the file block; create and rebuild use the declaration, open takes what the files
  // hold. Declaring again replaces the previous file block (which is closed first).
  void Declare(int recordLength, const std::vector<kestro::KeySpec>& keys);
  // Makes new, empty files, emptying files that are there.
  void Create();
  // A read-write open first checks that the files were closed cleanly and refuses, naming
  // kestro rebuild, when they were not (see clean_close.h); a read-only one warns on stderr.
  void Open(Access access);
  // The tag of the files' last commit (see Checkpoint), read through an open for reading that is
  // closed again (a close after writing would commit anew); empty when there is none or the
  // files do not open.
  std::string ReadLastCommit();
  // When that commit has a tag, the files may hold more than it: the open's rollback cuts off
  // what was written after it, but a journal of an earlier build, which did not cover the records
  // and index rows added since, left them beyond the headers. They are cut off here, so that the
  // files are as that commit left them.
  void CutBackToLastCommit();
  // Opens, and returns the outcome instead of throwing.
  kestro::Status TryOpen(Access access);
  void Rebuild();
  void Close();
  // Makes the files on disk agree with what is open: every page and both headers written, so a
  // plain open after a crash finds everything up to here. A tag (at most KestroCommitTagMax
  // bytes) is kept with this commit: after a crash, LastCommitTag of the next open tells it.
  void Checkpoint(const std::string& tag = {});
  // The tag of the commit the files show: the one a crash rolled them back to, or the last
  // Checkpoint's; empty when that commit had none (a close commits without one).
  std::string LastCommitTag() const;

  kestro::FileBlock& fb() { return fb_; }
  const kestro::FileBlock& fb() const { return fb_; }
  kestro::Index index(int key) const { return fb_.index(key); }
  const FilePath& path() const { return path_; }
  bool isOpen() const { return open_; }

  // Geometry from the examination extensions.
  KestroFileBlockInfo Geometry() const;
  KestroSectionInfo Section(int section) const;
  int keyCount() const;
  std::vector<kestro::KeySpec> keySpecs() const;  // each key's length and duplicates flag
  int32_t recordLength() const { return Section(0).slotSize; }

  // A key as index `key` compares it: cut to the key's length, as the library cuts every key.
  std::string CutKey(int key, const std::string& bytes) const;
  // The entries of index `key` in order, from the first or from the first at or after *from,
  // each with its rank, until visit returns false; a step that fails throws.
  using EntryVisit = std::function<bool(const kestro::Entry& entry, int64_t rank)>;
  void ForEachEntry(int key, const std::string* from, const EntryVisit& visit) const;

  // Throws a ToolError (exit 2 unless given) when the call failed:
  // "<FILE>: <what>: ErrXxx (code): text".
  void Check(const kestro::Status& status, const std::string& what, int exitCode = 2) const;
  template <class T>
  T Check(kestro::expected<T, kestro::Status> result, const std::string& what,
          int exitCode = 2) const {
    if (!result) FailWith(what, result.error(), exitCode);
    return std::move(*result);
  }
  [[noreturn]] void FailWith(const std::string& what, const kestro::Status& status,
                             int exitCode = 2) const;

 private:
  FilePath path_;
  kestro::Task task_;
  mutable kestro::FileBlock fb_;  // its Index views are handed out from const commands too
  bool open_ = false;
  Access access_ = Access::ReadWrite;
};

// Record images as the C++ layer takes and fills them.
inline kestro::Bytes RecordBytes(const uint8_t* record, size_t length) {
  return std::string_view(reinterpret_cast<const char*>(record), length);
}
inline kestro::Bytes RecordBytes(const std::vector<uint8_t>& record) {
  return RecordBytes(record.data(), record.size());
}
inline std::span<std::byte> RecordBuffer(std::vector<uint8_t>& record) {
  return std::as_writable_bytes(std::span<uint8_t>(record));
}

// Sizes the library's page pool from --cache and its record cache from --record-cache (or
// --write-behind), once, before the first file block is opened.
void ApplyCacheSize();

// A --key option: LEN (1..50, unique), LEN:unique or LEN:dup; a usage error otherwise.
kestro::KeySpec ParseKeySpec(const std::string& text);

}  // namespace kestro_cli
