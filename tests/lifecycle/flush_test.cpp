// Writing a whole file block back while it stays open: its pages first, then its key headers,
// so that the index file on disk never counts entries its pages do not hold.
#include <cstdio>

#include "lifecycle/life_cycle.h"
#include "support/index_reader.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

class Flush : public TaskTest {
 protected:
  static std::string Key(int i) {
    char key[9];
    std::snprintf(key, sizeof key, "k%07d", i);
    return key;
  }
  int32_t KeyTotalOnDisk() const {
    return IndexReader(dir_.file("FLUSH.MIN"), {8}).Header(1).keyTotal;
  }
};

TEST_F(Flush, PagesGoFirstThenTheHeaders) {
  FileBlockHandle fb = CreateOpen("FLUSH", 8, {{8, 0}});
  for (int i = 0; i < 200; ++i) BTADDKEY(fb, 1, i + 1, PString(Key(i)));
  ASSERT_EQ(Status(), Ok());
  ASSERT_EQ(KeyTotalOnDisk(), 0) << "the headers on disk are those of the create";

  // A page that cannot be written (the second write: one page has gone out) stops the flush
  // before any header is written.
  KestroFailDos(KestroDosWrite, 1, 0x1D);
  kestro::internal::FlushFileBlock(fb);
  EXPECT_FALSE(BTOK());
  KestroResetFaults();
  EXPECT_EQ(KeyTotalOnDisk(), 0);

  kestro::internal::FlushFileBlock(fb);
  ASSERT_EQ(Status(), Ok());
  const IndexReader onDisk(dir_.file("FLUSH.MIN"), {8});
  EXPECT_EQ(onDisk.Header(1).keyTotal, 200);
  const std::vector<Entry> entries = onDisk.Entries(1);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front(), Entry(Key(0), 1));
  EXPECT_EQ(entries.back(), Entry(Key(199), 200));
  BTCLOSEFILEBLOCK(fb);
  EXPECT_EQ(Status(), Ok());
}

}  // namespace
}  // namespace kestro_test
