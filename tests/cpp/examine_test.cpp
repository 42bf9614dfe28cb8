// The examination extensions through the C++ layer, and a status written for people.
#include "cpp_fixture.h"

namespace {

// Checks what the examination calls report about a small file block with known contents, and that
// they return nothing for sections, pages or slots that do not exist. A separate test covers the
// text form of a status.
class Examination : public CppTest {};

TEST_F(Examination, ShowsGeometrySectionsLinksAndPages) {
  kestro::FileBlock fb = OpenBlock("EXAM", {{4, false}});
  for (const char* key : {"aaaa", "bbbb", "cccc"}) {
    const auto n = fb.add(Record(key));
    ASSERT_TRUE(n);
    ASSERT_EQ(fb.index(1).insert(key, *n), kestro::Status());
  }
  // Erasing the record leaves its key in the index, so below the key total stays 3 and the entry
  // bbbb still refers to record 2.
  ASSERT_EQ(fb.erase(2), kestro::Status());

  const auto geometry = kestro::geometry(fb);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->isOpen, 1);
  EXPECT_EQ(geometry->fileKeyCount, 1);
  // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(geometry->dataName).rfind(dir_, 0), 0u) << geometry->dataName;

  const auto records = kestro::section(fb, 0);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->slotCount, 3);
  EXPECT_EQ(records->freeCount, 1);
  EXPECT_EQ(records->firstFree, 2);
  EXPECT_EQ(kestro::slot_link(fb, 0, 2), -1);  // the only free record ends the chain

  const auto key = kestro::section(fb, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyTotal, 3);
  EXPECT_EQ(key->keyLength, 4);
  KestroPageInfo page{};
  ASSERT_TRUE(kestro::read_page(fb, 1, key->root, page));
  // Three entries fit in the root, which is therefore the only page to read here.
  ASSERT_EQ(page.itemCount, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.items[1].key), page.items[1].keyLength),
            "bbbb");
  EXPECT_EQ(page.items[1].dataRef, 2);

  EXPECT_FALSE(kestro::section(fb, 2));  // above the file's key count
  // Pages are numbered from 1, so slotCount + 1 is the first number past the end.
  EXPECT_FALSE(kestro::read_page(fb, 1, key->slotCount + 1, page));
  EXPECT_FALSE(kestro::slot_link(fb, 9, 1));
}

TEST_F(Examination, AnEmptyFileBlockShowsNothing) {
  // A default-constructed block has no file behind it, and each call must report that through its
  // result.
  const kestro::FileBlock empty;
  KestroPageInfo page{};
  EXPECT_FALSE(kestro::geometry(empty));
  EXPECT_FALSE(kestro::section(empty, 0));
  EXPECT_FALSE(kestro::slot_link(empty, 0, 1));
  EXPECT_FALSE(kestro::read_page(empty, 1, 1, page));
}

TEST(StatusText, NamesTheCodeAndSaysWhatItMeans) {
  const std::string text = kestro::to_string(kestro::Status::failure(ErrKeyNotFound));
  EXPECT_EQ(text.rfind("ErrKeyNotFound (10200): ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("ErrKeyNotFound (10200): ").size());
  EXPECT_EQ(kestro::to_string(kestro::Status::failure(kestro::ErrKeyTooLong))
                .rfind("ErrKeyTooLong (11002): ", 0),
            0u);
  // A code without a name still appears as its number.
  EXPECT_EQ(kestro::to_string(kestro::Status::failure(12345)).rfind("error (12345)", 0), 0u);
}

}  // namespace
