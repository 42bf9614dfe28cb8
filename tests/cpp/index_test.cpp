// Key indexes through the C++ interface: lookups, ranks, keys the layer refuses, and iteration
// that must stay right while the index changes and other iterators share the library's cursor.
// An ordered std::set of (key, record) is the reference every outcome is compared with.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <ranges>
#include <set>

#include "cpp_fixture.h"

using kestro::Entry;
using kestro::ErrKeyTooLong;
using kestro::Index;
using kestro::Status;

// These are checked when the file is compiled: losing one of these properties stops the build of
// the tests rather than failing a test.
static_assert(std::bidirectional_iterator<Index::iterator>);
static_assert(std::ranges::bidirectional_range<Index>);
static_assert(std::bidirectional_iterator<Index::reverse_iterator>);
static_assert(
    std::ranges::bidirectional_range<decltype(std::declval<Index&>() | std::views::reverse)>);
// The classic algorithms choose how to step by this tag, and it can say something else than the
// C++20 concept does, so it is checked on its own.
static_assert(std::is_same_v<std::iterator_traits<Index::iterator>::iterator_category,
                             std::bidirectional_iterator_tag>);
// Move-only types: two objects can never come to own the same file block or task by a copy.
static_assert(!std::is_copy_constructible_v<kestro::FileBlock> &&
              std::is_move_constructible_v<kestro::FileBlock>);
static_assert(!std::is_copy_constructible_v<kestro::Task> &&
              std::is_move_constructible_v<kestro::Task>);

namespace {

using Reference = std::set<std::pair<std::string, kestro::RecordNumber>>;

// The zero padding makes byte order equal to number order up to 9999: k0002 sorts before k0010,
// where k2 would sort after k10. The buffer has room for k, the ten digits of the largest int and
// the closing NUL.
std::string Key(int i) {
  char key[12];
  std::snprintf(key, sizeof key, "k%04d", i);
  return key;
}

// The two parameters are deduced, so the same helper walks forward iterators, reverse iterators
// and those of a reversed view.
std::vector<std::pair<std::string, kestro::RecordNumber>> Entries(auto first, auto last) {
  std::vector<std::pair<std::string, kestro::RecordNumber>> out;
  for (; first != last; ++first) {
    const Entry e = *first;
    out.emplace_back(std::string(e.key()), e.record());
  }
  return out;
}

class Indexes : public CppTest {
 protected:
  // An index of `count` keys k0000, k0002, ... (every other number), record i + 1 for key i.
  void Fill(Index& index, int count) {
    // Using even numbers only leaves a gap beside every key, so Key(11) is a miss that lies
    // between two entries. A failing assertion here leaves Fill, not the test that called it.
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(index.insert(Key(2 * i), i + 1), Status());
      reference_.emplace(Key(2 * i), i + 1);
    }
  }
  // Compares an iterator with the place the reference holds. At the end there is no entry to
  // compare, so the iterator must report no failure, and must equal a default-made iterator or
  // else give an empty key; the second test is reached only when the first does not hold.
  void ExpectAt(const Index::iterator& it, Reference::const_iterator expected, const char* where) {
    if (expected == reference_.end()) {
      EXPECT_EQ(it.status(), Status()) << where;
      EXPECT_TRUE(it == Index::iterator() || (*it).key().empty()) << where;
      return;
    }
    EXPECT_EQ((*it).key(), expected->first) << where;
    EXPECT_EQ(it->record(), expected->second) << where;
  }
  // The set sorts by key and then by record, the order the index must keep, so its neighbours and
  // bounds can stand as the expected answers. Each change to the index has to be repeated here.
  Reference reference_;
};

