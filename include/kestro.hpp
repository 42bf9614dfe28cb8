// kestro.hpp: the C++20 interface of KESTRO, header-only, over the C interface of kestro.h.
//
//   kestro::Task task = kestro::Task::make("/var/lib/app").value();
//   kestro::FileBlock people = task.file_block("PEOPLE", 64, {{20, true}, {8, false}}).value();
//   people.create(); people.open();
//   auto n = people.add(record);                  // expected<RecordNumber, Status>
//   people.index(1).insert("Becker", *n);
//   for (kestro::Entry e : people.index(1)) ...   // (key, record number) in key order
//
// Every call returns a Status, or an expected<T, Status> when it produces a value; nothing is
// thrown (only expected::value() on an error, as std::expected does). Each call takes the
// library lock around the C operation and the reading of its status, so another thread's call
// cannot come between them. Task and FileBlock own what they made and give it back in their
// destructors; they move, they do not copy. An Index is a view of one key index that stays usable
// while its FileBlock lives (also after the FileBlock was moved); once the FileBlock is closed,
// disposed of or its Task gone, every call reports so.
//
// Keys and records are byte strings: std::string_view, std::span<const std::byte>, or anything
// that converts to them. The layer refuses what the C interface would silently cut or misread:
// a key longer than its index's key length, a record buffer whose size is not the record
// length, a name or data path too long for the files, a record number outside the file.
#ifndef KESTRO_HPP
#define KESTRO_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202211L
#include <expected>
#endif

#include "kestro.h"

