// kestro/file_block.hpp: a declared file block (FileBlock): records, life cycle and its indexes.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_FILE_BLOCK_HPP
#define KESTRO_FILE_BLOCK_HPP

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "kestro/expected.hpp"
#include "kestro/index.hpp"

namespace kestro {
inline namespace v1 {

// What FileBlock::create does with files of the file block that exist already.
enum class IfExists { Refuse, Replace };

// A declared file block: its data file and (with keys) its index file, and the records and key
// indexes in them. Made by Task::file_block; disposed of by its destructor, which closes the
// files first. A close that fails in the destructor cannot be reported: call close() to know.
class FileBlock {
 public:
  FileBlock() noexcept = default;  // empty: every call reports ErrNoObject
  FileBlock(FileBlock&&) noexcept = default;
  FileBlock& operator=(FileBlock&& other) noexcept {
    if (this != &other) {
      dispose();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;
  ~FileBlock() { dispose(); }

  // Makes new, empty files; the file block is closed afterwards. Files that exist already (the
  // data file, or the index file of a file block with keys) are refused with ErrFileExists and
  // left alone, unless IfExists::Replace asks to empty them (an open file block is closed first).
  Status create(IfExists existing = IfExists::Refuse) {
    detail::Hold hold;
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    if (existing == IfExists::Refuse && state_->AnyFileExists()) {
      return Status::failure(ErrFileExists);
    }
    return LifeCycle(BTCREATEFILEBLOCK);
  }
  // Opens the files, first making them when neither exists. Files that exist in part (a data
  // file without its index file) are not replaced: the open reports what is missing.
  Status open_or_create() {
    detail::Hold hold;
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    if (!state_->open && !state_->AnyFileExists()) {
      if (Status s = LifeCycle(BTCREATEFILEBLOCK); !s) return s;
    }
    return LifeCycle(BTOPENFILEBLOCK);
  }
  // Opens the files; the record length and keys in force are those the files hold.
  Status open() { return LifeCycle(BTOPENFILEBLOCK); }
  // Makes the data file's header anew from its length, and new, empty key indexes, then opens.
  Status rebuild() { return LifeCycle(BTOPENREBUILD); }
  // Writes every change back and closes the files.
  Status close() { return LifeCycle(BTCLOSEFILEBLOCK); }
  // Writes every change back (and syncs, with sync-on-close on) while the files stay open: from
  // here the files on disk show the file block as it now stands. Success on a closed one.
  Status flush() {
    detail::Hold hold;
    return detail::Run(Present(), state_, KestroFlushFileBlock);
  }
  // flush() with a commit tag of up to KestroCommitTagMax (64) bytes, written with the commit
  // itself: after a crash, last_commit_tag() of the reopened file block tells the tag of the
  // commit the files show. Needs the journal (ErrCommitTagNoJournal otherwise) and an open for
  // writing; a longer tag is refused with ErrCommitTagLength. An empty tag is a plain flush().
  Status flush(Bytes tag) {
    detail::Hold hold;
    return detail::Run(Present(), state_, [&](FileBlockHandle h) {
      const size_t length =
          std::min<size_t>(tag.size(), KestroCommitTagMax + 1);  // too long stays too long
      KestroFlushFileBlockTagged(h, tag.data(), static_cast<int32_t>(length));
    });
  }
  // Closes (its outcome is the result) and gives the file block back to the library; the object
  // is empty afterwards.
  Status dispose() noexcept {
    if (!state_) return {};
    detail::Hold hold;
    Status closed;
    if (FileBlockHandle h = state_->Live()) {
      BTCLOSEFILEBLOCK(h);
      closed = detail::Current();
      BTDISPOSEFILEBLOCK(&state_->handle);
    }
    state_->handle = nullptr;
    state_->open = false;
    state_.reset();
    return closed;
  }

  // The rollback journal (on for every file block of this layer): with it, flush() and a close
  // that succeeds are commits, and after any crash an open shows exactly the last commit (records
  // added after it are gone). Takes effect at the next open; see KestroSetJournal in kestro.h.
  Status set_journal(bool on) {
    detail::Hold hold;
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    KestroSetJournal(state_->Live(), on);
    return detail::Current();
  }
  bool journal() const noexcept {
    detail::Hold hold;
    return state_ && state_->Live() != nullptr && KestroGetJournal(state_->Live());
  }
  // The tag of the last commit the files show (see flush(Bytes)): after an open, the one the
  // journal kept (a rollback returns to that commit); after a flush, its tag. Empty when that
  // commit had none, after a clean close, and for an empty object.
  std::vector<std::byte> last_commit_tag() const {
    detail::Hold hold;
    std::vector<std::byte> tag(KestroCommitTagMax);
    if (!state_ || state_->Live() == nullptr) return {};
    tag.resize(static_cast<size_t>(
        KestroGetCommitTag(state_->Live(), tag.data(), static_cast<int32_t>(tag.size()))));
    return tag;
  }

  // Write-behind for bulk work (off by default): record writes are held in the record cache and
  // reach the data file at flush(), at the close, or when the cache needs their room. A crash
  // loses what changed since the last flush (with the journal, an open shows the last commit).
  // Takes effect at once; turning it off writes what is held first. See KestroSetWriteBehind in
  // kestro.h.
  Status set_write_behind(bool on) {
    detail::Hold hold;
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    KestroSetWriteBehind(state_->Live(), on);
    return detail::Current();
  }
  bool write_behind() const noexcept {
    detail::Hold hold;
    return state_ && state_->Live() != nullptr && KestroGetWriteBehind(state_->Live());
  }

  bool is_open() const noexcept {
    detail::Hold hold;
    return state_ && state_->Live() != nullptr && state_->open;
  }
  // The record length and the number of keys the open files hold.
  expected<int32_t, Status> record_length() const {
    return Read([&](const detail::FileBlockState& s) { return s.recordLength; });
  }
  expected<int, Status> key_count() const {
    return Read([&](const detail::FileBlockState& s) { return s.keyCount; });
  }

  // Records. A record image is exactly record_length() bytes; record numbers count from 1.
  expected<RecordNumber, Status> add(Bytes record) {
    detail::Hold hold;
    return detail::Run(CheckRecord(nullptr, record.size(), Buffer::Write), state_,
                       [&](FileBlockHandle h) {
                         RecordNumber n = 0;
                         BTADDREC(h, &n, record.data());
                         return n;
                       });
  }
  Status put(RecordNumber n, Bytes record) {
    return RecordStatus(n, record.size(), Buffer::Write,
                        [&](FileBlockHandle h) { BTPUTREC(h, n, record.data()); });
  }
  // Reads record n into out (at least record_length() bytes; the first record_length() are
  // written).
  Status get(RecordNumber n, std::span<std::byte> out) const {
    return RecordStatus(n, out.size(), Buffer::Read,
                        [&](FileBlockHandle h) { BTGETREC(h, n, out.data()); });
  }
  expected<std::vector<std::byte>, Status> get(RecordNumber n) const {
    std::vector<std::byte> record(static_cast<size_t>(record_length().value_or(0)));
    if (Status s = get(n, record); !s) return unexpected(s);
    return record;
  }
  // Deletes record n (its keys stay until they are erased from their indexes); the next add
  // reuses the number deleted last. A record already deleted is refused with ErrRecordFree, as is
  // a put onto one.
  Status erase(RecordNumber n) {
    return RecordStatus(n, 0, Buffer::None, [&](FileBlockHandle h) { BTDELETEREC(h, n); });
  }
  // Reads up to count records from first on into out (at least count x record_length() bytes)
  // with one read; the value is the number of whole records read, fewer near the end of the file.
  // Deleted records come back as they lie. At most 65535 bytes (ErrBlockTooLarge).
  expected<int32_t, Status> read_block(RecordNumber first, int32_t count,
                                       std::span<std::byte> out) const {
    detail::Hold hold;
    return detail::Run(CheckBlock(first, count, out.size()), state_, [&](FileBlockHandle h) {
      int32_t got = 0;
      BTGETBLOCK(h, first, count, out.data(), &got);
      return got;
    });
  }
  expected<std::vector<std::byte>, Status> read_block(RecordNumber first, int32_t count) const {
    const int32_t length = std::max(record_length().value_or(0), 0);
    // Never more than one read can fill; a larger request is refused by the read itself.
    std::vector<std::byte> out(
        static_cast<size_t>(std::clamp<int64_t>(int64_t{count} * length, 0, 65535)));
    auto got = read_block(first, count, out);
    if (!got) return unexpected(got.error());
    out.resize(static_cast<size_t>(*got) * static_cast<size_t>(length));
    return out;
  }
  // Records in use, records deleted and free for reuse, and the highest record number.
  expected<int32_t, Status> used_records() const { return Count(BTUSEDRECS); }
  expected<int32_t, Status> free_records() const { return Count(BTFREERECS); }
  expected<int32_t, Status> last_record() const { return Count(BTLASTREC); }

  // Key index key_number, 1..key_count().
  Index index(int key_number) noexcept {
    const bool inRange = key_number >= 1 && key_number <= KestroMaxKeys;
    return Index(state_, static_cast<int16_t>(inRange ? key_number : 0));
  }

  // The C handle, for calls this layer does not wrap; it stays this object's. A C call through
  // it that moves a key's cursor (a lookup, a step, a rank) is not seen by the iterators of that
  // index: step them only after calls of this layer.
  FileBlockHandle handle() const noexcept {
    detail::Hold hold;
    return state_ ? state_->Live() : nullptr;
  }

 private:
  friend class Task;
  explicit FileBlock(std::shared_ptr<detail::FileBlockState> state) : state_(std::move(state)) {}

  // A file block the library still holds, open or not: ErrNoObject otherwise.
  Status Present() const {
    return state_ && state_->Live() != nullptr ? Status() : Status::failure(ErrNoObject);
  }

  Status LifeCycle(void (*operation)(FileBlockHandle)) {
    detail::Hold hold;
    const Status refusal = Present();
    const Status s = detail::Run(refusal, state_, operation);
    if (refusal) {
      state_->ReadGeometry();
      state_->AllCursorsMoved();
    }
    return s;
  }

  // The checks of a block read: a usable file block, a count of 0 or more from record 1 on, at
  // most 65535 bytes, and a buffer that holds them.
  Status CheckBlock(RecordNumber first, int32_t count, size_t size) const {
    if (Status s = detail::Refusal(state_); !s) return s;
    if (count < 0) return Status::failure(ErrBadCount);
    if (first < 1) return Status::failure(ErrRecordNumber);
    const int64_t bytes = int64_t{count} * state_->recordLength;
    if (bytes > 65535) return Status::failure(ErrBlockTooLarge);
    if (size < static_cast<size_t>(bytes)) return Status::failure(ErrRecordSize);
    return {};
  }

  template <class Get>
  auto Read(Get&& get) const
      -> expected<std::invoke_result_t<Get&, const detail::FileBlockState&>, Status> {
    detail::Hold hold;
    if (Status s = detail::Refusal(state_); !s) return unexpected(s);
    return get(*state_);
  }

  expected<int32_t, Status> Count(int32_t (*count)(FileBlockHandle)) const {
    detail::Hold hold;
    if (Status s = detail::Refusal(state_); !s) return unexpected(s);
    return count(state_->Live());
  }

  // The checks of a record operation: a usable file block, a buffer of the record's size (exactly
  // for a write, at least for a read), and for all but add a record number of the file.
  enum class Buffer { Write, Read, None };
  Status CheckRecord(const RecordNumber* n, size_t size, Buffer buffer) const {
    if (Status s = detail::Refusal(state_); !s) return s;
    const auto length = static_cast<size_t>(std::max(state_->recordLength, 0));
    if ((buffer == Buffer::Write && size != length) || (buffer == Buffer::Read && size < length)) {
      return Status::failure(ErrRecordSize);
    }
    if (n != nullptr && (*n < 1 || *n > BTLASTREC(state_->Live()))) {
      return Status::failure(ErrRecordNumber);
    }
    return {};
  }

  template <class Work>
  Status RecordStatus(RecordNumber n, size_t size, Buffer buffer, Work&& work) const {
    detail::Hold hold;
    return detail::Run(CheckRecord(&n, size, buffer), state_, work);
  }

  std::shared_ptr<detail::FileBlockState> state_;
};

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_FILE_BLOCK_HPP
