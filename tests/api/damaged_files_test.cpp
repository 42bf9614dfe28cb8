// Files damaged on purpose: a slot number read from a file (a free link, FirstFree, Root, a child
// pointer) that lies outside -1 and 1..SlotCount is refused with a class-4 code before anything is
// written, so that after the refused operation and a close both files are byte for byte as before.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/index_reader.h"
#include "support/kestro_test.h"

namespace kestro_test {
namespace {

using Bytes = std::vector<uint8_t>;

void PutInt32(Bytes& bytes, int64_t at, int32_t value) {
  for (int b = 0; b < 4; ++b) bytes.at(at + b) = static_cast<uint8_t>(value >> (8 * b));
}

class DamagedFiles : public TaskTest {
 protected:
  // A root over two leaves is merged back into one page by a deletion: the index holds 62
  // entries in a root that is full, and two pages on the free chain. Records 1..3 exist and
  // record 2 is free. The file block is closed afterwards.
  void Build() {
    fb_ = CreateOpen("DMG", 8, {{4, 0}});
    for (int n = 0; n < 63; ++n) BTADDKEY(fb_, 1, n, PString(K(n)));
    BTDELETEKEY(fb_, 1, 0, PString(K(0)));
    ASSERT_EQ(Status(), Ok());
    const Bytes record(8, 0x5A);
    for (int i = 0; i < 3; ++i) {
      int32_t n = 0;
      BTADDREC(fb_, &n, record.data());
    }
    BTDELETEREC(fb_, 2);
    BTCLOSEFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
  }
  static std::string K(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d", n);
    return text;
  }
  std::string Index() const { return dir_.file("DMG.MIN"); }
  std::string Data() const { return dir_.file("DMG.MDA"); }

  FileBlockHandle fb_ = nullptr;
};

struct Damage {
  const char* name;
  // Changes the closed files; reader and the file bytes are at hand.
  std::function<void(const IndexReader&, Bytes& index, Bytes& data)> damage;
  std::function<void(FileBlockHandle)> operation;
};

void AddSplittingKey(FileBlockHandle fb) { BTADDKEY(fb, 1, 0, PString("0000")); }
void AddRecord(FileBlockHandle fb) {
  const Bytes record(8, 0x77);
  int32_t n = 0;
  BTADDREC(fb, &n, record.data());
}

TEST_F(DamagedFiles, BadSlotNumbersAreRefusedBeforeAnythingIsWritten) {
  auto link = [](int32_t value) {
    return [value](const IndexReader& file, Bytes& index, Bytes&) {
      const int32_t head = file.Header(1).firstFree;
      PutInt32(index, int64_t{head} * file.RowSize() + file.SectionOffset(1), value);
    };
  };
  auto header = [](auto change) {
    return [change](const IndexReader& file, Bytes& index, Bytes&) {
      IndexHeader h = file.Header(1);
      change(h);
      PutInt32(index, 0, h.firstFree);
      PutInt32(index, 16, h.root);
    };
  };
  const std::vector<Damage> cases = {
      {"free link 0", link(0), AddSplittingKey},
      {"free link -2", link(-2), AddSplittingKey},
      {"free link past SlotCount",
       [&](const IndexReader& file, Bytes& index, Bytes& data) {
         link(file.Header(1).slotCount + 1)(file, index, data);
       },
       AddSplittingKey},
      {"FirstFree past the end", header([](IndexHeader& h) { h.firstFree = h.slotCount + 7; }),
       AddSplittingKey},
      {"FirstFree 0", header([](IndexHeader& h) { h.firstFree = 0; }), AddSplittingKey},
      {"root past the end", header([](IndexHeader& h) { h.root = h.slotCount + 1; }),
       AddSplittingKey},
      {"root past the end, delete", header([](IndexHeader& h) { h.root = h.slotCount + 1; }),
       [](FileBlockHandle fb) { BTDELETEKEY(fb, 1, 5, PString("0005")); }},
      {"a child equal to its own page",
       [](const IndexReader& file, Bytes& index, Bytes&) {
         // The root is a leaf of 62: its Child0 pointing to itself makes every descent a loop.
         const int32_t root = file.Header(1).root;
         PutInt32(index, int64_t{root} * file.RowSize() + file.SectionOffset(1) + 2, root);
       },
       AddSplittingKey},
      {"a child past the end",
       [](const IndexReader& file, Bytes& index, Bytes&) {
         const int32_t root = file.Header(1).root;
         PutInt32(index, int64_t{root} * file.RowSize() + file.SectionOffset(1) + 2, 99);
       },
       // The first entry's predecessor lies below Child0.
       [](FileBlockHandle fb) { BTDELETEKEY(fb, 1, 1, PString("0001")); }},
      {"record FirstFree 0", [](const IndexReader&, Bytes&, Bytes& data) { PutInt32(data, 0, 0); },
       AddRecord},
      {"record FirstFree past the end",
       [](const IndexReader&, Bytes&, Bytes& data) { PutInt32(data, 0, 4); }, AddRecord},
      {"record link -2",
       [](const IndexReader&, Bytes&, Bytes& data) { PutInt32(data, 256 + 8, -2); }, AddRecord},
      {"record link 0", [](const IndexReader&, Bytes&, Bytes& data) { PutInt32(data, 256 + 8, 0); },
       AddRecord},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    Bytes index = ReadFileBytes(Index());
    Bytes data = ReadFileBytes(Data());
    c.damage(IndexReader(Index(), {4}), index, data);
    WriteFileBytes(Index(), index);
    WriteFileBytes(Data(), data);

    BTOPENFILEBLOCK(fb_);
    ASSERT_EQ(Status(), Ok());
    c.operation(fb_);
    EXPECT_FALSE(BTOK());
    EXPECT_EQ(BTERRORCLASS(), ErrorClassFailure) << BTERROR();
    BTCLOSEFILEBLOCK(fb_);
    EXPECT_EQ(Status(), Ok());
    EXPECT_EQ(ReadFileBytes(Index()), index);
    EXPECT_EQ(ReadFileBytes(Data()), data);
    BTDISPOSEFILEBLOCK(&fb_);
  }
}

}  // namespace
}  // namespace kestro_test