TEST_F(Indexes, LookupsAnswerAsTheReferenceDoes) {
  kestro::FileBlock fb = OpenBlock("LOOK", {{8, false}});
  Index index = fb.index(1);
  Fill(index, 200);
  EXPECT_EQ(index.size().value(), 200);
  // Key(10) was added with i = 5, and records are i + 1, hence 6.
  EXPECT_EQ(index.find(Key(10)).value(), 6);
  EXPECT_EQ(index.find(Key(11)).error().code(), ErrKeyNotFound);
  EXPECT_TRUE(index.find(Key(11)).error().is_key_result());
  EXPECT_TRUE(index.contains(Key(10)).value());
  EXPECT_FALSE(index.contains(Key(11)).value());
  // In an index without duplicates the key alone decides: another record number does not make the
  // entry new.
  EXPECT_EQ(index.insert(Key(10), 99).code(), ErrDuplicateKey);
  EXPECT_EQ(index.erase(Key(11), 1).code(), ErrDeleteKeyNotFound);
  EXPECT_EQ(index.size().value(), 200);
  EXPECT_EQ(index.verify().value(), "");

  EXPECT_EQ((*index.lower_bound(Key(10))).key(), Key(10));
  EXPECT_EQ((*index.lower_bound(Key(11))).key(), Key(12));
  EXPECT_EQ(index.lower_bound("z"), index.end());
  EXPECT_EQ(index.lower_bound("z").status(), Status()) << "running off the end is no failure";
  // An empty key sorts before every other key, so its lower bound is the first entry.
  EXPECT_EQ(*index.lower_bound(""), *index.begin());

  ASSERT_EQ(index.erase(Key(10), 6), Status());
  EXPECT_FALSE(index.contains(Key(10)).value());
  ASSERT_EQ(index.erase_all(), Status());
  EXPECT_EQ(index.size().value(), 0);
  EXPECT_EQ(index.begin(), index.end());
  EXPECT_EQ(index.iteration_status(), Status());
}

TEST_F(Indexes, RanksAndEntriesConvertBothWays) {
  kestro::FileBlock fb = OpenBlock("RANK", {{8, false}});
  Index index = fb.index(1);
  EXPECT_EQ(index.rank_of("any").value(), 1) << "an empty index: the first place";
  EXPECT_EQ(index.at_rank(1).error().code(), ErrRankRange);
  Fill(index, 1000);  // three levels of pages
  // Ranks count from 1. The loop checks both directions for each entry: the rank gives the entry,
  // and its key gives the rank back.
  int rank = 1;
  for (const auto& [key, record] : reference_) {
    auto entry = index.at_rank(rank);
    ASSERT_TRUE(entry) << rank;
    ASSERT_EQ(entry->key(), key);
    ASSERT_EQ(entry->record(), record);
    ASSERT_EQ(index.rank_of(key).value(), rank);
    ++rank;
  }
  // k0001 would stand between k0000 at rank 1 and k0002 at rank 2, so it would take rank 2.
  EXPECT_EQ(index.rank_of(Key(1)).value(), 2) << "absent: the rank it would take";
  EXPECT_EQ(index.rank_of("a").value(), 1);
  EXPECT_EQ(index.rank_of("z").value(), 1001) << "after every entry: one past the last";
  EXPECT_EQ(index.rank_of(Key(1998)).value(), 1000);
  // The ranks just outside 1 to 1000 on both sides, a negative one, and the largest int32_t, where
  // adding to the rank would overflow.
  for (int32_t outside : {0, -1, 1001, INT32_MAX}) {
    auto entry = index.at_rank(outside);
    ASSERT_FALSE(entry) << outside;
    EXPECT_EQ(entry.error().code(), ErrRankRange) << outside;
  }
}

