// Opening, creating, rebuilding and closing one file block for a command.
#include "store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "clean_close.h"
#include "errors.h"
#include "settings.h"

namespace kestro_cli {

// Wraps one file block of the library for a command: a Store registers a task, declares the block,
// opens, creates or rebuilds it, and turns library codes into messages. Declare has to come before
// Create and Rebuild, which work on fb_, while TryOpen makes a minimal declaration itself when
// there is none. Open adds waiting, a readable cause and the clean-close check to TryOpen. open_
// and access_ decide what Close does. The free functions convert between strings and the
// length-prefixed bytes the library takes.
std::string DescribeCode(int16_t code) {
  const char* name = KestroErrorName(code);
  std::string text = (name != nullptr && *name != '\0') ? name : "error";
  text += " (" + std::to_string(code) + ")";
  const char* words = KestroErrorText(code);
  if (words != nullptr && *words != '\0') text += std::string(": ") + words;
  return text;
}

// The length has to fit one byte, so text past 255 bytes is dropped. "AB" becomes the three bytes
// 2, 'A', 'B'.
std::vector<unsigned char> LengthPrefixed(const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), 255);
  std::vector<unsigned char> bytes(n + 1);
  bytes[0] = static_cast<unsigned char>(n);
  std::copy_n(text.data(), n, bytes.begin() + 1);
  return bytes;
}

KeyDeclaration ParseKeyDeclaration(const std::string& text) {
  KeyDeclaration key;
  std::string length = text;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    length = text.substr(0, colon);
    const std::string flag = text.substr(colon + 1);
    if (flag != "dup" && flag != "unique")
      UsageError("--key " + text + ": write LEN, LEN:dup or LEN:unique");
    key.duplicates = flag == "dup";
  }
  // used counts the characters stoi read, since stoi accepts trailing text: in "24x:dup" it reads
  // 2 of the 3 characters of "24x", and the key is refused. Text with no number, or one too large,
  // throws and is refused through used = 0.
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

// Sizes the page pool once per process, at the first Store; a later change of cacheBytes has no
// effect.
void ApplyCacheSize() {
  static bool applied = false;
  if (applied) return;
  applied = true;
  // Turns bytes into whole buffers: 1048576 bytes with buffers of 4096 would give 256. The inner
  // max prevents a division by zero; clamp keeps at least 10 buffers and a count that fits
  // int32_t.
  const int64_t buffers = std::clamp<int64_t>(
      Settings().cacheBytes / std::max<int32_t>(KestroPageBufferBytes(), 1), 10, INT32_MAX);
  KestroSetPagePoolSize(static_cast<int32_t>(buffers));
  if (!BTOK()) {
    Fail(kExitUsage, "--cache: a pool of " + std::to_string(buffers) +
                         " page buffers cannot be made: " + DescribeCode(BTERROR()));
  }
}

Store::Store(const FilePath& path) : path_(path) {
  ApplyCacheSize();
  const auto dataPath = LengthPrefixed(LibraryDataPath(path));
  BTNEWTASK(&task_, dataPath.data(), 0);
  if (task_ == nullptr) {
    Fail(kExitUsage, path.given + ": cannot register with the library: " +
                         (BTOK() ? std::string("out of memory") : DescribeCode(BTERROR())));
  }
}

Store::~Store() {
  if (open_) {
    BTCLOSEFILEBLOCK(fb_);  // errors here were reported by Close() where they matter
    open_ = false;
  }
  BTDISPOSETASK(&task_);
}

// May be called again on the same Store: the earlier block is closed and disposed of first.
void Store::Declare(int recordLength, const std::vector<KeyDeclaration>& keys) {
  if (fb_ != nullptr) {
    Close();
    BTDISPOSEFILEBLOCK(&fb_);
  }
  // Two bytes per key, the length and then the duplicates flag. A unique 4-byte key and a 24-byte
  // key with duplicates give 4, 0, 24, 1, and LengthPrefixed puts 8 in front.
  std::string description;
  for (const KeyDeclaration& key : keys) {
    description.push_back(static_cast<char>(key.length));
    description.push_back(static_cast<char>(key.duplicates ? 1 : 0));
  }
  const auto name = LengthPrefixed(path_.name);
  const auto keyBytes = LengthPrefixed(description);
  BTNEWFILEBLOCK(&fb_, task_, name.data(), static_cast<int16_t>(recordLength),
                 static_cast<int16_t>(keys.size()), keyBytes.data());
  Check("cannot declare the file block");
  KestroSetJournal(fb_, true);  // a checkpoint or a close is a commit a crash cannot undo
}

void Store::Create() {
  BTCREATEFILEBLOCK(fb_);
  Check("cannot create");
}

// Returns the library's code instead of failing, so that Open can retry and Salvage can turn to a
// copy.
int16_t Store::TryOpen(Access access) {
  // Record length 1 without keys merely provides a block to open; the real sizes are read
  // afterwards through Section and keyCount.
  if (fb_ == nullptr) Declare(1, {});
  access_ = access;
  BTSETOPENMODE(task_, access == Access::ReadOnly ? kReadOnlyMode : kReadWriteMode);
  BTOPENFILEBLOCK(fb_);
  if (!BTOK()) return BTERROR();
  open_ = true;
  return 0;
}

