// File names: finding and forcing extensions, storing names, and host paths.
#include <cstring>
#include <string>

#include "dos_test.h"
#include "dosfile/file_names.h"

namespace {

using kestro::internal::PathString;

struct ExtensionCase {
  std::string name;
  bool has;
  // Counts from 1, so the dot of CUST.DAT at index 4 is position 5, and 0 means the name holds no
  // dot. It is filled in even when has is false: in C:\DIR.X\CUST the last dot is the seventh
  // character, though it belongs to the directory.
  uint16_t dotPosition;
};

// GoogleTest finds this overload through the argument's namespace and shows the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class HasExtensionCases : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(HasExtensionCases, FindsTheLastDotAndChecksWhatFollows) {
  const ExtensionCase& c = GetParam();
  // 999 is no case's expected position, so a call that leaves dot unwritten for a name without a
  // dot fails the check for 0.
  uint16_t dot = 999;
  EXPECT_EQ(kestro::internal::HasExtension(PathString::From(c.name), dot), c.has) << c.name;
  EXPECT_EQ(dot, c.dotPosition) << c.name;
}

// A trailing dot counts as an extension, an empty one, so CUST. gives true with position 5, while
// CUST gives false with 0.
INSTANTIATE_TEST_SUITE_P(
    Names, HasExtensionCases,
    ::testing::Values(ExtensionCase{"CUST", false, 0}, ExtensionCase{"CUST.DAT", true, 5},
                      ExtensionCase{"CUST.", true, 5}, ExtensionCase{"A.B.C", true, 4},
                      ExtensionCase{"", false, 0}, ExtensionCase{".", true, 1},
                      // a dot followed by a separator belongs to a directory name
                      ExtensionCase{"C:\\DIR.X\\CUST", false, 7},
                      ExtensionCase{"..\\CUST", false, 2},
                      ExtensionCase{"/data/v1.2/CUST", false, 9},
                      ExtensionCase{"/data/v1.2/CUST.X", true, 16}));

struct ForceCase {
  std::string name;
  std::string expected;
};

void PrintTo(const ForceCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class ForceExtensionCases : public ::testing::TestWithParam<ForceCase> {};

TEST_P(ForceExtensionCases, GivesTheDataFileName) {
  const ForceCase& c = GetParam();
  const PathString result = kestro::internal::ForceExtension(PathString::From(c.name), "MDA");
  EXPECT_EQ(std::string(result.View()), c.expected);
}

// These lengths sit at the limit of 79. Adding .MDA to 77 characters makes 81, and the cut leaves
// .M; 78 characters keep only the dot, and 79 keep nothing of the extension.
const std::string k77(77, 'N');
const std::string k78(78, 'N');
const std::string k79(79, 'N');
// 75 characters and .DAT fill the 79 exactly. The old extension goes before the new one is added,
// so .MDA fits whole here although the name is as long as k79.
const std::string k79WithExtension = std::string(75, 'N') + ".DAT";

INSTANTIATE_TEST_SUITE_P(
    Names, ForceExtensionCases,
    ::testing::Values(ForceCase{"CUST", "CUST.MDA"}, ForceCase{"CUST.DAT", "CUST.MDA"},
                      ForceCase{"CUST.", "CUST.MDA"}, ForceCase{"A.B.C", "A.B.MDA"},
                      ForceCase{"C:\\DIR.X\\CUST", "C:\\DIR.X\\CUST.MDA"},
                      ForceCase{".\\CUST", ".\\CUST.MDA"}, ForceCase{"..\\CUST", "..\\CUST.MDA"},
                      ForceCase{"", ".MDA"}, ForceCase{"/data/v1.2/CUST", "/data/v1.2/CUST.MDA"},
                      ForceCase{"/data/v1.2/CUST.OLD", "/data/v1.2/CUST.MDA"},
                      // the result is cut to 79 characters
                      ForceCase{k79, k79}, ForceCase{k78, k78 + "."}, ForceCase{k77, k77 + ".M"},
                      ForceCase{k79WithExtension, std::string(75, 'N') + ".MDA"}));

// The dot search has to leave the drive and directory alone, so both names share everything up to
// the last dot and the two files lie side by side.
TEST(ForceExtension, DataAndIndexNamesDifferOnlyInTheExtension) {
  const PathString base = PathString::From("C:\\DATA\\CUST");
  EXPECT_EQ(
      std::string(kestro::internal::ForceExtension(base, kestro::internal::kDataExtension).View()),
      "C:\\DATA\\CUST.MDA");
  EXPECT_EQ(
      std::string(kestro::internal::ForceExtension(base, kestro::internal::kIndexExtension).View()),
      "C:\\DATA\\CUST.MIN");
}

TEST(SetDosFileName, StoresAtMost79CharactersAndMarksTheFileClosed) {
  kestro::internal::DosFile file;
  // A made-up open handle, never used for I/O: the -1 expected below can then come only from
  // SetDosFileName.
  file.Handle = 7;
  // Leaves no terminator anywhere in the field, so the string read back ends at the right place
  // only if the call writes its own.
  std::memset(file.Name, 'x', sizeof file.Name);
  // The eightieth character differs from the rest, so the comparison shows that the end of the
  // name is dropped and not its start.
  const std::string eighty = std::string(79, 'A') + "B";
  kestro::internal::SetDosFileName(file, PathString::From(eighty));
  EXPECT_EQ(std::string(file.Name), std::string(79, 'A'));
  EXPECT_EQ(file.Handle, -1);

  // Sets the handle again, because an empty name must mark the file closed just as a long one
  // does.
  file.Handle = 7;
  kestro::internal::SetDosFileName(file, PathString::From(""));
  EXPECT_EQ(file.Name[0], '\0');
  EXPECT_EQ(file.Handle, -1);
}

// Case has to survive because a host file system may tell Cust.mda from CUST.MDA.
TEST(SetDosFileName, KeepsTheNameAsGiven) {
  kestro::internal::DosFile file;
  kestro::internal::SetDosFileName(file, PathString::From("c:\\Data\\Cust.mda"));
  EXPECT_STREQ(file.Name, "c:\\Data\\Cust.mda");  // no case folding
}

struct HostCase {
  std::string dosName;
  std::string hostPath;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.dosName << '"'; }

class HostPathCases : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPathCases, TurnsSeparatorsAndDropsTheDrive) {
  EXPECT_EQ(kestro::internal::HostPath(GetParam().dosName.c_str()).View(), GetParam().hostPath);
}