TEST_F(Indexes, DuplicatesAreOrderedByRecord) {
  kestro::FileBlock fb = OpenBlock("DUPS", {{8, true}});
  Index index = fb.index(1);
  // The records go in as 9, 3, 7 so that the order of insertion cannot pass for the order by
  // record.
  for (int record : {9, 3, 7}) ASSERT_EQ(index.insert("dup", record), Status());
  ASSERT_EQ(index.insert("a", 5), Status());
  ASSERT_EQ(index.insert("dupe", 1), Status());
  // Even an index that allows duplicates holds each pair of key and record only once.
  EXPECT_EQ(index.insert("dup", 7).code(), ErrDuplicateKey);
  EXPECT_EQ(index.find("dup").value(), 3);
  // The order is a/5, dup/3, dup/7, dup/9, dupe/1. A key alone ranks at its first entry, 2. With a
  // record the pair is placed: dup/8 would come before dup/9 and takes 4, and dupe/2 would follow
  // the last entry and takes 6.
  EXPECT_EQ(index.rank_of("dup").value(), 2);
  EXPECT_EQ(index.rank_of("dup", 7).value(), 3);
  EXPECT_EQ(index.rank_of("dup", 8).value(), 4);
  EXPECT_EQ(index.rank_of("dupe", 2).value(), 6);
  EXPECT_TRUE(index.contains("dup", 7).value());
  EXPECT_FALSE(index.contains("dup", 5).value());
  EXPECT_EQ(index.erase("dup", 5).code(), ErrDeleteKeyNotFound);
  EXPECT_EQ(index.lower_bound("dup")->record(), 3);
  const Reference expected = {{"a", 5}, {"dup", 3}, {"dup", 7}, {"dup", 9}, {"dupe", 1}};
  EXPECT_EQ(Entries(index.begin(), index.end()), std::vector(expected.begin(), expected.end()));
  ASSERT_EQ(index.erase("dup", 7), Status());
  EXPECT_EQ(index.size().value(), 4);
}

TEST_F(Indexes, KeysLongerThanTheKeyLengthAreRefusedNotCut) {
  kestro::FileBlock fb = OpenBlock("LONG", {{4, false}, {50, true}});
  Index index = fb.index(1);
  ASSERT_EQ(index.insert("abcd", 1), Status()) << "exactly the key length";
  // Both keys are too long for index 1, the first by a single byte. Cut to four bytes, abcde would
  // become the stored abcd: the insert would report a duplicate and the erase, given record 1,
  // would remove the entry.
  const std::string five = "abcde", fiftyOne(51, 'x');
  for (const std::string& key : {five, fiftyOne}) {
    EXPECT_EQ(index.insert(key, 2).code(), ErrKeyTooLong);
    EXPECT_EQ(index.erase(key, 1).code(), ErrKeyTooLong);
    EXPECT_EQ(index.find(key).error().code(), ErrKeyTooLong);
    EXPECT_EQ(index.contains(key).error().code(), ErrKeyTooLong);
    EXPECT_EQ(index.rank_of(key).error().code(), ErrKeyTooLong);
    // lower_bound returns an iterator and no status of its own, so the refusal has to be read from
    // the iterator.
    EXPECT_EQ(index.lower_bound(key).status().code(), ErrKeyTooLong);
  }
  EXPECT_EQ(index.size().value(), 1) << "the entry abcd was neither duplicated nor erased";
  EXPECT_EQ(fb.index(2).insert(std::string(50, 'y'), 1), Status());
  EXPECT_EQ(fb.index(2).insert(fiftyOne, 1).code(), ErrKeyTooLong);
}

TEST_F(Indexes, KeyNumbersOutsideTheFileAreTheLibrarysRefusal) {
  kestro::FileBlock fb = OpenBlock("KEYNO", {{4, false}, {4, false}});
  // The file has keys 1 and 2. Asking for a view with any other number does not fail by itself;
  // the error comes from each call made through the view.
  for (int k : {0, 3, 9, -1}) {
    Index index = fb.index(k);
    EXPECT_EQ(index.size().error().code(), ErrKeyNumberRange) << k;
    EXPECT_EQ(index.insert("a", 1).code(), ErrKeyNumberRange) << k;
    EXPECT_EQ(index.declaration().error().code(), ErrKeyNumberRange) << k;
    EXPECT_EQ(index.begin().status().code(), ErrKeyNumberRange) << k;
  }
}

TEST_F(Indexes, BinaryKeysSortAsUnsignedBytes) {
  kestro::FileBlock fb = OpenBlock("BIN", {{2, false}});
  Index index = fb.index(1);
  // Read as a signed char, 0xFF would be -1 and sort first. As unsigned bytes the order is 00 01,
  // then A, then FF, which gives records 2, 3, 1.
  const std::byte high[] = {std::byte{0xFF}}, zero[] = {std::byte{0x00}, std::byte{0x01}};
  ASSERT_EQ(index.insert(std::span<const std::byte>(high), 1), Status());
  ASSERT_EQ(index.insert(std::span<const std::byte>(zero), 2), Status());
  ASSERT_EQ(index.insert("A", 3), Status());
  std::vector<kestro::RecordNumber> order;
  for (Entry e : index) order.push_back(e.record());
  EXPECT_EQ(order, (std::vector<kestro::RecordNumber>{2, 3, 1}));
  // The length is given because the key starts with a NUL, at which a view made from the literal
  // alone would end.
  EXPECT_EQ((*index.begin()).key(), std::string_view("\0\1", 2));
}

