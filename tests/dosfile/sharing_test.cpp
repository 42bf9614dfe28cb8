// Sharing modes between two opens of one file, within one process and across two.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dos_test.h"

namespace {

using dos_test::DosTest;
using dos_test::Ramp;
using dos_test::ScopedFile;
using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::Status;
namespace k = kestro::internal;

// Open modes: access in bits 0-2, sharing in bits 4-6.
constexpr uint8_t Mode(int access, int sharing) {
  // Mode(kBoth, kDenyAll) is 2 | 1 << 4 = 0x12, and Mode(kBoth, kDenyNone) is 0x42. The operands
  // are promoted to int, hence the cast back to the byte that DosOpen takes.
  return static_cast<uint8_t>(access | (sharing << 4));
}
constexpr int kRead = 0, kWrite = 1, kBoth = 2;
// The values are the DOS sharing numbers and go into the mode byte as they are, so they can't be
// renumbered.
constexpr int kCompat = 0, kDenyAll = 1, kDenyWrite = 2, kDenyRead = 3, kDenyNone = 4;

struct PairCase {
  // Also becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* label;
  uint8_t first;
  uint8_t second;
  bool secondOpens;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.label; }

class SharingPairs : public DosTest, public ::testing::WithParamInterface<PairCase> {};

// Each pair is checked in the order given, since a conflict can come from either side: from what
// the first open denies or from what the second one does.
TEST_P(SharingPairs, SecondOpenSucceedsOnlyWithoutConflict) {
  const PairCase& c = GetParam();
  ScopedFile first, second;
  OpenWith(first, "CUST.MDA", Ramp(10), c.first);
  // Names the file without OpenWith, which would write the contents again and insist that the open
  // succeeds.
  Name(second, "CUST.MDA");
  k::DosOpen(*second, c.second);
  EXPECT_EQ(Status(), c.secondOpens ? Ok() : Failed(ErrOpenFailed));
  EXPECT_EQ(second->Handle >= 0, c.secondOpens);
  // once the first is closed the second open always succeeds
  k::DosClose(*first);
  // A second open that succeeded still holds its descriptor; opening it again would overwrite the
  // handle and lose that descriptor.
  if (!c.secondOpens) {
    // Clears the refusal, so the status checked next belongs to the new attempt.
    k::ResetStatus();
    k::DosOpen(*second, c.second);
    EXPECT_EQ(Status(), Ok());
  }
}

// An open is refused when either side denies an access the other has. DenyWriteThenReader passes
// because the second only reads; WriterThenDenyWrite fails because the first writes and the second
// denies writing. Compatibility mode denies nothing here.
INSTANTIATE_TEST_SUITE_P(
    Modes, SharingPairs,
    ::testing::Values(
        PairCase{"DenyAllThenDenyAll", Mode(kBoth, kDenyAll), Mode(kBoth, kDenyAll), false},
        PairCase{"DenyAllThenReadDenyNone", Mode(kBoth, kDenyAll), Mode(kRead, kDenyNone), false},
        PairCase{"ReadDenyNoneThenDenyAll", Mode(kRead, kDenyNone), Mode(kBoth, kDenyAll), false},
        PairCase{"ReadersDenyingNothing", Mode(kRead, kDenyNone), Mode(kRead, kDenyNone), true},
        PairCase{"ReaderAndWriterDenyingNothing", Mode(kRead, kDenyNone), Mode(kBoth, kDenyNone),
                 true},
        PairCase{"DenyWriteThenReader", Mode(kRead, kDenyWrite), Mode(kRead, kDenyNone), true},
        PairCase{"DenyWriteThenWriter", Mode(kRead, kDenyWrite), Mode(kWrite, kDenyNone), false},
        PairCase{"WriterThenDenyWrite", Mode(kBoth, kDenyWrite), Mode(kRead, kDenyWrite), false},
        PairCase{"TwoReadersDenyingWrite", Mode(kRead, kDenyWrite), Mode(kRead, kDenyWrite), true},
        PairCase{"DenyReadThenReader", Mode(kRead, kDenyRead), Mode(kRead, kDenyNone), false},
        PairCase{"DenyReadThenWriter", Mode(kWrite, kDenyRead), Mode(kWrite, kDenyNone), true},
        PairCase{"TwoWritersDenyingRead", Mode(kWrite, kDenyRead), Mode(kWrite, kDenyRead), true},
        PairCase{"WriterThenDenyAll", Mode(kWrite, kDenyNone), Mode(kBoth, kDenyAll), false},
        PairCase{"CompatibilityDeniesNothing", Mode(kBoth, kCompat), Mode(kBoth, kCompat), true},
        PairCase{"CompatibilityThenDenyNone", Mode(kBoth, kCompat), Mode(kRead, kDenyNone), true}),
    [](const auto& info) { return std::string(info.param.label); });

class Sharing : public DosTest {};

// Creating needs write access, which the holder denies. The conflict must be found before the file
// is emptied, so the test compares all 50 bytes afterwards. The code is ErrDosIo, as create has
// its own error mapping; a refused open gives ErrOpenFailed.
TEST_F(Sharing, CreatingAFileHeldDenyingWriteFailsAndWipesNothing) {
  ScopedFile holder, creator;
  OpenWith(holder, "CUST.MDA", Ramp(50), Mode(kRead, kDenyWrite));
  Name(creator, "CUST.MDA");
  k::DosCreate(*creator);
  EXPECT_EQ(Status(), Failed(ErrDosIo));
  EXPECT_EQ(creator->Handle, -1);
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(50));
}