namespace {

enum class FileState { Missing, Directory, NotReadable, NotWritable, Usable };

FileState StateOf(const std::string& name, Access access) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return FileState::Missing;
  // Tested before the permissions, because a directory can pass those too.
  if (S_ISDIR(st.st_mode)) return FileState::Directory;
  if (::access(name.c_str(), R_OK) != 0) return FileState::NotReadable;
  if (access == Access::ReadWrite && ::access(name.c_str(), W_OK) != 0)
    return FileState::NotWritable;
  return FileState::Usable;
}

// What the library's code means for these files, found by looking at them: the library tells
// a directory, a missing permission and a file in use apart by none of its codes.
std::string OpenFailureCause(const FilePath& path, int16_t code, Access access) {
  // The directory comes first, since without it the data file would be reported as missing and the
  // real cause hidden.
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
    return access == Access::ReadWrite
               ? "the files are in use by another program (--wait SECONDS retries)"
               : "the files are being written by another program";
  }
  return "";
}

bool InUse(const FilePath& path, int16_t code, Access access) {
  // Depends on the wording in OpenFailureCause: rephrasing that message changes which opens are
  // retried. The read-only wording has no "in use", so readers are not made to wait by it.
  return code == ErrOpenFailed &&
         OpenFailureCause(path, code, access).find("in use") != std::string::npos;
}

}  // namespace

void Store::Open(Access access) {
  int16_t code = TryOpen(access);
  // With waitSeconds 0 the deadline has passed by the first comparison, so there is no retry. With
  // 1, tries follow at least 50 ms apart, about 20 at most.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(Settings().waitSeconds);
  while (code != 0 && InUse(path_, code, access) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    code = TryOpen(access);
  }
  if (code != 0) {
    const std::string cause = OpenFailureCause(path_, code, access);
    if (cause.empty()) FailWith("cannot open", code);
    Fail(kExitUsage, path_.given + ": cannot open: " + cause + " [" + DescribeCode(code) + "]");
  }
  // A writer has to get through RequireCleanClose; a reader is only warned and goes on.
  if (access == Access::ReadWrite) RequireCleanClose(*this);
  if (access == Access::ReadOnly && LeftOpen(*this)) {
    std::cerr << "kestro: " << path_.given
              << ": warning: the files were not closed cleanly; this shows them as of their last "
                 "checkpoint or close, and "
              << RebuildAdvice(*this) << '\n';
  }
}

void Store::Rebuild() {
  // Set by hand because this path does not go through TryOpen; Close needs it to report errors.
  access_ = Access::ReadWrite;
  BTSETOPENMODE(task_, kReadWriteMode);
  BTOPENREBUILD(fb_);
  Check("cannot rebuild");
  open_ = true;
}

void Store::Close() {
  if (!open_) return;
  BTCLOSEFILEBLOCK(fb_);
  // Cleared before the check, so that the destructor does not close the block a second time when
  // the check fails.
  open_ = false;
  if (access_ == Access::ReadWrite) Check("cannot close (changes may be lost)");
}

void Store::Checkpoint() {
  if (!open_) return;
  KestroFlushFileBlock(fb_);
  Check("cannot write a checkpoint (changes may be lost)");
}

// Section 0 describes the data file's records, and sections from 1 up describe the keys.
KestroSectionInfo Store::Section(int section) const {
  KestroSectionInfo info{};
  if (!KestroGetSectionInfo(fb_, static_cast<int16_t>(section), &info)) {
    Fail(kExitUsage, path_.given + ": no section " + std::to_string(section));
  }
  return info;
}

int Store::keyCount() const {
  KestroFileBlockInfo info{};
  KestroGetFileBlockInfo(fb_, &info);
  return info.fileKeyCount < 0 ? 0 : info.fileKeyCount;
}

std::vector<KeyDeclaration> Store::keyDeclarations() const {
  std::vector<KeyDeclaration> keys;
  for (int k = 1; k <= keyCount(); ++k) {
    const KestroSectionInfo key = Section(k);
    keys.push_back({key.keyLength, key.allowDuplicates != 0});
  }
  return keys;
}

void Store::Check(const std::string& what, int exitCode) const {
  if (!BTOK()) FailWith(what, BTERROR(), exitCode);
}

void Store::FailWith(const std::string& what, int16_t code, int exitCode) const {
  Fail(exitCode, path_.given + ": " + what + ": " + DescribeCode(code));
}

// target must be a whole KeyString although the parameter is a plain pointer, because
// sizeof(KeyString) bytes are cleared. "AB" is stored as 2, 'A', 'B' and then zeros; a key over 50
// bytes is cut without notice, so callers that want to tell the user must compare lengths first.
void ToKeyString(const std::string& key, unsigned char* target) {
  std::memset(target, 0, sizeof(KeyString));
  const size_t n = std::min<size_t>(key.size(), 50);
  target[0] = static_cast<unsigned char>(n);
  std::memcpy(target + 1, key.data(), n);
}

std::string FromKeyString(const unsigned char* source) {
  // A length byte above 50 is read as 50, which keeps the copy within the key's bytes.
  const size_t n = std::min<size_t>(source[0], 50);
  return std::string(reinterpret_cast<const char*>(source + 1), n);
}

}  // namespace kestro_cli