TEST_F(Indexes, IterationWorksWithRangeForReverseAndStandardAlgorithms) {
  kestro::FileBlock fb = OpenBlock("ITER", {{8, false}});
  Index index = fb.index(1);
  Fill(index, 700);
  const std::vector expected(reference_.begin(), reference_.end());
  EXPECT_EQ(Entries(index.begin(), index.end()), expected);
  EXPECT_EQ(Entries(index.rbegin(), index.rend()), std::vector(expected.rbegin(), expected.rend()));
  auto reversed = index | std::views::reverse;
  EXPECT_EQ(Entries(reversed.begin(), reversed.end()),
            std::vector(expected.rbegin(), expected.rend()));

  EXPECT_EQ(std::distance(index.begin(), index.end()), 700);
  EXPECT_EQ((*std::prev(index.end())).key(), Key(1398));
  // Five steps from the first entry reach the sixth, and ranks count from 1.
  EXPECT_EQ(*std::next(index.begin(), 5), *index.at_rank(6));
  EXPECT_TRUE(std::is_sorted(index.begin(), index.end(),
                             [](const Entry& a, const Entry& b) { return a.key() < b.key(); }));
  // No two neighbours may compare equal, so an iterator that delivered an entry twice would be
  // found here.
  EXPECT_EQ(std::adjacent_find(index.begin(), index.end()), index.end());
  // Record 300 belongs to i = 299, whose key number is 598.
  auto found =
      std::find_if(index.begin(), index.end(), [](const Entry& e) { return e.record() == 300; });
  ASSERT_NE(found, index.end());
  EXPECT_EQ((*found).key(), Key(598));
  EXPECT_EQ(std::ranges::count_if(index, [](const Entry& e) { return e.record() % 2 == 0; }), 350);
  EXPECT_EQ(--index.begin(), index.end()) << "stepping back from the first entry reaches end()";
  Index::iterator end = index.end();
  EXPECT_EQ(++end, index.end()) << "end() stays end()";
  // A range for gives its caller no iterator to question, so a failure that ended a scan early
  // would have to show here.
  EXPECT_EQ(index.iteration_status(), Status());
}

// Iterators of one index share the library's single cursor: each must step from its own entry
// however the others, and lookups, moved it.
TEST_F(Indexes, InterleavedIteratorsAndLookupsDoNotDisturbEachOther) {
  kestro::FileBlock fb = OpenBlock("TWO", {{8, false}});
  Index index = fb.index(1);
  Fill(index, 300);
  auto a = index.begin();
  // Over the 150 steps a moves through positions 1 to 150, b through 101 to 250, and fromEnd from
  // 299 down to 150. None of them runs off the 300 entries, so every comparison is with a real
  // entry.
  auto b = std::next(index.begin(), 100);
  auto fromEnd = index.end();
  auto ra = reference_.begin(), rb = std::next(reference_.begin(), 100), rEnd = reference_.end();
  for (int i = 0; i < 150; ++i) {
    ++a, ++ra;
    ExpectAt(a, ra, "a");
    ++b, ++rb;
    ExpectAt(b, rb, "b");
    --fromEnd, --rEnd;
    ExpectAt(fromEnd, rEnd, "from the end");
    // The periods 7, 11 and 13 put the lookups between the steps in changing combinations. Key(4 *
    // i) goes no higher than 588 and is even, so it is present every time.
    if (i % 7 == 0) {
      ASSERT_TRUE(index.find(Key(4 * i)));
    }
    if (i % 11 == 0) {
      ASSERT_TRUE(index.at_rank(i + 1));
    }
    if (i % 13 == 0) {
      ASSERT_TRUE(index.rank_of(Key(i)));
    }
    // Stepping the copy must leave b where it was, which the next round checks by stepping b on
    // from its own entry.
    auto copy = b;
    ExpectAt(--copy, std::prev(rb), "a copy stepped back");
  }
}

