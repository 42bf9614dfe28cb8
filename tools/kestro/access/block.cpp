// Opening, creating, rebuilding and closing one file block for a command.
#include "access/block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "access/clean_close.h"
#include "base/errors.h"
#include "base/settings.h"

namespace kestro_cli {

kestro::KeySpec ParseKeySpec(const std::string& text) {
  kestro::KeySpec key;
  std::string length = text;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    length = text.substr(0, colon);
    const std::string flag = text.substr(colon + 1);
    if (flag != "dup" && flag != "unique")
      UsageError("--key " + text + ": write LEN, LEN:dup or LEN:unique");
    key.duplicates = flag == "dup";
  }
  size_t used = 0;
  try {
    key.length = std::stoi(length, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != length.size() || key.length < 1 || key.length > 50) {
    UsageError("--key " + text + ": a key is 1..50 bytes long");
  }
  return key;
}

namespace {

void ApplyPagePoolSize() {
  const int64_t bytes = Settings().cacheBytes;
  // A size too small for ten buffers of any page gives the ring of ten; every other size is the
  // pool's memory, each buffer sized to the page it holds.
  const int64_t least = int64_t{10} * kestro::page_buffer_bytes();
  const kestro::Status sized =
      bytes < least ? kestro::set_page_pool_size(10) : kestro::set_page_pool_bytes(bytes);
  if (!sized) {
    Fail(kExitUsage, "--cache: a pool of " + std::to_string(bytes) +
                         " bytes cannot be made: " + kestro::to_string(sized));
  }
}

// Write-behind holds records in the record cache only: without --record-cache it takes one of
// its own, and with --record-cache 0 it holds nothing (every record is written through).
void ApplyRecordCacheSize() {
  int64_t bytes = Settings().recordCacheBytes;
  if (bytes < 0) bytes = Settings().writeBehind ? kWriteBehindCacheBytes : 0;
  if (bytes == 0) return;  // the library's own default: no record cache
  const kestro::Status sized = kestro::set_record_cache_size(bytes);
  if (!sized) {
    Fail(kExitUsage, "--record-cache: a cache of " + std::to_string(bytes) +
                         " bytes cannot be made: " + kestro::to_string(sized));
  }
}

}  // namespace

void ApplyCacheSize() {
  static bool applied = false;
  if (applied) return;
  applied = true;
  ApplyPagePoolSize();
  ApplyRecordCacheSize();
}

Block::Block(const FilePath& path) : path_(path) {
  ApplyCacheSize();
  auto task = kestro::Task::make(LibraryDataPath(path));
  if (!task) {
    Fail(kExitUsage,
         path.given + ": cannot register with the library: " +
             (task.error().code() == kestro::ErrNoTaskMemory ? std::string("out of memory")
                                                             : kestro::to_string(task.error())));
  }
  task_ = std::move(*task);
}

Block::~Block() {
  if (open_) {
    fb_.close();  // errors here were reported by Close() where they matter
    open_ = false;
  }
}

void Block::Declare(int recordLength, const std::vector<kestro::KeySpec>& keys) {
  if (open_) Close();
  fb_ = Check(task_.file_block(path_.name, recordLength, keys), "cannot declare the file block");
  // Held only by what this file block writes; an open for reading writes nothing.
  if (Settings().writeBehind) Check(fb_.set_write_behind(true), "cannot turn write-behind on");
}

void Block::Create() { Check(fb_.create(kestro::IfExists::Replace), "cannot create"); }

kestro::Status Block::TryOpen(Access access) {
  if (!fb_.handle()) Declare(1, {});
  access_ = access;
  task_.set_open_mode(access == Access::ReadOnly ? kReadOnlyMode : kReadWriteMode);
  const kestro::Status opened = fb_.open();
  open_ = opened.ok();
  return opened;
}

namespace {

enum class FileState { Missing, Directory, NotReadable, NotWritable, Usable };

FileState StateOf(const std::string& name, Access access) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return FileState::Missing;
  if (S_ISDIR(st.st_mode)) return FileState::Directory;
  if (::access(name.c_str(), R_OK) != 0) return FileState::NotReadable;
  if (access == Access::ReadWrite && ::access(name.c_str(), W_OK) != 0)
    return FileState::NotWritable;
  return FileState::Usable;
}

// What the library's code means for these files, found by looking at them: the library tells
// a directory, a missing permission and a file in use apart by none of its codes.
std::string OpenFailureCause(const FilePath& path, int16_t code, Access access) {
  struct stat st {};
  if (::stat(path.directory.c_str(), &st) != 0)
    return "the directory " + path.directory + " does not exist";
  if (!S_ISDIR(st.st_mode)) return path.directory + " is not a directory";
  for (const std::string& file : {path.dataFile(), path.indexFile()}) {
    const bool isData = file == path.dataFile();
    switch (StateOf(file, access)) {
      case FileState::Missing:
        if (isData) return file + " does not exist";
        if (code == ErrFileNotFound) {
          return file + " is missing (the data file declares keys; 'kestro rebuild' makes it anew)";
        }
        break;
      case FileState::Directory:
        return file + " is a directory, not a " + (isData ? "data" : "index") + " file";
      case FileState::NotReadable:
        return file + ": permission denied (not readable)";
      case FileState::NotWritable:
        return file + ": permission denied (not writable)";
      case FileState::Usable:
        break;
    }
  }
  if (code == ErrOpenFailed) {
    // A reader waits for a writer as a writer waits for anyone.
    return access == Access::ReadWrite
               ? "the files are in use by another program (--wait SECONDS retries)"
               : "the files are being written by another program (--wait SECONDS retries)";
  }
  return "";
}

// With --write-behind a full disk is met when held records are written back, at a checkpoint or
// the close, not at the record that filled it: the files are then as the last commit left them.
std::string HeldRecordsNote() {
  if (!Settings().writeBehind) return "";
  return "; with --write-behind the next open shows the files as of their last commit (a load's "
         "last checkpoint, or its start), and 'load --resume' goes on from there";
}

bool InUse(const FilePath& path, int16_t code, Access access) {
  return code == ErrOpenFailed &&
         OpenFailureCause(path, code, access).find("another program") != std::string::npos;
}

}  // namespace

