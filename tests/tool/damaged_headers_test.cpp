// Every reading command on damaged headers: each word of the data header and of the index file's
// first row set to the extremes of its range, one at a time. A command may refuse the files or
// report what it finds, but it ends with one of the tool's exit codes and a message, never with
// a crash or undefined behaviour (the sanitizer build turns those into failures here).
#include <cstring>

#include "cli_runner.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;
using kestro_test::WriteFileBytes;

constexpr const char* kSchema = R"({"recordLength": 16,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "name", "offset": 4, "length": 12, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false}]})";

TEST(DamagedHeaders, EveryReadingCommandEndsWithAnExitCodeOfTheTool) {
  ScratchDir dir;
  WriteText(dir.file("schema.json"), kSchema);
  const std::string file = dir.file("t");
  ASSERT_EQ(Kestro(dir, {"create", file, "--schema", dir.file("schema.json")}).code, 0);
  std::string csv = "id,name\n";
  for (int i = 1; i <= 300; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  WriteText(dir.file("in.csv"), csv);
  ASSERT_EQ(Kestro(dir, {"load", file, dir.file("in.csv")}).code, 0);
  ASSERT_EQ(Kestro(dir, {"delete", file, "--record", "7"}).code, 0);
  const auto data = ReadFileBytes(file + ".MDA");
  const auto index = ReadFileBytes(file + ".MIN");

  const std::vector<std::vector<std::string>> commands = {
      {"info", file},
      {"verify", file},
      {"dump", file, "--format", "csv"},
      {"dump", file, "--salvage", "--format", "csv"},
      {"dump", file, "--key", "id", "--limit", "3"},
      {"count", file},
      {"stats", file, "--key", "id"},
      {"at", file, "--key", "id", "50%"},
  };
  struct Damage {
    const char* file;
    size_t offset;
  };
  std::vector<Damage> damages;
  for (size_t offset = 0; offset < 32; offset += 4) damages.push_back({".MDA", offset});
  for (size_t offset = 0; offset < 48; offset += 4) damages.push_back({".MIN", offset});
  for (const Damage& d : damages) {
    for (const uint32_t value : {0x80000000u, 0x7fffffffu}) {
      auto damaged = std::string(d.file) == ".MDA" ? data : index;
      std::memcpy(damaged.data() + d.offset, &value, sizeof value);
      WriteFileBytes(file + ".MDA", std::string(d.file) == ".MDA" ? damaged : data);
      WriteFileBytes(file + ".MIN", std::string(d.file) == ".MIN" ? damaged : index);
      for (const auto& command : commands) {
        const Result r = Kestro(dir, command);
        const std::string what = command[0] + " " + (command.size() > 2 ? command[2] : "") + ", " +
                                 d.file + " word at " + std::to_string(d.offset) + " = " +
                                 std::to_string(value);
        EXPECT_TRUE(r.code >= 0 && r.code <= 2) << what << ": exit " << r.code << "\n" << r.err;
        EXPECT_FALSE(Contains(r.err, "runtime error")) << what << "\n" << r.err;
        if (r.code != 0) {
          EXPECT_TRUE(Contains(r.out + r.err, file)) << what << ": no message names the file";
        }
      }
    }
  }
}

}  // namespace

#endif  // KESTRO_CLI