// A scan that inserts and erases as it goes, the entry it stands on included: every step
// delivers the first entry after (or before) the one the iterator holds, as the index is then.
TEST_F(Indexes, IterationFollowsTheIndexAsItChanges) {
  kestro::FileBlock fb = OpenBlock("LIVE", {{8, false}});
  Index index = fb.index(1);
  Fill(index, 500);
  // The fixed seed repeats the same changes on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // Starting above the records 1 to 500 that Fill gives, so that a key erased and inserted again
  // comes back with a record number not used before.
  kestro::RecordNumber nextRecord = 10000;
  auto changeElsewhere = [&] {
    for (int j = 0; j < 3; ++j) {
      // The numbers run from 0 to 999 and Fill used the even ones, so inserts fall both on keys
      // present and on gaps.
      const std::string key = Key(static_cast<int>(random() % 1000));
      if (reference_.empty() || random() % 2 == 0) {
        // An insert refused as a duplicate changes nothing. The reference and the record counter
        // move only when the index took the entry.
        if (index.insert(key, nextRecord) == Status()) reference_.emplace(key, nextRecord++);
      } else {
        // Records here start at 1, so the pair with record 0 sorts before every entry of the key,
        // and the bound is the first entry at or after it. Past the last entry there is no victim,
        // and the round makes no change.
        auto victim = reference_.lower_bound({key, 0});
        if (victim == reference_.end()) continue;
        ASSERT_EQ(index.erase(victim->first, victim->second), Status());
        reference_.erase(victim);
      }
    }
  };
  for (bool forward : {true, false}) {
    auto it = forward ? index.begin() : std::prev(index.end());
    int steps = 0;
    while (it != index.end()) {
      const Entry here = *it;
      ASSERT_TRUE(reference_.count({std::string(here.key()), here.record()}) == 1 || steps == 0);
      changeElsewhere();
      // The pair is kept by value: the bounds below find its neighbours even when the entry itself
      // has been erased, here or by changeElsewhere.
      const std::pair<std::string, kestro::RecordNumber> at(here.key(), here.record());
      if (reference_.count(at) == 1 && random() % 4 == 0) {  // the entry the iterator stands on
        ASSERT_EQ(index.erase(here.key(), here.record()), Status());
        reference_.erase(at);
      }
      Reference::const_iterator expected;
      if (forward) {
        ++it;
        expected = reference_.upper_bound(at);
      } else {
        --it;
        // The entry before the pair is the one before its lower bound. If the bound is the first
        // entry, nothing comes before it, and the iterator must have reached the end.
        auto after = reference_.lower_bound(at);
        expected = after == reference_.begin() ? reference_.end() : std::prev(after);
      }
      ExpectAt(it, expected, forward ? "forward" : "backward");
      // Both must end at the same step. Without this the loop could stop early with entries still
      // to come.
      ASSERT_EQ(it == index.end(), expected == reference_.end());
      ++steps;
    }
    // Guards against a scan that ends almost at once and so would have tested next to nothing.
    EXPECT_GT(steps, 100);
    EXPECT_EQ(index.size().value(), static_cast<int32_t>(reference_.size()));
  }
  EXPECT_EQ(Entries(index.begin(), index.end()), std::vector(reference_.begin(), reference_.end()));
  EXPECT_EQ(index.verify().value(), "");
}

}  // namespace

