// The status pair, its readers and classes, and the error table.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/status.h"
#include "support/kestro_test.h"

extern "C" int KestroHeadersAsC(void);

namespace {

using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::Status;

// The pair of a freshly loaded library. Other cases of this binary may already have run in this
// process, so it is read in a process of its own (started anew, not forked from this one).
TEST(Status, BeforeAnyCallIsFalseAndZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool fresh = true;
        for (int i = 0; i < 3; ++i) {  // reading never changes it
          fresh = fresh && !BTOK() && BTERROR() == 0 && BTERRORCLASS() == ErrorClassNone;
        }
        std::fprintf(stderr, "pair: %d %d\n", BTOK() ? 1 : 0, BTERROR());
        std::_Exit(fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "pair: 0 0");
}

// Absent is the third outcome of an internal step: a failure that carries no code.
TEST(Status, AbsentIsAFailureWithoutACode) {
  kestro::internal::SetAbsent();
  EXPECT_TRUE(kestro::internal::IsAbsent());
  EXPECT_EQ(Status(), Failed(0));
  kestro::internal::SetError(ErrKeyNotFound);
  EXPECT_FALSE(kestro::internal::IsAbsent());
  kestro::internal::ResetStatus();
  EXPECT_FALSE(kestro::internal::IsAbsent());
}

// KeepStatus gives the pair of its scope back on every way out, an early return included.
TEST(Status, KeepStatusRestoresThePairOnEveryWayOut) {
  const auto changeInside = [](bool leaveEarly) {
    const kestro::internal::KeepStatus keep;
    kestro::internal::SetError(ErrDosIo);
    if (leaveEarly) return;
    kestro::internal::ResetStatus();
  };
  for (bool leaveEarly : {false, true}) {
    kestro::internal::SetError(ErrNoNextKey);
    changeInside(leaveEarly);
    EXPECT_EQ(Status(), Failed(ErrNoNextKey)) << leaveEarly;
    kestro::internal::SetAbsent();
    changeInside(leaveEarly);
    EXPECT_TRUE(kestro::internal::IsAbsent()) << leaveEarly;
  }
}

TEST(Status, WepReturnsOne) { EXPECT_EQ(WEP(0), 1); }

TEST(Status, HeadersCompileAsC) { EXPECT_GT(KestroHeadersAsC(), 0); }

struct NamedCode {
  int16_t code;
  const char* name;
  int16_t errorClass;
};

void PrintTo(const NamedCode& c, std::ostream* os) { *os << c.code; }

class ErrorTable : public ::testing::TestWithParam<NamedCode> {};

TEST_P(ErrorTable, NameTextAndClass) {
  const NamedCode c = GetParam();
  EXPECT_STREQ(KestroErrorName(c.code), c.name);
  EXPECT_GT(std::string(KestroErrorText(c.code)).size(), 5u);
  kestro::internal::SetError(c.code);
  EXPECT_EQ(BTERRORCLASS(), c.errorClass);
  EXPECT_EQ(BTERROR(), c.code);
  EXPECT_FALSE(BTOK());
}

INSTANTIATE_TEST_SUITE_P(
    AllCodes, ErrorTable,
    ::testing::Values(
        NamedCode{9900, "ErrPathNotFound", 4}, NamedCode{9901, "ErrTooManyFiles", 4},
        NamedCode{9903, "ErrFileNotFound", 4}, NamedCode{9904, "ErrBadHandle", 4},
        NamedCode{9905, "ErrBlockTooLarge", 4}, NamedCode{9915, "ErrOpenFailed", 4},
        NamedCode{10000, "ErrNoPageMemory", 4}, NamedCode{10050, "ErrKeyCountRange", 4},
        NamedCode{10051, "ErrKeyDescLength", 4}, NamedCode{10052, "ErrRecordLengthRange", 4},
        NamedCode{10055, "ErrKeyDescInvalid", 4}, NamedCode{10060, "ErrTooManyKeysInFile", 4},
        NamedCode{10070, "ErrShortRead", 4}, NamedCode{10075, "ErrShortWrite", 4},
        NamedCode{10100, "ErrNoFileBlockMemory", 4}, NamedCode{10110, "ErrFileNamesClash", 4},
        NamedCode{10120, "ErrIndexLayout", 4}, NamedCode{10130, "ErrIndexTooDeep", 4},
        NamedCode{10140, "ErrDosIo", 4}, NamedCode{10150, "ErrInvalidOpenMode", 4},
        NamedCode{10160, "ErrCloseFailed", 4}, NamedCode{10170, "ErrKeyNumberRange", 4},
        NamedCode{10180, "ErrLockNotHeld", 4}, NamedCode{10193, "ErrRecordNumber", 4},
        NamedCode{10195, "ErrRecordFree", 4}, NamedCode{10200, "ErrKeyNotFound", 1},
        NamedCode{10210, "ErrNoKeyAtOrAfter", 1}, NamedCode{10220, "ErrDeleteKeyNotFound", 1},
        NamedCode{10230, "ErrDuplicateKey", 1}, NamedCode{10250, "ErrNoNextKey", 1},
        NamedCode{10255, "ErrNextCursorInvalid", 1}, NamedCode{10260, "ErrNoPrevKey", 1},
        NamedCode{10265, "ErrPrevCursorInvalid", 1}, NamedCode{10270, "ErrKeyRefNotFound", 1},
        NamedCode{10280, "ErrRankRange", 1}, NamedCode{10320, "ErrCreateCloseFailed", 4},
        NamedCode{10340, "ErrDataFileChanged", 4}));

TEST(ErrorTable, UnknownCodesHaveNoName) {
  EXPECT_STREQ(KestroErrorName(0), "");
  EXPECT_STREQ(KestroErrorName(1234), "");
  EXPECT_STRNE(KestroErrorText(1234), "");
}

}  // namespace