void Block::Open(Access access) {
  // A writer refused for files that were not closed cleanly must not commit at its close (the
  // commit would drop the tag the rollback journal keeps of the last one): the files are checked
  // through an open for reading first, which writes nothing.
  bool checked = false;
  if (access == Access::ReadWrite && TryOpen(Access::ReadOnly).ok()) {
    RequireCleanClose(fb_, path_);
    Close();
    checked = true;
  }
  int16_t code = TryOpen(access).code();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(Settings().waitSeconds);
  while (code != 0 && InUse(path_, code, access) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    code = TryOpen(access).code();
  }
  if (code != 0) {
    const std::string cause = OpenFailureCause(path_, code, access);
    // Headers the library cannot use: rebuild makes them anew from the records.
    if (cause.empty() && (code == ErrIndexLayout || code == ErrTooManyKeysInFile ||
                          code == ErrShortRead || code == ErrRecordLengthRange)) {
      Fail(kExitUsage, path_.given +
                           ": cannot open: " + kestro::to_string(kestro::Status::failure(code)) +
                           "; the headers are damaged: kestro rebuild " + path_.given +
                           " makes them anew from the records (dump --salvage reads them first)");
    }
    if (cause.empty()) FailWith("cannot open", kestro::Status::failure(code));
    Fail(kExitUsage, path_.given + ": cannot open: " + cause + " [" +
                         kestro::to_string(kestro::Status::failure(code)) + "]");
  }
  if (access == Access::ReadWrite && !checked) RequireCleanClose(fb_, path_);
  if (access == Access::ReadOnly && LeftOpen(fb_)) {
    std::cerr << "kestro: " << path_.given
              << ": warning: the files were not closed cleanly; this shows them as of their last "
                 "checkpoint or close, and "
              << RebuildAdvice(path_) << '\n';
  }
}

