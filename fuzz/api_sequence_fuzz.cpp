// Fuzzes sequences of API calls on sound files against an ordered reference. Each input declares
// a file block with two key indexes (one unique, one with duplicates, key lengths chosen by the
// input), creates it, and then decodes one call after another from its bytes: records added,
// read, rewritten and deleted; keys added and deleted one by one and in runs; scans, lookups,
// ranks and key tests; closes, reopens and flushes. The reference holds the records, the free
// chain and each index's entries in the index's order, and models each cursor; every answer of
// the library (status, delivered entry, counts, record bytes) is checked against it, and every
// index is verified after each reopen and at the end. A mismatch aborts with the call's number.
//
// Input: byte 0 picks the key lengths; then each call is one opcode byte and its argument bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestro.h"

namespace {

using Entry = std::pair<std::string, int32_t>;  // key, data reference

constexpr int16_t kRecordLength = 12;
constexpr int kKeyLengths1[] = {1, 3, 8, 50};  // key 1: unique
constexpr int kKeyLengths2[] = {1, 2, 5, 50};  // key 2: duplicates
// Key bytes: the extremes of the unsigned order and a few letters, so that keys collide often.
constexpr uint8_t kAlphabet[] = {0x00, 'A', 'B', 'C', 0xFF};

// The calls, as the low 7 bits of an opcode byte; bit 7 picks the key index (1 or 2).
enum Call : uint8_t {
  kAddRecord,
  kDeleteRecord,
  kReadRecord,
  kRewriteRecord,
  kAddKey,
  kDeleteKey,
  kAddRun,
  kDeleteRun,
  kNext,
  kPrev,
  kClear,
  kFindKeyAndRef,
  kSearchKeyAndRef,
  kFindKey,
  kSearchKey,
  kKeyExists,
  kKeyToRank,
  kRankToKey,
  kDeleteAllKeys,
  kReopen,
  kFlush,
  kCounts,
};

int callNumber = 0;

[[noreturn]] void Mismatch(const char* what, int line) {
  std::fprintf(stderr, "api_sequence_fuzz: call %d: %s (line %d)\n", callNumber, what, line);
  std::abort();
}
#define EXPECT(condition) \
  if (!(condition)) Mismatch(#condition, __LINE__)

struct Input {
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? bytes[at++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
};

// Unsigned bytes, then length, then (with duplicates) the data reference.
struct EntryOrder {
  bool duplicates;
  bool operator()(const Entry& a, const Entry& b) const {
    const int c = a.first.compare(b.first);
    if (c != 0) return c < 0;
    return duplicates && a.second < b.second;
  }
};
using Entries = std::set<Entry, EntryOrder>;

struct IndexModel {
  int16_t number;
  int keyLength;
  bool duplicates;
  Entries entries;
  bool cursorValid = false;       // false after an open, an addition or a deletion
  std::optional<Entry> position;  // the entry the cursor stands on; empty: outside
  Entry lastDelivered{"", 0};     // what the application passes back to the steps

  IndexModel(int16_t n, int length, bool dup)
      : number(n), keyLength(length), duplicates(dup), entries(EntryOrder{dup}) {}
  std::string Stored(const std::string& key) const { return key.substr(0, keyLength); }
  std::optional<Entry> Before(const Entry& e) const {
    auto it = entries.lower_bound(e);
    if (it == entries.begin()) return std::nullopt;
    return *--it;
  }
  std::optional<Entry> AtOrAfter(const Entry& e) const {
    auto it = entries.lower_bound(e);
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  std::optional<Entry> After(const Entry& e) const {
    auto it = entries.upper_bound(e);
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  std::optional<Entry> Exact(const Entry& e) const {
    auto it = entries.find(e);
    if (it == entries.end()) return std::nullopt;
    return *it;
  }
  void StandOn(const std::optional<Entry>& e) {
    cursorValid = true;
    position = e;
  }
  void Deliver(const Entry& e) {
    StandOn(e);
    lastDelivered = e;
  }
};

struct KeyArg {
  KeyString bytes{};
  explicit KeyArg(const std::string& text) {
    bytes[0] = static_cast<unsigned char>(text.size());
    std::memcpy(bytes + 1, text.data(), text.size());
  }
  KeyArg() = default;
  std::string Text() const {
    return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0] > 50 ? 50 : bytes[0]);
  }
};

std::string Spell(uint32_t value, int length) {
  std::string key;
  for (int i = 0; i < length; ++i, value /= 5) key += static_cast<char>(kAlphabet[value % 5]);
  return key;
}

bool Ok(int16_t code = 0) { return code == 0 ? BTOK() : !BTOK() && BTERROR() == code; }

std::string directory;
TaskHandle task = nullptr;

class Session {
 public:
  Session(int length1, int length2) : indexes_{{1, length1, false}, {2, length2, true}} {
    unsigned char name[] = {3, 'S', 'E', 'Q'};
    const unsigned char keys[] = {4, static_cast<unsigned char>(length1), 0,
                                  static_cast<unsigned char>(length2), 1};
    BTNEWFILEBLOCK(&fb_, task, name, kRecordLength, 2, keys);
    EXPECT(Ok());
    BTCREATEFILEBLOCK(fb_);
    EXPECT(Ok());
    BTOPENFILEBLOCK(fb_);
    EXPECT(Ok());
  }
  ~Session() { BTDISPOSEFILEBLOCK(&fb_); }

  void Run(Input& in) {
    while (!in.Done()) {
      ++callNumber;
      const uint8_t op = in.Byte();
      IndexModel& index = indexes_[op >> 7];
      switch (op & 0x7F) {
        case kAddRecord:
          AddRecord(in);
          break;
        case kDeleteRecord:
          DeleteRecord(in);
          break;
        case kReadRecord:
          ReadRecord(in);
          break;
        case kRewriteRecord:
          RewriteRecord(in);
          break;
        case kAddKey:
          AddKey(index, in);
          break;
        case kDeleteKey:
          DeleteKey(index, in);
          break;
        case kAddRun:
          AddRun(index, in);
          break;
        case kDeleteRun:
          DeleteRun(index, in);
          break;
        case kNext:
          Next(index);
          break;
        case kPrev:
          Prev(index);
          break;
        case kClear:
          Clear(index);
          break;
        case kFindKeyAndRef:
          FindKeyAndRef(index, in);
          break;
        case kSearchKeyAndRef:
          SearchKeyAndRef(index, in);
          break;
        case kFindKey:
          FindKey(index, in);
          break;
        case kSearchKey:
          SearchKey(index, in);
          break;
        case kKeyExists:
          KeyExists(index, in);
          break;
        case kKeyToRank:
          KeyToRank(index, in);
          break;
        case kRankToKey:
          RankToKey(index, in);
          break;
        case kDeleteAllKeys:
          DeleteAllKeys(index, in);
          break;
        case kReopen:
          Reopen();
          break;
        case kFlush:
          Flush();
          break;
        default:
          Counts();
          break;
      }
    }
    ++callNumber;
    CheckWhole();
    Reopen();
    CheckWhole();
  }

 private:
  // A key from the input: a length around the index's key length (so that some are cut) and
  // bytes of the small alphabet.
  std::string KeyFrom(const IndexModel& index, Input& in) {
    const int longest = (index.keyLength < 6 ? index.keyLength : 6) + 2;
    const int length = in.Byte() % (longest + 1);
    return Spell(in.Word() | uint32_t{in.Byte()} << 16, length);
  }
  static int32_t RefFrom(Input& in) { return 1 + in.Byte() % 64; }
  // An entry of the index picked by the input, or a made-up one when the index is empty or the
  // input says so.
  Entry PickEntry(const IndexModel& index, Input& in) {
    const uint8_t choice = in.Byte();
    if (index.entries.empty() || choice < 64) {
      const std::string key = KeyFrom(index, in);
      return {key, RefFrom(in)};
    }
    auto it = index.entries.begin();
    std::advance(it, in.Word() % index.entries.size());
    return *it;
  }

  void AddRecord(Input& in) {
    std::string record(kRecordLength, static_cast<char>(in.Byte()));
    int32_t n = -1;
    BTADDREC(fb_, &n, record.data());
    EXPECT(Ok());
    int32_t expected;
    if (freeChain_.empty()) {
      expected = ++lastRecord_;
    } else {
      expected = freeChain_.back();
      freeChain_.pop_back();
    }
    EXPECT(n == expected);
    records_[n] = record;
  }
  int32_t PickRecord(Input& in) {
    auto it = records_.begin();
    std::advance(it, in.Word() % records_.size());
    return it->first;
  }
  // A record on the free chain is refused, whatever the call; nothing changes.
  bool RefusedOnAFreeRecord(Input& in, bool put) {
    if (freeChain_.empty() || in.Byte() >= 24) return false;
    const int32_t n = freeChain_[in.Word() % freeChain_.size()];
    if (put) {
      const std::string record(kRecordLength, 'F');
      BTPUTREC(fb_, n, record.data());
    } else {
      BTDELETEREC(fb_, n);
    }
    EXPECT(Ok(ErrRecordFree));
    return true;
  }
  void DeleteRecord(Input& in) {
    if (RefusedOnAFreeRecord(in, false)) return;
    if (records_.empty() || in.Byte() < 16) {
      BTDELETEREC(fb_, in.Byte() % 2 == 0 ? 0 : lastRecord_ + 1);
      EXPECT(Ok(ErrRecordNumber));
      return;
    }
    const int32_t n = PickRecord(in);
    BTDELETEREC(fb_, n);
    EXPECT(Ok());
    records_.erase(n);
    freeChain_.push_back(n);
  }
  void ReadRecord(Input& in) {
    if (records_.empty()) return;
    const int32_t n = PickRecord(in);
    std::string record(kRecordLength, '?');
    BTGETREC(fb_, n, record.data());
    EXPECT(Ok());
    EXPECT(record == records_[n]);
  }
  void RewriteRecord(Input& in) {
    if (RefusedOnAFreeRecord(in, true) || records_.empty()) return;
    const int32_t n = PickRecord(in);
    std::string record(kRecordLength, static_cast<char>(in.Byte()));
    BTPUTREC(fb_, n, record.data());
    EXPECT(Ok());
    records_[n] = record;
  }
  void Counts() {
    EXPECT(BTUSEDRECS(fb_) == static_cast<int32_t>(records_.size()) && Ok());
    EXPECT(BTFREERECS(fb_) == static_cast<int32_t>(freeChain_.size()) && Ok());
    EXPECT(BTLASTREC(fb_) == lastRecord_ && Ok());
    for (const IndexModel& index : indexes_)
      EXPECT(BTUSEDKEYS(fb_, index.number) == static_cast<int32_t>(index.entries.size()) && Ok());
  }

  // Adds (key, ref) and mirrors the outcome: a duplicate is refused with 10230.
  void AddEntry(IndexModel& index, const std::string& key, int32_t ref) {
    const Entry stored{index.Stored(key), ref};
    BTADDKEY(fb_, index.number, ref, KeyArg(key).bytes);
    index.cursorValid = false;
    if (index.entries.count(stored) != 0) {
      EXPECT(Ok(ErrDuplicateKey));
    } else {
      EXPECT(Ok());
      index.entries.insert(stored);
    }
  }
  void RemoveEntry(IndexModel& index, const Entry& e) {
    const Entry stored{index.Stored(e.first), e.second};
    BTDELETEKEY(fb_, index.number, e.second, KeyArg(e.first).bytes);
    index.cursorValid = false;
    if (index.entries.erase(stored) != 0) {  // without duplicates, any data reference matches
      EXPECT(Ok());
    } else {
      EXPECT(Ok(ErrDeleteKeyNotFound));
    }
  }
  void AddKey(IndexModel& index, Input& in) {
    const std::string key = KeyFrom(index, in);
    AddEntry(index, key, RefFrom(in));
  }
  void DeleteKey(IndexModel& index, Input& in) { RemoveEntry(index, PickEntry(index, in)); }
  // A run of up to 2040 entries with spread keys, so that trees grow to three levels.
  void AddRun(IndexModel& index, Input& in) {
    const int count = 8 * (1 + in.Byte());
    const uint32_t seed = in.Word();
    const uint32_t step = 1 + 2 * in.Byte();
    const int length = index.keyLength < 8 ? index.keyLength : 8;
    for (int i = 0; i < count; ++i)
      AddEntry(index, Spell(seed + i * step * 7919u, length), 1 + (i & 255));
  }
  void DeleteRun(IndexModel& index, Input& in) {
    if (index.entries.empty()) return;
    size_t first = in.Word() % index.entries.size();
    const size_t count = 4 * (1 + in.Byte());
    auto it = index.entries.begin();
    std::advance(it, first);
    std::vector<Entry> doomed;
    for (size_t i = 0; i < count && it != index.entries.end(); ++i, ++it) doomed.push_back(*it);
    for (const Entry& e : doomed) RemoveEntry(index, e);
  }

  // Checks a delivered entry, or the failure code when none is expected: the var key and
  // dataRef are then `given`, as the caller passed them but for the shortening of the key that a
  // lookup descending from it makes. Moves the model's cursor.
  void ExpectDelivered(IndexModel& index, const std::optional<Entry>& expected, int16_t none,
                       const KeyArg& key, int32_t ref, const Entry& given) {
    if (expected) {
      EXPECT(Ok());
      EXPECT(key.Text() == expected->first && ref == expected->second);
      index.Deliver(*expected);
    } else {
      EXPECT(Ok(none));
      EXPECT(key.Text() == given.first && ref == given.second);
      index.StandOn(std::nullopt);
    }
  }
  void Next(IndexModel& index) {
    std::optional<Entry> expected;
    if (!index.cursorValid) {
      expected = index.After(index.lastDelivered);
    } else if (index.position) {
      expected = index.After(*index.position);
    } else if (!index.entries.empty()) {
      expected = *index.entries.begin();
    }
    KeyArg key(index.lastDelivered.first);
    int32_t ref = index.lastDelivered.second;
    BTNEXTKEY(fb_, index.number, &ref, key.bytes);
    ExpectDelivered(index, expected, ErrNoNextKey, key, ref, index.lastDelivered);
  }
  void Prev(IndexModel& index) {
    std::optional<Entry> expected;
    if (!index.cursorValid) {
      expected = index.Before(index.lastDelivered);
    } else if (index.position) {
      expected = index.Before(*index.position);
    } else if (!index.entries.empty()) {
      expected = *index.entries.rbegin();
    }
    KeyArg key(index.lastDelivered.first);
    int32_t ref = index.lastDelivered.second;
    BTPREVKEY(fb_, index.number, &ref, key.bytes);
    ExpectDelivered(index, expected, ErrNoPrevKey, key, ref, index.lastDelivered);
  }
  void Clear(IndexModel& index) {
    BTCLEARKEY(fb_, index.number);
    EXPECT(Ok());
    index.StandOn(std::nullopt);
  }
  void FindKeyAndRef(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    const int16_t mode = static_cast<int16_t>(in.Byte() % 3) - 1;
    // The descent shortens the caller's key in place, whatever it finds.
    const Entry probe{index.Stored(given.first), given.second};
    KeyArg key(given.first);
    int32_t ref = given.second;
    BTFINDKEYANDREF(fb_, index.number, &ref, key.bytes, mode);
    if (const auto found = index.Exact(probe)) {
      ExpectDelivered(index, found, 0, key, ref, probe);
    } else if (mode == 0) {
      EXPECT(Ok(ErrKeyRefNotFound));
      EXPECT(key.Text() == probe.first && ref == given.second);  // delivered nothing
      index.StandOn(index.Before(probe));
    } else if (mode > 0) {
      ExpectDelivered(index, index.AtOrAfter(probe), ErrNoNextKey, key, ref, probe);
    } else {
      ExpectDelivered(index, index.Before(probe), ErrNoPrevKey, key, ref, probe);
    }
  }
  // The entry SearchKeyAndRef lands on: exact, else the next, else the last; none when empty.
  static std::optional<Entry> SearchTarget(const IndexModel& index, const Entry& probe) {
    if (auto at = index.AtOrAfter(probe)) return at;
    if (index.entries.empty()) return std::nullopt;
    return *index.entries.rbegin();
  }
  void SearchKeyAndRef(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    const Entry probe{index.Stored(given.first), given.second};
    KeyArg key(given.first);
    int32_t ref = given.second;
    BTSEARCHKEYANDREF(fb_, index.number, &ref, key.bytes);
    ExpectDelivered(index, SearchTarget(index, probe), ErrNoPrevKey, key, ref, probe);
  }
  void FindKey(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    const std::string stored = index.Stored(given.first);
    int32_t ref = -7;
    BTFINDKEY(fb_, index.number, &ref, KeyArg(given.first).bytes);
    // The first entry at or after (key, 0); found when its key is the key.
    const std::optional<Entry> at = index.AtOrAfter({stored, 0});
    if (!index.duplicates) {
      if (at && at->first == stored) {
        EXPECT(Ok() && ref == at->second);
        index.Deliver(*at);
      } else {
        EXPECT(Ok(ErrKeyNotFound) && ref == 0);
        index.StandOn(index.Before({stored, 0}));
      }
      return;
    }
    if (at && at->first == stored) {
      EXPECT(Ok() && ref == at->second);
      index.Deliver(*at);
    } else {
      EXPECT(Ok(ErrKeyNotFound) && ref == (at ? at->second : 0));
      index.StandOn(at);
    }
  }
  void SearchKey(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    const std::string stored = index.Stored(given.first);
    KeyArg key(given.first);
    int32_t ref = -7;
    BTSEARCHKEY(fb_, index.number, &ref, key.bytes);
    if (const auto at = index.AtOrAfter({stored, 0})) {
      ExpectDelivered(index, at, 0, key, ref, given);
    } else {
      EXPECT(Ok(ErrNoKeyAtOrAfter) && ref == 0 && key.Text() == stored);
      index.StandOn(std::nullopt);
    }
  }
  void KeyExists(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    const bool exists = BTKEYEXISTS(fb_, index.number, given.second, KeyArg(given.first).bytes);
    EXPECT(Ok());
    // Not shortened: a key longer than the index keeps is never found.
    const bool expected =
        static_cast<int>(given.first.size()) <= index.keyLength && index.entries.count(given) != 0;
    EXPECT(exists == expected);
  }
  int32_t RankOf(const IndexModel& index, const Entry& e) {
    return static_cast<int32_t>(std::distance(index.entries.begin(), index.entries.find(e))) + 1;
  }
  void KeyToRank(IndexModel& index, Input& in) {
    const Entry given = PickEntry(index, in);
    int32_t rank = -7;
    BTKEYTORANK(fb_, index.number, given.second, KeyArg(given.first).bytes, &rank);
    EXPECT(Ok());
    const auto target = SearchTarget(index, {index.Stored(given.first), given.second});
    EXPECT(rank == (target ? RankOf(index, *target) : 0));
    index.StandOn(target);
  }
  void RankToKey(IndexModel& index, Input& in) {
    const int32_t size = static_cast<int32_t>(index.entries.size());
    int32_t rank = static_cast<int16_t>(in.Word());
    if (in.Byte() & 1) rank = size - rank % 4;  // near the end, and past it
    KeyArg key("untouched");
    int32_t ref = -7;
    BTRANKTOKEY(fb_, index.number, &ref, key.bytes, rank);
    const int32_t clamped = rank > size ? size : rank;
    if (clamped < 1) {
      EXPECT(Ok(ErrRankRange));
      EXPECT(key.Text() == "untouched" && ref == -7);
      index.StandOn(std::nullopt);
      return;
    }
    auto it = index.entries.begin();
    std::advance(it, clamped - 1);
    ExpectDelivered(index, *it, 0, key, ref, {});
  }
  void DeleteAllKeys(IndexModel& index, Input& in) {
    if (in.Byte() % 4 != 0) return;  // rare: it throws a whole index away
    BTDELETEALLKEYS(fb_, index.number);
    EXPECT(Ok());
    index.entries.clear();
    index.position.reset();
  }

  void Reopen() {
    BTCLOSEFILEBLOCK(fb_);
    EXPECT(Ok());
    BTOPENFILEBLOCK(fb_);
    EXPECT(Ok());
    for (IndexModel& index : indexes_) index.cursorValid = false;
    Verify();
  }
  void Flush() {
    KestroFlushFileBlock(fb_);
    EXPECT(Ok());
  }
  void Verify() {
    for (const IndexModel& index : indexes_) {
      char message[200] = "";
      if (!KestroVerifyIndex(fb_, index.number, message, sizeof message)) Mismatch(message, 0);
    }
  }
  void CheckWhole() {
    Verify();
    Counts();
    for (IndexModel& index : indexes_) {
      Clear(index);
      for (size_t i = 0; i <= index.entries.size(); ++i) Next(index);
    }
    for (const auto& [n, record] : records_) {
      std::string read(kRecordLength, '?');
      BTGETREC(fb_, n, read.data());
      EXPECT(Ok() && read == record);
    }
  }

  FileBlockHandle fb_ = nullptr;
  IndexModel indexes_[2];
  std::map<int32_t, std::string> records_;
  std::vector<int32_t> freeChain_;  // the last freed is handed out first
  int32_t lastRecord_ = 0;
};

void Setup() {
  // In memory where there is a tmpfs: the calls, not the disk, are what is fuzzed.
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  pattern += "/kestro-seq-fuzz-XXXXXX";
  directory = mkdtemp(pattern.data());
  std::vector<unsigned char> path(1 + directory.size());
  path[0] = static_cast<unsigned char>(directory.size());
  std::memcpy(path.data() + 1, directory.data(), directory.size());
  BTNEWTASK(&task, path.data(), 0);
  KestroSetSyncOnClose(false);  // durability is not what is fuzzed; the disk would be the cost
  std::atexit([] {
    BTDISPOSETASK(&task);
    unlink((directory + "/SEQ.MDA").c_str());
    unlink((directory + "/SEQ.MIN").c_str());
    rmdir(directory.c_str());
  });
}

// Seeds: a few sequences written with the call numbers above, one per file, so that a run
// starts from inputs that grow trees, scan them, look entries up and empty them again.
void WriteSeeds(const std::string& out) {
  constexpr uint8_t k2 = 0x80;  // the index with duplicates
  const std::vector<std::vector<uint8_t>> seeds = {
      {0x05,  kAddRecord,    'a', kAddRecord, 'b', kAddKey,    2,   1,      0,     0,
       1,     kAddKey | k2,  1,   2,          0,   0,          1,   kNext,  kNext, kNext,
       kPrev, kDeleteRecord, 200, 0,          0,   kAddRecord, 'c', kCounts},
      {0x0A,
       kAddRun,
       255,
       1,
       0,
       3,
       kAddRun | k2,
       200,
       7,
       0,
       1,
       kReopen,
       kKeyToRank,
       200,
       9,
       0,
       kRankToKey,
       100,
       0,
       0,
       kDeleteRun,
       10,
       0,
       200,
       kDeleteRun | k2,
       0,
       0,
       255,
       kReopen},
      {0x03,
       kAddRun,
       60,
       0,
       0,
       1,
       kFindKeyAndRef,
       100,
       3,
       0,
       0,
       kFindKeyAndRef,
       0,
       2,
       1,
       2,
       9,
       2,
       kSearchKeyAndRef,
       0,
       8,
       255,
       255,
       3,
       kFindKey,
       200,
       0,
       0,
       kSearchKey,
       0,
       1,
       9,
       0,
       0,
       kKeyExists,
       0,
       3,
       1,
       0,
       0,
       5,
       kAddKey,
       2,
       9,
       9,
       0,
       4,
       kNext,
       kPrev,
       kClear,
       kPrev},
      {0x0F,
       kAddRun | k2,
       255,
       3,
       1,
       5,
       kFlush,
       kDeleteRun | k2,
       0,
       0,
       100,
       kDeleteAllKeys | k2,
       0,
       kAddRun | k2,
       20,
       0,
       0,
       1,
       kRankToKey | k2,
       5,
       0,
       1,
       kCounts,
       kReopen},
      {0x00, kAddRecord, 1,      kAddRecord,     2,          kAddRecord, 3,      kDeleteRecord,
       200,  1,          0,      kRewriteRecord, 0,          0,          9,      kReadRecord,
       1,    0,          kFlush, kReopen,        kAddRecord, 4,          kCounts},
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = out + "/seed-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) continue;
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    std::fclose(f);
  }
}

}  // namespace

// With KESTRO_FUZZ_SEEDS=DIR in the environment the target writes its seed corpus into DIR and
// ends (scripts/fuzz does this before a run).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = std::getenv("KESTRO_FUZZ_SEEDS")) {
    WriteSeeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (task == nullptr) Setup();
  if (size == 0) return 0;
  Input in{data, size};
  const uint8_t shape = in.Byte();
  callNumber = 0;
  Session session(kKeyLengths1[shape & 3], kKeyLengths2[shape >> 2 & 3]);
  session.Run(in);
  return 0;
}