TEST_F(Sharing, CreatingAFileHeldDenyingNothingEmptiesIt) {
  ScopedFile holder, creator;
  OpenWith(holder, "CUST.MDA", Ramp(50), Mode(kRead, kDenyNone));
  Name(creator, "CUST.MDA");
  k::DosCreate(*creator);
  EXPECT_EQ(Status(), Ok());
  // The file is emptied in place although the holder still has it open, for its mode denies
  // nothing.
  EXPECT_EQ(kestro_test::FileSize(Path("CUST.MDA")), 0);
  // a created file is held for reading and writing: a deny-all open now fails
  ScopedFile third;
  Name(third, "CUST.MDA");
  k::DosOpen(*third, k::kDefaultOpenMode);
  EXPECT_EQ(Status(), Failed(ErrOpenFailed));
}

// A pipe in each direction lets parent and child take turns.
class OtherProcess : public DosTest {
 protected:
  // The pipes must exist before a test forks, so that parent and child share their ends. In each
  // pair, index 0 is for reading and index 1 for writing.
  void SetUp() override {
    DosTest::SetUp();
    ASSERT_EQ(pipe(toParent_), 0);
    ASSERT_EQ(pipe(toChild_), 0);
  }
  // Runs in the parent only, as the child leaves through _exit.
  void TearDown() override {
    for (int fd : {toParent_[0], toParent_[1], toChild_[0], toChild_[1]}) close(fd);
    DosTest::TearDown();
  }
  // Returns void because the ASSERT macros need a function that does.
  static void Signal(int fd, char c) { ASSERT_EQ(write(fd, &c, 1), 1); }
  // Blocks until a byte arrives. End of file or an error gives '?', which no side sends, so a
  // comparison with an expected letter fails.
  static char Await(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '?';
  }
  // Waits for the child to end and reaps it. A child killed by a signal gives -1, which can't be
  // mistaken for one of its exit codes.
  static int ExitCode(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Until pipe fills them in, -1 keeps TearDown from closing a real descriptor if SetUp stops
  // early.
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
};

TEST_F(OtherProcess, AnOpenInAnotherProcessIsRefusedUntilItCloses) {
  kestro_test::WriteFileBytes(Path("CUST.MDA"), Ramp(10));
  const std::string name = Path("CUST.MDA");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // A failed expectation in the child would not reach the parent's test result, so the child
  // reports by letters and its exit code. It ends with _exit, which skips the destructors and the
  // flushing of buffers copied from the parent.
  if (child == 0) {
    k::DosFile f;
    k::SetDosFileName(f, k::PathString::From(name));
    k::ResetStatus();
    k::DosOpen(f, k::kDefaultOpenMode);
    char c = k::LastOk() ? 'o' : 'x';
    if (write(toParent_[1], &c, 1) != 1) _exit(3);
    Await(toChild_[0]);  // hold the file until the parent has tried
    k::DosClose(f);
    c = k::LastOk() ? 'c' : 'x';
    if (write(toParent_[1], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  ASSERT_EQ(Await(toParent_[0]), 'o');
  // The child holds the file with deny-all, so even the mildest request, reading while denying
  // nothing, has to fail.
  for (uint8_t mode : {Mode(kBoth, kDenyAll), Mode(kRead, kDenyNone)}) {
    ScopedFile f;
    Name(f, "CUST.MDA");
    k::ResetStatus();
    k::DosOpen(*f, mode);
    EXPECT_EQ(Status(), Failed(ErrOpenFailed)) << "mode " << int(mode);
  }
  // The letter itself is not looked at; its arrival is what lets the child go on to close.
  Signal(toChild_[1], 'g');
  // Waiting for this letter puts the child's close before the open below, which would otherwise
  // race with it.
  EXPECT_EQ(Await(toParent_[0]), 'c');
  EXPECT_EQ(ExitCode(child), 0);
  ScopedFile f;
  Name(f, "CUST.MDA");
  k::ResetStatus();
  k::DosOpen(*f, k::kDefaultOpenMode);
  EXPECT_EQ(Status(), Ok());
}

TEST_F(OtherProcess, AChildIsRefusedAFileTheParentHolds) {
  ScopedFile f;
  OpenWith(f, "CUST.MDA", Ramp(10), Mode(kBoth, kDenyWrite));
  const std::string name = Path("CUST.MDA");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    k::DosFile reader, writer, creator;
    for (k::DosFile* g : {&reader, &writer, &creator}) {
      k::SetDosFileName(*g, k::PathString::From(name));
    }
    // The status is cleared before each attempt, so each of the three results is that of its own
    // call.
    k::ResetStatus();
    k::DosOpen(reader, Mode(kRead, kDenyNone));  // reading is not denied
    const bool readerOk = k::LastOk();
    k::ResetStatus();
    k::DosOpen(writer, Mode(kWrite, kDenyNone));
    const bool writerRefused = k::LastError() == ErrOpenFailed;
    k::ResetStatus();
    k::DosCreate(creator);
    const bool createRefused = k::LastError() == ErrDosIo;
    // Folds the three results into the exit code, the only thing the parent looks at: 0 means that
    // reading was allowed and both writing and creating were refused.
    _exit(readerOk && writerRefused && createRefused ? 0 : 1);
  }
  EXPECT_EQ(ExitCode(child), 0);
  // ExitCode has already waited for the child, so the contents can't change any more; they show
  // that the refused create emptied nothing.
  EXPECT_EQ(kestro_test::ReadFileBytes(Path("CUST.MDA")), Ramp(10));
}

}  // namespace