namespace kestro {
// The inline namespace keeps these names apart from the library's internals at link time.
inline namespace v1 {

using RecordNumber = int32_t;

// Codes of this layer's own refusals, beside the library's (9900..10320); class 4, failures.
inline constexpr int16_t ErrNoObject = 11000;    // moved from, disposed of, or its Task is gone
inline constexpr int16_t ErrNotOpen = 11001;     // the file block is not open
inline constexpr int16_t ErrKeyTooLong = 11002;  // longer than the index's key length
inline constexpr int16_t ErrRecordSize = 11003;  // buffer size is not the record length
inline constexpr int16_t ErrBadName = 11004;     // name or data path too long, or holds a NUL
inline constexpr int16_t ErrBadCount = 11005;    // a negative record count
inline constexpr int16_t ErrNoTaskMemory = 11006;

namespace detail {

struct LayerError {
  int16_t code;
  const char* name;
  const char* text;
};

inline constexpr LayerError kLayerErrors[] = {
    {ErrNoObject, "ErrNoObject",
     "the object is empty: moved from, disposed of, or its task was disposed of"},
    {ErrNotOpen, "ErrNotOpen", "the file block is not open"},
    {ErrKeyTooLong, "ErrKeyTooLong", "the key is longer than the index's key length"},
    {ErrRecordSize, "ErrRecordSize", "the buffer's size does not match the record length"},
    {ErrBadName, "ErrBadName", "the name or data path is too long or holds a NUL byte"},
    {ErrBadCount, "ErrBadCount", "a record count below 0"},
    {ErrNoTaskMemory, "ErrNoTaskMemory", "no memory for the task record"},
};

inline const LayerError* FindLayerError(int16_t code) {
  for (const LayerError& e : kLayerErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace detail

// The outcome of one call: the library's status pair as it stood right after the operation.
class Status {
 public:
  constexpr Status() noexcept = default;  // success
  constexpr Status(bool ok, int16_t code) noexcept : ok_(ok), code_(code) {}
  static constexpr Status failure(int16_t code) noexcept { return Status(false, code); }

  constexpr bool ok() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr int16_t code() const noexcept { return code_; }
  // ErrorClassNone (0), ErrorClassKeyResult (1: a normal answer such as "no such key"), or
  // ErrorClassFailure (4).
  constexpr int16_t error_class() const noexcept {
    if (code_ == 0) return ErrorClassNone;
    if (code_ >= 10200 && code_ <= 10299) return ErrorClassKeyResult;
    return ErrorClassFailure;
  }
  constexpr bool is_key_result() const noexcept { return error_class() == ErrorClassKeyResult; }
  // The code's constant name ("ErrKeyNotFound") and a short description; "" for code 0.
  std::string_view name() const noexcept {
    if (const auto* e = detail::FindLayerError(code_)) return e->name;
    return KestroErrorName(code_);
  }
  std::string_view text() const noexcept {
    if (const auto* e = detail::FindLayerError(code_)) return e->text;
    return KestroErrorText(code_);
  }
  friend constexpr bool operator==(const Status&, const Status&) = default;

 private:
  bool ok_ = true;
  int16_t code_ = 0;
};

// std::expected where the library has it, else a small equivalent with the same member names.
#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202211L
using std::bad_expected_access;
using std::expected;
using std::unexpected;
#else
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> &&
           std::is_constructible_v<T, U&&>) constexpr expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  constexpr T& value() & {
    Require();
    return **this;
  }
  constexpr const T& value() const& {
    Require();
    return **this;
  }
  constexpr T&& value() && {
    Require();
    return std::move(**this);
  }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

 private:
  constexpr void Require() const {
    if (has_value()) return;
#if defined(__cpp_exceptions)
    throw bad_expected_access<E>(error());
#else
    std::abort();
#endif
  }

  std::variant<T, E> v_;
};
#endif

// A key declaration: the longest key (1..50 bytes) and whether equal keys may stand for
// different records (they are then ordered by record number).
struct KeySpec {
  int length = 0;
  bool duplicates = false;
};

// Read-only bytes: a key or a record image.
class Bytes {
 public:
  constexpr Bytes() noexcept = default;
  Bytes(std::span<const std::byte> bytes) noexcept
      : data_(reinterpret_cast<const char*>(bytes.data())), size_(bytes.size()) {}
  template <class R>
  requires(std::is_convertible_v<const R&, std::span<const std::byte>> &&
           !std::is_convertible_v<const R&, std::string_view>) Bytes(const R& bytes)
  noexcept : Bytes(std::span<const std::byte>(bytes)) {}
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Bytes(const S& text)
  noexcept {
    const std::string_view view = text;
    data_ = view.data();
    size_ = view.size();
  }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// The bytes of a trivially copyable object, for records kept as structs.
template <class T>
requires std::is_trivially_copyable_v<T> std::span<const std::byte> bytes_of(const T& object)
noexcept { return std::as_bytes(std::span<const T, 1>(&object, 1)); }
template <class T>
requires(std::is_trivially_copyable_v<T> &&
         !std::is_const_v<T>) std::span<std::byte> writable_bytes_of(T& object)
noexcept { return std::as_writable_bytes(std::span<T, 1>(&object, 1)); }

// One entry of a key index: its key (at most 50 bytes) and the record number it stands for.
class Entry {
 public:
  constexpr Entry() noexcept = default;
  std::string_view key() const noexcept { return {bytes_, length_}; }
  RecordNumber record() const noexcept { return record_; }
  friend bool operator==(const Entry& a, const Entry& b) noexcept {
    return a.record_ == b.record_ && a.key() == b.key();
  }

 private:
  friend class Index;
  uint8_t length_ = 0;
  char bytes_[KestroMaxKeyLength] = {};
  RecordNumber record_ = 0;
};

class FileBlock;
class Index;

namespace detail {

// The library lock, held across an operation and the reading of its status.
class Hold {
 public:
  Hold() noexcept { KestroLock(); }
  ~Hold() { KestroUnlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// The pair right after the operation (the caller holds the lock).
inline Status Current() noexcept { return Status(BTOK(), BTERROR()); }

// A length-prefixed string of at most 255 bytes (the caller has bounded the length).
inline void PutString(unsigned char* out, const char* data, size_t size) noexcept {
  out[0] = static_cast<unsigned char>(size);
  if (size > 0) std::memcpy(out + 1, data, size);
}

// Entry order: unsigned bytes, then length, then (with duplicates) the wrapping difference of
// the record numbers.
inline int CompareEntries(std::string_view a, RecordNumber refA, std::string_view b,
                          RecordNumber refB, bool useRefs) noexcept {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (!useRefs) return 0;
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(refA) - static_cast<uint32_t>(refB));
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

struct FileBlockState;

// Shared by a Task and its file blocks: the handle is null once the task is disposed of, and
// the library has then freed every file block of the task.
struct TaskState {
  TaskHandle handle = nullptr;
  std::vector<FileBlockState*> blocks;  // under the library lock
};

struct KeyGeometry {
  int length = 0;
  bool duplicates = false;
};

// Shared by a FileBlock and its Index views and iterators; every field is read and written
// under the library lock.
struct FileBlockState {
  FileBlockHandle handle = nullptr;
  std::shared_ptr<TaskState> task;
  bool open = false;
  int32_t recordLength = 0;  // as the open files hold it
  int keyCount = 0;
  std::array<KeyGeometry, KestroMaxKeys + 1> keys{};
  // Per key: the stamp of the iterator that last left the library's cursor where it stands. An
  // iterator whose stamp differs puts the cursor back on its own entry before it steps.
  std::array<uint64_t, KestroMaxKeys + 1> cursorOwner{};
  uint64_t lastStamp = 0;
  std::array<Status, KestroMaxKeys + 1> scanStatus{};  // last failed iterator step per key

  ~FileBlockState() {
    Hold hold;
    if (task) std::erase(task->blocks, this);
  }

  // The handle while the library still holds the file block; null otherwise.
  FileBlockHandle Live() const noexcept {
    return task != nullptr && task->handle != nullptr ? handle : nullptr;
  }
  // Some operation other than an iteration step moved the cursor of key k.
  void CursorMoved(int k) noexcept {
    if (k >= 1 && k <= KestroMaxKeys) cursorOwner[k] = ++lastStamp;
  }
  void AllCursorsMoved() noexcept {
    for (int k = 1; k <= KestroMaxKeys; ++k) CursorMoved(k);
  }
  // Refreshes what the layer keeps from the library after a life-cycle operation.
  void ReadGeometry() noexcept {
    KestroFileBlockInfo info;
    open = handle != nullptr && KestroGetFileBlockInfo(handle, &info) && info.isOpen != 0;
    recordLength = 0;
    keyCount = 0;
    keys = {};
    if (!open) return;
    KestroSectionInfo section;
    if (KestroGetSectionInfo(handle, 0, &section)) recordLength = section.slotSize;
    keyCount = std::clamp<int>(info.fileKeyCount, 0, KestroMaxKeys);
    for (int k = 1; k <= keyCount; ++k) {
      if (KestroGetSectionInfo(handle, static_cast<int16_t>(k), &section)) {
        keys[k] = {section.keyLength, section.allowDuplicates != 0};
      }
    }
  }
  // The status that refuses a call on a file block that is gone or not open; ok otherwise.
  Status Usable() const noexcept {
    if (Live() == nullptr) return Status::failure(ErrNoObject);
    if (!open) return Status::failure(ErrNotOpen);
    return {};
  }
  // A key for key number k: too long for its index (or for any index) is refused. A key number
  // outside the file's keys is left to the library (ErrKeyNumberRange).
  Status CheckKey(int k, size_t size) const noexcept {
    if (size > KestroMaxKeyLength) return Status::failure(ErrKeyTooLong);
    if (k >= 1 && k <= keyCount && size > static_cast<size_t>(keys[k].length)) {
      return Status::failure(ErrKeyTooLong);
    }
    return {};
  }
};

inline Status Refusal(const std::shared_ptr<FileBlockState>& state) {
  if (!state) return Status::failure(ErrNoObject);
  return state->Usable();
}

}  // namespace detail

// A view of key index `key_number` (1..8) of a FileBlock. Copies are cheap and share the file
// block; a default-constructed Index reports ErrNoObject.
class Index {
 public:
  class iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_iterator = iterator;
  using value_type = Entry;

  Index() noexcept = default;

  int key_number() const noexcept { return key_; }
  // The declaration in force for the open files.
  expected<KeySpec, Status> spec() const {
    detail::Hold hold;
    if (Status s = detail::Refusal(fb_); !s) return unexpected(s);
    if (key_ < 1 || key_ > fb_->keyCount) return unexpected(Status::failure(ErrKeyNumberRange));
    return KeySpec{fb_->keys[key_].length, fb_->keys[key_].duplicates};
  }

  // The number of entries.
  expected<int32_t, Status> size() const {
    return Call([&](FileBlockHandle h) { return BTUSEDKEYS(h, key_); });
  }

  // The record of the entry with this key; in an index with duplicates, the lowest record
  // number among them. ErrKeyNotFound (a key result) when there is none.
  expected<RecordNumber, Status> find(Bytes key) const {
    return KeyCall(key, true, [&](FileBlockHandle h, const unsigned char* k) {
      RecordNumber ref = 0;
      BTFINDKEY(h, key_, &ref, k);
      return ref;
    });
  }

  // Whether the entry is present: in an index without duplicates the key alone decides, with
  // duplicates only the pair (key, record). Leaves any iteration in place.
  expected<bool, Status> contains(Bytes key, RecordNumber record = 0) const {
    return KeyCall(key, false, [&](FileBlockHandle h, const unsigned char* k) {
      return BTKEYEXISTS(h, key_, record, k);
    });
  }

  // The rank (1 = first) the entry (key, record) has, or would have once inserted: one more
  // than the number of entries that sort before it. In an index with duplicates a record of 0
  // stands before every duplicate of the key, so rank_of(key) is the rank of its first one.
  expected<int32_t, Status> rank_of(Bytes key, RecordNumber record = 0) const;

  // The entry of a rank, 1..size(); ErrRankRange (a key result) for any other rank.
  expected<Entry, Status> at_rank(int32_t rank) const;

  // Adds the entry; ErrDuplicateKey (a key result) when it is present already.
  Status insert(Bytes key, RecordNumber record) {
    return StatusOf(KeyCall(key, false, [&](FileBlockHandle h, const unsigned char* k) {
      BTADDKEY(h, key_, record, k);
      return 0;
    }));
  }
  // Removes the entry; in an index without duplicates the key alone decides. ErrDeleteKeyNotFound
  // (a key result) when it is absent.
  Status erase(Bytes key, RecordNumber record) {
    return StatusOf(KeyCall(key, false, [&](FileBlockHandle h, const unsigned char* k) {
      BTDELETEKEY(h, key_, record, k);
      return 0;
    }));
  }
  // Empties the index; its records stay.
  Status erase_all() {
    return StatusOf(Call([&](FileBlockHandle h) {
      BTDELETEALLKEYS(h, key_);
      fb_->CursorMoved(key_);
      return 0;
    }));
  }

  // Checks every invariant of the index's tree. The value is "" when it is sound, otherwise a
  // one-line reason.
  expected<std::string, Status> verify() const {
    detail::Hold hold;
    if (Status s = detail::Refusal(fb_); !s) return unexpected(s);
    if (key_ < 1 || key_ > fb_->keyCount) return unexpected(Status::failure(ErrKeyNumberRange));
    char message[256] = {};
    // The verifier leaves the status pair alone: its answer is the result alone.
    if (KestroVerifyIndex(fb_->Live(), key_, message, sizeof message)) return std::string();
    return std::string(message);
  }

  // Iteration in key order. begin() is the first entry, end() stands past the last and before
  // the first: --end() is the last entry, and stepping back from the first entry reaches end().
  iterator begin() const;
  iterator end() const;
  // The first entry at or after key (for duplicates, the first of them).
  iterator lower_bound(Bytes key) const;
  reverse_iterator rbegin() const;
  reverse_iterator rend() const;

  // The failure of the last iterator step of this index that ended an iteration early (an
  // iterator that meets a failure becomes end()); success when none did. begin() clears it.
  Status iteration_status() const {
    detail::Hold hold;
    if (!fb_) return Status::failure(ErrNoObject);
    return fb_->scanStatus[Slot()];
  }

 private:
  friend class FileBlock;
  Index(std::shared_ptr<detail::FileBlockState> fb, int16_t key) : fb_(std::move(fb)), key_(key) {}

  size_t Slot() const noexcept { return key_ >= 1 && key_ <= KestroMaxKeys ? key_ : 0; }

  template <class T>
  static Status StatusOf(const expected<T, Status>& result) {
    return result ? Status() : result.error();
  }

  // Runs work(handle) under the lock on a usable file block; its value, or the call's status.
  template <class Work>
  auto Call(Work&& work) const -> expected<std::invoke_result_t<Work&, FileBlockHandle>, Status> {
    detail::Hold hold;
    if (Status s = detail::Refusal(fb_); !s) return unexpected(s);
    auto value = work(fb_->Live());
    if (Status s = detail::Current(); !s) return unexpected(s);
    return value;
  }

  // As Call, with the key checked and passed as a length-prefixed string.
  template <class Work>
  auto KeyCall(Bytes key, bool movesCursor, Work&& work) const
      -> expected<std::invoke_result_t<Work&, FileBlockHandle, const unsigned char*>, Status> {
    detail::Hold hold;
    if (Status s = detail::Refusal(fb_); !s) return unexpected(s);
    if (Status s = fb_->CheckKey(key_, key.size()); !s) return unexpected(s);
    KeyString k;
    detail::PutString(k, key.data(), key.size());
    if (movesCursor) fb_->CursorMoved(key_);
    auto value = work(fb_->Live(), k);
    if (Status s = detail::Current(); !s) return unexpected(s);
    return value;
  }

  static Entry MakeEntry(const KeyString key, RecordNumber record) noexcept {
    Entry e;
    e.length_ = std::min<uint8_t>(key[0], KestroMaxKeyLength);
    std::memcpy(e.bytes_, key + 1, e.length_);
    e.record_ = record;
    return e;
  }

  std::shared_ptr<detail::FileBlockState> fb_;
  int16_t key_ = 0;
};

// A bidirectional iterator over the entries of an index, in key order. It keeps its own entry,
// so it keeps working when entries are inserted or erased elsewhere in the index, or when other
// iterators and lookups of the same index move the library's cursor; an iterator whose entry was
// erased steps on to the neighbours of the place the entry had. Dereferencing yields an Entry by
// value (an end iterator yields an empty Entry).
class Index::iterator {
 public:
  using iterator_concept = std::bidirectional_iterator_tag;
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using reference = Entry;
  struct pointer {  // what operator-> hands out: the entry, held by value
    Entry entry;
    const Entry* operator->() const noexcept { return &entry; }
  };

  iterator() noexcept = default;

  Entry operator*() const noexcept { return entry_; }
  pointer operator->() const noexcept { return {entry_}; }
  iterator& operator++() {
    Step(true);
    return *this;
  }
  iterator operator++(int) {
    iterator before = *this;
    Step(true);
    return before;
  }
  iterator& operator--() {
    Step(false);
    return *this;
  }
  iterator operator--(int) {
    iterator before = *this;
    Step(false);
    return before;
  }
  friend bool operator==(const iterator& a, const iterator& b) noexcept {
    if (a.atEnd_ || b.atEnd_) return a.atEnd_ == b.atEnd_;
    return a.entry_ == b.entry_;
  }

  // Success, or the failure that made this iterator end().
  Status status() const noexcept { return status_; }

 private:
  friend class Index;
  explicit iterator(Index index) : index_(std::move(index)) {}

  // Takes the entry the library delivered (the caller holds the lock), or becomes end().
  void Deliver(const Status& s, const KeyString key, RecordNumber record, int16_t endCode) {
    detail::FileBlockState& fb = *index_.fb_;
    if (s.ok()) {
      entry_ = MakeEntry(key, record);
      atEnd_ = false;
      stamp_ = ++fb.lastStamp;
      fb.cursorOwner[index_.Slot()] = stamp_;
      return;
    }
    Fail(s.code() == endCode ? Status() : s);
  }
  void Fail(const Status& s) {
    entry_ = Entry();
    atEnd_ = true;
    status_ = s;
    if (index_.fb_) {
      index_.fb_->CursorMoved(index_.key_);
      if (!s.ok()) index_.fb_->scanStatus[index_.Slot()] = s;
    }
  }

  // One step forward or back from this iterator's entry (from end(): to the first or last).
  void Step(bool forward) {
    detail::Hold hold;
    if (Status s = detail::Refusal(index_.fb_); !s) return Fail(s);
    FileBlockHandle h = index_.fb_->Live();
    const int16_t k = index_.key_;
    const int16_t endCode = forward ? ErrNoNextKey : ErrNoPrevKey;
    KeyString key;
    RecordNumber record = entry_.record_;
    detail::PutString(key, entry_.bytes_, entry_.length_);
    if (atEnd_) {
      if (forward) return;  // end() stays end()
      BTCLEARKEY(h, k);
      BTPREVKEY(h, k, &record, key);
      return Deliver(detail::Current(), key, record, endCode);
    }
    if (index_.fb_->cursorOwner[index_.Slot()] != stamp_ && !Reposition(h, forward, key, record)) {
      return;
    }
    if (forward) {
      BTNEXTKEY(h, k, &record, key);
    } else {
      BTPREVKEY(h, k, &record, key);
    }
    Deliver(detail::Current(), key, record, endCode);
  }

  // Puts the library's cursor back where this iterator stands. Forward: on the entry, or on its
  // predecessor when it was erased, so the next step delivers what follows it. Backward: on the
  // entry when it exists, else the predecessor itself is delivered here (returns false then).
  bool Reposition(FileBlockHandle h, bool forward, KeyString key, RecordNumber& record) {
    const int16_t k = index_.key_;
    if (forward) {
      BTFINDKEYANDREF(h, k, &record, key, 0);
      const Status s = detail::Current();
      if (s.ok() || s.code() == ErrKeyRefNotFound) return true;
      Fail(s);
      return false;
    }
    KeyString found;
    RecordNumber foundRecord = record;
    std::memcpy(found, key, sizeof found);
    BTFINDKEYANDREF(h, k, &foundRecord, found, -1);
    const Status s = detail::Current();
    const bool exact = s.ok() && found[0] == key[0] &&
                       std::memcmp(found + 1, key + 1, key[0]) == 0 &&
                       (foundRecord == record || !index_.fb_->keys[k].duplicates);
    if (exact) return true;
    Deliver(s, found, foundRecord, ErrNoPrevKey);
    return false;
  }

  Index index_;
  Entry entry_;
  bool atEnd_ = true;
  uint64_t stamp_ = 0;
  Status status_;
};

inline Index::iterator Index::begin() const {
  iterator it(*this);
  detail::Hold hold;
  if (Status s = detail::Refusal(fb_); !s) {
    it.Fail(s);
    return it;
  }
  fb_->scanStatus[Slot()] = Status();
  KeyString key = {0};
  RecordNumber record = 0;
  BTCLEARKEY(fb_->Live(), key_);
  BTNEXTKEY(fb_->Live(), key_, &record, key);
  it.Deliver(detail::Current(), key, record, ErrNoNextKey);
  return it;
}

inline Index::iterator Index::end() const { return iterator(*this); }

inline Index::iterator Index::lower_bound(Bytes key) const {
  iterator it(*this);
  detail::Hold hold;
  Status s = detail::Refusal(fb_);
  if (s) s = fb_->CheckKey(key_, key.size());
  if (!s) {
    it.Fail(s);
    return it;
  }
  KeyString k;
  detail::PutString(k, key.data(), key.size());
  RecordNumber record = 0;
  BTSEARCHKEY(fb_->Live(), key_, &record, k);
  it.Deliver(detail::Current(), k, record, ErrNoKeyAtOrAfter);
  return it;
}

inline Index::reverse_iterator Index::rbegin() const { return reverse_iterator(end()); }
inline Index::reverse_iterator Index::rend() const { return reverse_iterator(begin()); }

inline expected<int32_t, Status> Index::rank_of(Bytes key, RecordNumber record) const {
  return KeyCall(key, true, [&](FileBlockHandle h, const unsigned char* k) -> int32_t {
    int32_t rank = 0;
    BTKEYTORANK(h, key_, record, k, &rank);
    if (!BTOK()) return 0;
    const int32_t total = BTUSEDKEYS(h, key_);
    if (total == 0) return 1;
    if (rank != total) return rank;
    // The library answers the rank of the last entry also for a key after every entry.
    KeyString last;
    RecordNumber lastRecord = 0;
    BTRANKTOKEY(h, key_, &lastRecord, last, total);
    if (!BTOK()) return 0;
    const std::string_view given(reinterpret_cast<const char*>(k + 1), k[0]);
    const std::string_view stored(reinterpret_cast<const char*>(last + 1), last[0]);
    const bool after =
        detail::CompareEntries(given, record, stored, lastRecord, fb_->keys[Slot()].duplicates) > 0;
    return after ? total + 1 : total;
  });
}

inline expected<Entry, Status> Index::at_rank(int32_t rank) const {
  return Call([&](FileBlockHandle h) -> Entry {
    const int32_t total = BTUSEDKEYS(h, key_);
    if (!BTOK()) return Entry();
    fb_->CursorMoved(key_);
    KeyString key = {0};
    RecordNumber record = 0;
    // The library gives the last entry for a rank above the total; here that is no entry.
    BTRANKTOKEY(h, key_, &record, key, rank > total ? 0 : rank);
    return MakeEntry(key, record);
  });
}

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

  // Makes new, empty files (emptying existing ones; an open file block is closed first). The
  // file block is closed afterwards.
  Status create() { return LifeCycle(BTCREATEFILEBLOCK); }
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
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    KestroFlushFileBlock(state_->Live());
    return detail::Current();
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
    if (Status s = CheckRecord(nullptr, record.size(), Buffer::Write); !s) return unexpected(s);
    RecordNumber n = 0;
    BTADDREC(state_->Live(), &n, record.data());
    if (Status s = detail::Current(); !s) return unexpected(s);
    return n;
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
  // reuses the number deleted last.
  Status erase(RecordNumber n) {
    return RecordStatus(n, 0, Buffer::None, [&](FileBlockHandle h) { BTDELETEREC(h, n); });
  }
  // Reads up to count records from first on into out (at least count x record_length() bytes)
  // with one read; the value is the number of whole records read, fewer near the end of the file.
  // Deleted records come back as they lie. At most 65535 bytes (ErrBlockTooLarge).
  expected<int32_t, Status> read_block(RecordNumber first, int32_t count,
                                       std::span<std::byte> out) const {
    detail::Hold hold;
    if (Status s = detail::Refusal(state_); !s) return unexpected(s);
    if (count < 0) return unexpected(Status::failure(ErrBadCount));
    if (first < 1) return unexpected(Status::failure(ErrRecordNumber));
    const int64_t bytes = int64_t{count} * state_->recordLength;
    if (bytes > 65535) return unexpected(Status::failure(ErrBlockTooLarge));
    if (out.size() < static_cast<size_t>(bytes)) return unexpected(Status::failure(ErrRecordSize));
    int32_t got = 0;
    BTGETBLOCK(state_->Live(), first, count, out.data(), &got);
    if (Status s = detail::Current(); !s) return unexpected(s);
    return got;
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

  Status LifeCycle(void (*operation)(FileBlockHandle)) {
    detail::Hold hold;
    if (!state_ || state_->Live() == nullptr) return Status::failure(ErrNoObject);
    operation(state_->Live());
    const Status s = detail::Current();
    state_->ReadGeometry();
    state_->AllCursorsMoved();
    return s;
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
    if (Status s = CheckRecord(&n, size, buffer); !s) return s;
    work(state_->Live());
    return detail::Current();
  }

  std::shared_ptr<detail::FileBlockState> state_;
};

// A registered caller of the library: the directory of its files. Disposing of it (the
// destructor) closes and disposes of every file block it made; their FileBlock objects then
// report ErrNoObject. Let the Task outlive its FileBlocks.
class Task {
 public:
  Task() noexcept = default;  // empty: every call reports ErrNoObject
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      dispose();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { dispose(); }

  // Registers a task whose files live in directory data_path ("" for the current directory).
  // The path with its trailing separator holds at most 67 bytes.
  static expected<Task, Status> make(std::string_view data_path) {
    std::string path(data_path.empty() ? std::string_view("./") : data_path);
    if (path.back() != '/' && path.back() != '\\') path += '/';
    if (path.size() > 67 || path.find('\0') != std::string::npos) {
      return unexpected(Status::failure(ErrBadName));
    }
    unsigned char p[68];
    detail::PutString(p, path.data(), path.size());
    detail::Hold hold;
    BTLOCKFILEBLOCK(nullptr);  // resets the pair: a task that cannot be allocated leaves it alone
    TaskHandle handle = nullptr;
    BTNEWTASK(&handle, p, 0);
    const Status s = detail::Current();
    if (handle == nullptr) return unexpected(s ? Status::failure(ErrNoTaskMemory) : s);
    Task task;
    task.state_ = std::make_shared<detail::TaskState>();
    task.state_->handle = handle;
    return task;
  }

  // Declares a file block NAME (at most 12 bytes; the files are NAME.MDA and NAME.MIN in the
  // task's directory) with records of record_length bytes (1..32767) and up to eight keys.
  expected<FileBlock, Status> file_block(std::string_view name, int record_length,
                                         std::span<const KeySpec> keys) {
    if (name.size() > 12 || name.find('\0') != std::string_view::npos) {
      return unexpected(Status::failure(ErrBadName));
    }
    if (record_length < 1 || record_length > 32767) {
      return unexpected(Status::failure(ErrRecordLengthRange));
    }
    if (keys.size() > KestroMaxKeys) return unexpected(Status::failure(ErrKeyCountRange));
    unsigned char description[1 + 2 * KestroMaxKeys] = {0};
    for (const KeySpec& key : keys) {
      if (key.length < 1 || key.length > KestroMaxKeyLength) {
        return unexpected(Status::failure(ErrKeyDescInvalid));
      }
      description[1 + description[0]] = static_cast<unsigned char>(key.length);
      description[2 + description[0]] = key.duplicates ? 1 : 0;
      description[0] = static_cast<unsigned char>(description[0] + 2);
    }
    unsigned char n[13];
    detail::PutString(n, name.data(), name.size());
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return unexpected(Status::failure(ErrNoObject));
    FileBlockHandle handle = nullptr;
    BTNEWFILEBLOCK(&handle, state_->handle, n, static_cast<int16_t>(record_length),
                   static_cast<int16_t>(keys.size()), description);
    if (Status s = detail::Current(); !s) return unexpected(s);
    auto block = std::make_shared<detail::FileBlockState>();
    block->handle = handle;
    block->task = state_;
    state_->blocks.push_back(block.get());
    return FileBlock(std::move(block));
  }
  expected<FileBlock, Status> file_block(std::string_view name, int record_length,
                                         std::initializer_list<KeySpec> keys = {}) {
    return file_block(name, record_length, std::span<const KeySpec>(keys.begin(), keys.size()));
  }

  // The DOS open mode for the next opens (library-wide; 18, read and write, deny others, after
  // make()).
  Status set_open_mode(uint8_t mode) {
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return Status::failure(ErrNoObject);
    BTSETOPENMODE(state_->handle, mode);
    return {};
  }
  expected<uint8_t, Status> open_mode() const {
    detail::Hold hold;
    if (!state_ || state_->handle == nullptr) return unexpected(Status::failure(ErrNoObject));
    return static_cast<uint8_t>(BTGETOPENMODE(state_->handle));
  }

  // Closes every open file block of the task (the first failure is the result), then disposes
  // of the task and its file blocks; the object is empty afterwards.
  Status dispose() noexcept {
    if (!state_) return {};
    detail::Hold hold;
    Status first;
    if (state_->handle != nullptr) {
      for (detail::FileBlockState* block : state_->blocks) {
        if (block->handle == nullptr || !block->open) continue;
        BTCLOSEFILEBLOCK(block->handle);
        if (const Status s = detail::Current(); !s && first) first = s;
        block->open = false;
      }
      BTDISPOSETASK(&state_->handle);
      state_->handle = nullptr;
    }
    state_.reset();
    return first;
  }

  // The C handle, for calls this layer does not wrap; it stays this object's.
  TaskHandle handle() const noexcept {
    detail::Hold hold;
    return state_ ? state_->handle : nullptr;
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Library-wide settings.

// On (the default): close, create, rebuild and flush sync each file to the device.
inline void set_sync_on_close(bool on) noexcept { KestroSetSyncOnClose(on); }

// The number of page buffers all file blocks share (at least 10; 10 by default). Changes only
// while no file block is open: ErrPoolSizeRange, ErrPoolInUse, ErrNoPageMemory otherwise.
inline Status set_page_pool_size(int32_t buffers) noexcept {
  detail::Hold hold;
  KestroSetPagePoolSize(buffers);
  return detail::Current();
}
inline int32_t page_pool_size() noexcept { return KestroGetPagePoolSize(); }
// Bytes one page buffer takes: a memory budget divided by this is a pool size.
inline int32_t page_buffer_bytes() noexcept { return KestroPageBufferBytes(); }

// Page requests found in the pool, read from the index file, and pages written back.
inline KestroPoolCounters pool_counters() noexcept {
  KestroPoolCounters counters{};
  KestroGetPoolCounters(&counters);
  return counters;
}
inline void reset_pool_counters() noexcept { KestroResetPoolCounters(); }

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_HPP