namespace {

// How a scan walks the index, handing each entry to visit.
struct ScanWay {
  const char* name;
  // Tells the test which neighbour of the last visited entry to expect; it must agree with the
  // direction run really takes.
  bool forward;
  std::function<void(const Index&, const std::function<void(const Entry&)>&)> run;
};

// Which entries the scan erases as it stands on them.
struct ErasePattern {
  const char* name;
  // Decides by record number alone. Fill gives 1 to 150, so the pattern for every third entry
  // erases 50 of them.
  bool (*erases)(kestro::RecordNumber);
};

// Erasing the entry a scan stands on, in either direction, must leave every other entry to be
// visited once, in order: each visit is compared with the std::set as it stands at that step.
TEST_F(Indexes, ErasingTheEntryAScanStandsOnVisitsEveryRemainingEntryOnce) {
  kestro::FileBlock fb = OpenBlock("ERASE", {{8, false}});
  Index index = fb.index(1);
  const std::vector<ScanWay> ways = {
      {"range for", true,
       [](const Index& ix, const auto& visit) {
         for (Entry e : ix) visit(e);
       }},
      {"an iterator stepped back", false,
       [](const Index& ix, const auto& visit) {
         // Stepping back from the first entry gives end(), and that is what ends this loop, even
         // when the first entry has just been erased.
         for (auto it = std::prev(ix.end()); it != ix.end(); --it) visit(*it);
       }},
      {"reverse iterators", false,
       [](const Index& ix, const auto& visit) {
         for (auto it = ix.rbegin(); it != ix.rend(); ++it) visit(*it);
       }},
      {"reverse iterators, post-increment", false,
       [](const Index& ix, const auto& visit) {
         // The end is taken once, before anything is erased, and must still stop the scan
         // afterwards. The post-increment also makes the iterator hand out its old position while
         // its entry may be gone.
         for (auto it = ix.rbegin(), end = ix.rend(); it != end; it++) visit(*it);
       }},
      {"std::views::reverse", false,
       [](const Index& ix, const auto& visit) {
         for (Entry e : ix | std::views::reverse) visit(e);
       }},
  };
  const std::vector<ErasePattern> patterns = {
      {"every entry", [](kestro::RecordNumber) { return true; }},
      {"every third entry", [](kestro::RecordNumber r) { return r % 3 == 0; }},
      {"none", [](kestro::RecordNumber) { return false; }},
  };
  for (const ScanWay& way : ways) {
    for (const ErasePattern& pattern : patterns) {
      SCOPED_TRACE(std::string(way.name) + ", erasing " + pattern.name);
      // One index serves all fifteen combinations, so it and the reference are both emptied before
      // each refill; what one pattern left would otherwise meet the next as duplicates.
      ASSERT_EQ(index.erase_all(), Status());
      reference_.clear();
      Fill(index, 150);  // a root over several leaves
      std::optional<std::pair<std::string, kestro::RecordNumber>> last;
      // The entry the std::set says comes next in the scan's direction, after the last visited.
      auto expectedNext = [&]() -> Reference::const_iterator {
        // The search is by value, so it works although the last entry may have been erased from
        // the set. Forward it takes the first pair above it; backward, the one before its lower
        // bound, with end() standing for none left.
        if (way.forward) return last ? reference_.upper_bound(*last) : reference_.begin();
        auto after = last ? reference_.lower_bound(*last) : reference_.end();
        return after == reference_.begin() ? reference_.end() : std::prev(after);
      };
      size_t visits = 0;
      // Counted before the scan, since the reference shrinks as entries are erased. An entry is
      // erased only when visited, so all 150 must still be visited.
      const size_t expectedVisits = reference_.size();
      way.run(index, [&](const Entry& e) {
        const std::pair<std::string, kestro::RecordNumber> at(e.key(), e.record());
        const auto expected = expectedNext();
        // This must come before the next assertion, which dereferences expected. A failure leaves
        // only this callback: the scan itself goes on.
        ASSERT_NE(expected, reference_.end()) << "visited " << at.first << " past the end";
        ASSERT_EQ(at, *expected) << "after " << (last ? last->first : "the start");
        ++visits;
        // Set before the erasure, so the next expectation starts from this entry whether or not it
        // survives.
        last = at;
        if (pattern.erases(e.record())) {
          ASSERT_EQ(index.erase(e.key(), e.record()), Status());
          reference_.erase(at);
        }
      });
      EXPECT_EQ(visits, expectedVisits);
      EXPECT_EQ(expectedNext(), reference_.end()) << "the scan stopped early";
      EXPECT_EQ(Entries(index.begin(), index.end()),
                std::vector(reference_.begin(), reference_.end()));
    }
  }
}

}  // namespace