std::string Block::ReadLastCommit() {
  if (!TryOpen(Access::ReadOnly).ok()) return {};  // an open for writing will say why
  const std::string tag = LastCommitTag();
  Close();
  return tag;
}

void Block::CutBackToLastCommit() {
  if (!TryOpen(Access::ReadOnly).ok()) return;
  const std::string cut = LastCommitTag().empty() ? std::string() : TrimFailedTails(fb_);
  Close();
  if (!cut.empty())
    Note() << "kestro: " << path_.given << ": cut off " << cut
           << ", written after the last commit\n";
}

void Block::Rebuild() {
  access_ = Access::ReadWrite;
  task_.set_open_mode(kReadWriteMode);
  Check(fb_.rebuild(), "cannot rebuild");
  open_ = true;
}

void Block::Close() {
  if (!open_) return;
  const kestro::Status closed = fb_.close();
  open_ = false;
  Check(closed, "cannot close (changes may be lost" + HeldRecordsNote() + ")");
}

void Block::Checkpoint(const std::string& tag) {
  if (!open_) return;
  Check(tag.empty() ? fb_.flush() : fb_.flush(kestro::Bytes(tag)),
        "cannot write a checkpoint (changes may be lost" + HeldRecordsNote() + ")");
}

std::string Block::LastCommitTag() const {
  if (!open_) return {};
  const std::vector<std::byte> tag = fb_.last_commit_tag();
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

KestroFileBlockInfo Block::Geometry() const {
  return kestro::geometry(fb_).value_or(KestroFileBlockInfo{});
}

KestroSectionInfo Block::Section(int section) const {
  const std::optional<KestroSectionInfo> info = kestro::section(fb_, section);
  if (!info) Fail(kExitUsage, path_.given + ": no section " + std::to_string(section));
  return *info;
}

int Block::keyCount() const { return std::max<int>(Geometry().fileKeyCount, 0); }

std::vector<kestro::KeySpec> Block::keySpecs() const {
  std::vector<kestro::KeySpec> keys;
  for (int k = 1; k <= keyCount(); ++k) {
    const KestroSectionInfo key = Section(k);
    keys.push_back({key.keyLength, key.allowDuplicates != 0});
  }
  return keys;
}

std::string Block::CutKey(int key, const std::string& bytes) const {
  return bytes.substr(0, static_cast<size_t>(std::max<int>(Section(key).keyLength, 0)));
}

void Block::ForEachEntry(int key, const std::string* from, const EntryVisit& visit) const {
  const kestro::Index entries = index(key);
  kestro::Index::iterator it =
      from == nullptr ? entries.begin() : entries.lower_bound(CutKey(key, *from));
  const std::string what =
      (from == nullptr ? "cannot read in key " : "cannot search in key ") + std::to_string(key);
  Check(it.status(), what);
  int64_t rank = 1;
  if (from != nullptr && it != entries.end()) {
    const kestro::Entry first = *it;
    rank = Check(entries.rank_of(first.key(), first.record()),
                 "cannot rank an entry of key " + std::to_string(key));
  }
  for (; it != entries.end(); ++it, ++rank) {
    if (!visit(*it, rank)) return;
  }
  Check(it.status(), "cannot read in key " + std::to_string(key));
}

void Block::Check(const kestro::Status& status, const std::string& what, int exitCode) const {
  if (!status) FailWith(what, status, exitCode);
}

void Block::FailWith(const std::string& what, const kestro::Status& status, int exitCode) const {
  Fail(exitCode, path_.given + ": " + what + ": " + kestro::to_string(status));
}

}  // namespace kestro_cli
