// The entry order clients compare with (kestro::compare_entries): the order the library keeps
// its indexes in, duplicates included.
#include <algorithm>
#include <vector>

#include "cpp_fixture.h"

namespace {

using kestro::compare_entries;

TEST(EntryOrder, BytesThenLengthThenRecordNumber) {
  struct Case {
    std::string a;
    kestro::RecordNumber recordA;
    std::string b;
    kestro::RecordNumber recordB;
    bool duplicates;
    int expected;
  };
  const Case cases[] = {
      {"abc", 1, "abd", 1, false, -1},
      {"\x7f", 1, "\x80", 1, false, -1},  // unsigned bytes
      {"ab", 9, "abc", 1, true, -1},      // a key before the longer keys it begins
      {"", 1, std::string("\0", 1), 1, false, -1},
      {"same", 2, "same", 1, false, 0},  // without duplicates the key alone decides
      {"same", 2, "same", 1, true, 1},
      {"same", 1, "same", 1, true, 0},
      // the wrapping difference: just past the highest record number counts as after it
      {"k", INT32_MIN, "k", INT32_MAX, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_entries(c.a, c.recordA, c.b, c.recordB, c.duplicates), c.expected)
        << c.a << "/" << c.recordA << " vs " << c.b << "/" << c.recordB;
    EXPECT_EQ(compare_entries(c.b, c.recordB, c.a, c.recordA, c.duplicates), -c.expected);
  }
}

class EntryOrderOfIndexes : public CppTest {};

TEST_F(EntryOrderOfIndexes, IsTheOrderTheLibraryIteratesIn) {
  kestro::FileBlock fb = OpenBlock("ORDER", {{6, true}});
  kestro::Index index = fb.index(1);
  std::vector<std::pair<std::string, kestro::RecordNumber>> entries;
  const std::string keys[] = {"b", "a", "ab", std::string("a\0", 2), "\x80", "\x7f", "", "b"};
  kestro::RecordNumber record = 7;
  for (const std::string& key : keys) {
    record = (record * 5) % 11 + 1;
    ASSERT_EQ(index.insert(key, record), kestro::Status());
    entries.emplace_back(key, record);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return compare_entries(x.first, x.second, y.first, y.second, true) < 0;
  });
  std::vector<std::pair<std::string, kestro::RecordNumber>> iterated;
  for (const kestro::Entry e : index) iterated.emplace_back(std::string(e.key()), e.record());
  EXPECT_EQ(iterated, entries);
}

}  // namespace