// Only a letter and colon at the very start count as a drive. C:CUST.MDA therefore becomes a
// relative name, while the digit in 1:\CUST.MDA and the later C: in DATA\C:\CUST.MDA stay.
INSTANTIATE_TEST_SUITE_P(
    Names, HostPathCases,
    ::testing::Values(HostCase{"C:\\DATA\\CUST.MDA", "/DATA/CUST.MDA"},
                      HostCase{"c:\\data\\Cust.mda", "/data/Cust.mda"},
                      HostCase{"..\\CUST.MDA", "../CUST.MDA"},
                      HostCase{".\\CUST.MDA", "./CUST.MDA"},
                      HostCase{"/tmp/x/CUST.MDA", "/tmp/x/CUST.MDA"},
                      HostCase{"C:CUST.MDA", "CUST.MDA"},
                      HostCase{"DATA\\C:\\CUST.MDA", "DATA/C:/CUST.MDA"},  // not a leading drive
                      HostCase{"1:\\CUST.MDA", "1:/CUST.MDA"}, HostCase{"", ""}));

TEST(HostPaths, TheDirectoryOfAFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\DATA\\CUST.MDA", "/DATA"},
      {"a\\b\\CUST.MDA", "a/b"},
      {"CUST.MDA", "."},
      {"\\CUST.MDA", "/"},
      {"", "."},
  };
  // The results must be usable as directories: a name without a separator gives the current
  // directory, and a file in the root gives / and not an empty string.
  for (const auto& [dosName, directory] : cases) {
    EXPECT_EQ(kestro::internal::DirectoryOf(kestro::internal::HostPath(dosName)).View(), directory)
        << dosName;
  }
  // The longest DOS name fits with its terminator: taking its host path never allocates.
  const std::string longest(79, 'n');
  EXPECT_EQ(kestro::internal::HostPath(longest.c_str()).View(), longest);
}

class HostNames : public dos_test::DosTest {};

TEST_F(HostNames, ADosNameWithBackslashesReachesTheHostFile) {
  dos_test::ScopedFile f;
  // NameAs takes the whole name, so the test can join the host directory and the leaf with a
  // backslash itself. Such a name mixes both separators, as the scratch path has the host's own.
  NameAs(f, dir_.path() + "\\CUST.MDA");
  kestro::internal::DosCreate(*f);
  ASSERT_EQ(kestro_test::Status(), kestro_test::Ok());
  // Looks under the host's path, so a file whose name merely contained a backslash would not be
  // found.
  EXPECT_TRUE(kestro_test::FileExists(Path("CUST.MDA")));
  kestro::internal::DosClose(*f);

  dos_test::ScopedFile missing;
  // The directory is missing, not just the file, which must give the path error instead of
  // ErrFileNotFound. SetDosFileName keeps 79 characters, so the scratch path may take at most 64
  // beside the 15 added here.
  NameAs(missing, dir_.path() + "\\NODIR\\CUST.MDA");
  kestro::internal::DosOpen(*missing, kestro::internal::kDefaultOpenMode);
  EXPECT_EQ(kestro_test::Status(), kestro_test::Failed(ErrPathNotFound));
}

}  // namespace
