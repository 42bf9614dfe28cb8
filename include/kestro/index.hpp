// kestro/index.hpp: a key index of a file block (Index) and its iterator.
// Part of the C++ layer; include "kestro.hpp".
#ifndef KESTRO_INDEX_HPP
#define KESTRO_INDEX_HPP

#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include "kestro/expected.hpp"
#include "kestro/shared_state.hpp"
#include "kestro/values.hpp"

namespace kestro {
inline namespace v1 {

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
  expected<KeySpec, Status> declaration() const {
    detail::Hold hold;
    if (Status s = detail::Refusal(fb_); !s) return unexpected(s);
    if (key_ < 1 || key_ > fb_->keyCount) return unexpected(Status::failure(ErrKeyNumberRange));
    return fb_->keys[Slot()];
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
  friend class IndexBuild;
  Index(std::shared_ptr<detail::FileBlockState> fb, int16_t key) : fb_(std::move(fb)), key_(key) {}

  size_t Slot() const noexcept {
    return key_ >= 1 && key_ <= KestroMaxKeys ? static_cast<size_t>(key_) : 0;
  }

  template <class T>
  static Status StatusOf(const expected<T, Status>& result) {
    return result ? Status() : result.error();
  }

  // Runs work(handle) under the lock on a usable file block; its value, or the call's status.
  template <class Work>
  auto Call(Work&& work) const -> expected<std::invoke_result_t<Work&, FileBlockHandle>, Status> {
    detail::Hold hold;
    return detail::Run(detail::Refusal(fb_), fb_, work);
  }

  // As Call, with the key checked and passed as a length-prefixed string.
  template <class Work>
  auto KeyCall(Bytes key, bool movesCursor, Work&& work) const
      -> expected<std::invoke_result_t<Work&, FileBlockHandle, const unsigned char*>, Status> {
    detail::Hold hold;
    Status refusal = detail::Refusal(fb_);
    if (refusal) refusal = fb_->CheckKey(key_, key.size());
    return detail::Run(refusal, fb_, [&](FileBlockHandle h) {
      KeyString k;
      detail::PutString(k, key.data(), key.size());
      if (movesCursor) fb_->CursorMoved(key_);
      return work(h, k);
    });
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
  friend class std::reverse_iterator<iterator>;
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
                       (foundRecord == record || !index_.fb_->keys[index_.Slot()].duplicates);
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

}  // namespace v1
}  // namespace kestro

// Reverse iteration over an index. The general template stands one entry past the entry it
// yields and steps that one back: after the yielded entry was erased, its next step would land on
// the erased entry's predecessor and yield the entry before that, skipping one. This one stands
// on the entry it yields, so once that entry is erased it stands on the place the entry had, and
// its next step yields the entry before that place. With nothing erased it yields what the
// general template yields; std::views::reverse over an Index uses it as well.
template <>
class std::reverse_iterator<kestro::Index::iterator> {
 public:
  using iterator_type = kestro::Index::iterator;
  using iterator_concept = std::bidirectional_iterator_tag;
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = kestro::Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = iterator_type::pointer;
  using reference = kestro::Entry;

  reverse_iterator() noexcept = default;
  // Yields the entry before x: the last entry for end(), none (rend()) for the first entry.
  explicit reverse_iterator(iterator_type x) : at_(std::move(x)) { --at_; }

  // The iterator one past the entry yielded (begin() for rend()), as the general template has.
  iterator_type base() const {
    if (at_.atEnd_) return at_.index_.begin();
    iterator_type next = at_;
    return ++next;
  }

  kestro::Entry operator*() const noexcept { return *at_; }
  pointer operator->() const noexcept { return at_.operator->(); }
  reverse_iterator& operator++() {
    --at_;
    return *this;
  }
  reverse_iterator operator++(int) {
    reverse_iterator before = *this;
    --at_;
    return before;
  }
  reverse_iterator& operator--() {
    if (at_.atEnd_) {
      at_ = at_.index_.begin();  // from rend() back to the first entry
    } else {
      ++at_;
    }
    return *this;
  }
  reverse_iterator operator--(int) {
    reverse_iterator before = *this;
    --*this;
    return before;
  }
  friend bool operator==(const reverse_iterator& a, const reverse_iterator& b) noexcept {
    return a.at_ == b.at_;
  }

  // Success, or the failure that made this iterator rend().
  kestro::Status status() const noexcept { return at_.status(); }

 private:
  iterator_type at_;
};

namespace kestro {
inline namespace v1 {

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
        compare_entries(given, record, stored, lastRecord, fb_->keys[Slot()].duplicates) > 0;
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

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_INDEX_HPP
