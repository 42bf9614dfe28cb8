// The rules every key command shares: a value longer than the key is cut as the library cuts it
// (find, rank, range and at agree), one exit-code rule, text output that escapes control bytes,
// JSON that keeps bytes that are not UTF-8; percentiles for at, and stats from ranks alone.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "kestro.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Contains;
using kestro_cli_test::Lines;
using kestro_cli_test::Slurp;
using kestro_cli_test::WriteText;
using kestro_test::ReadFileBytes;
using kestro_test::ScratchDir;

constexpr const char* kWordSchema = R"({"recordLength": 12,
  "fields": [{"name": "word", "offset": 0, "length": 4, "type": "text"},
             {"name": "n", "offset": 4, "length": 4, "type": "uint"},
             {"name": "note", "offset": 8, "length": 4, "type": "text"}],
  "keys": [{"name": "word", "parts": ["word"]}, {"name": "n", "parts": ["n"]}]})";

// A file block "w" of four words (key 1 holds 4 bytes) and the numbers 10, 20, 30, 40.
class KeyRules : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.file("src.json"), kWordSchema);
    ASSERT_EQ(
        kestro_cli_test::Kestro(dir_, {"create", file_, "--schema", dir_.file("src.json")}).code,
        0);
    WriteText(dir_.file("in.csv"), "word,n\nabcd,10\nabce,20\nabz,30\nb,40\n");
    ASSERT_EQ(kestro_cli_test::Kestro(dir_, {"load", file_, dir_.file("in.csv")}).code, 0);
  }
  kestro_cli_test::Result Kestro(std::vector<std::string> args) {
    args.insert(args.begin() + 1, file_);
    return kestro_cli_test::Kestro(dir_, args);
  }
  ScratchDir dir_;
  std::string file_ = dir_.file("w");
};

// With and without the schema, a value longer than the key means its first 4 bytes.
TEST_F(KeyRules, ALongValueIsCutToTheKeyEverywhere) {
  for (const bool withSchema : {true, false}) {
    if (!withSchema) {
      ASSERT_EQ(std::remove(dir_.file("w.json").c_str()), 0);
    }
    SCOPED_TRACE(withSchema ? "schema" : "raw");
    auto r = Kestro({"find", "--key", "1", "abcdXYZ", "--format", "csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;  // header and the one entry
    EXPECT_TRUE(Contains(r.out, "1,abcd,1")) << r.out;
    EXPECT_TRUE(Contains(r.err, "first 4 bytes are looked up")) << r.err;
    r = Kestro({"rank", "--key", "1", "abcdXYZ", "--format", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto rank = nlohmann::json::parse(r.out);
    EXPECT_EQ(rank["rank"], 1);
    EXPECT_EQ(rank["exact"], true);
    r = Kestro({"range", "--key", "1", "--from", "abceXYZ", "--to", "abzzzz", "--format", "csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;  // abce and abz; the cut --to "abzz" takes in abz
    EXPECT_EQ(lines[1].substr(0, 7), "2,abce,");
    EXPECT_EQ(lines[2].substr(0, 6), "3,abz,");
    r = Kestro({"find", "--key", "1", "abcdXYZ", "--quiet"});
    EXPECT_EQ(r.err, "");  // the note is a note
  }
}

TEST_F(KeyRules, ExitCodesFollowOneRule) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{"find", "--key", "word", "abz"}, 0},
      {{"find", "--key", "word", "abx"}, 1},
      {{"range", "--key", "word", "--from", "abd", "--to", "abe"}, 1},
      {{"range", "--key", "word", "--from", "c"}, 1},
      {{"range", "--key", "word", "--from", "abd"}, 0},
      {{"rank", "--key", "word", "abce"}, 0},
      {{"rank", "--key", "word", "abcf"}, 1},
      {{"rank", "--key", "n", "99"}, 1},
      {{"at", "--key", "n", "4"}, 0},
      {{"at", "--key", "n", "5"}, 1},
      {{"at", "--key", "n", "p100"}, 0},
      {{"at", "--key", "n", "half"}, 2},
      {{"at", "--key", "n", "101%"}, 2},
      {{"find", "--key", "nokey", "x"}, 2},
      {{"stats", "--key", "n"}, 0},
  };
  for (const Case& c : cases) {
    const auto r = Kestro(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out << r.err;
  }
  // A usage error names the file block it is about.
  const auto r = Kestro({"find", "--key", "nokey", "x"});
  EXPECT_TRUE(Contains(r.err, "kestro: " + file_ + ": no key \"nokey\"")) << r.err;
}

TEST_F(KeyRules, AtTakesPercentilesByNearestRank) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"p0", "10"},    {"1%", "10"},  {"25%", "10"},   {"p26", "20"},  {"50%", "20"},
      {"p50.1", "30"}, {"p75", "30"}, {"p99.9", "40"}, {"100%", "40"}, {"3", "30"},
  };
  for (const auto& [position, expected] : cases) {
    const auto r = Kestro({"at", "--key", "n", position, "--format", "json"});
    ASSERT_EQ(r.code, 0) << position << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["fields"]["n"].dump(), expected) << position;
  }
}

// Values that hold line breaks, NUL bytes and bytes that are not UTF-8.
TEST_F(KeyRules, TextEscapesControlBytesAndJsonKeepsEveryByte) {
  WriteText(dir_.file("odd.jsonl"),
            "{\"word\": \"a\\nb\", \"n\": 50, \"note\": \"\\u0000x\\ty\"}\n"
            "{\"word\": \"z\\udcff\\udc80\", \"n\": 60}\n");
  auto r = Kestro({"load", dir_.file("odd.jsonl")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The second record holds the bytes 'z', 0xFF, 0x80 in its word field.
  const std::vector<uint8_t> data = ReadFileBytes(dir_.file("w.MDA"));
  const size_t second = 256 + 5 * 12;
  ASSERT_GE(data.size(), second + 12);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + second, data.begin() + second + 4),
            (std::vector<uint8_t>{'z', 0xFF, 0x80, 0}));

  r = Kestro({"find", "--key", "n", "50"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(Contains(r.out, "word=\"a\\nb\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "note=\"\\0x\\ty\"")) << r.out;
  EXPECT_EQ(r.out.find('\0'), std::string::npos);

  r = Kestro({"find", "--key", "n", "60", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\"word\":\"z\\udcff\\udc80\"")) << r.out;
  EXPECT_FALSE(Contains(r.out, "\xEF\xBF\xBD")) << "no replacement character";
  // What JSON output wrote, load reads back to the same bytes.
  std::string line = Lines(r.out).at(0);
  const size_t fields = line.find("\"fields\":");
  ASSERT_NE(fields, std::string::npos);
  std::string flat = line.substr(fields + 9, line.size() - fields - 10);
  flat.replace(flat.find("\"n\":60"), 6, "\"n\":61");
  flat.replace(flat.find("\"word\":\"z"), 9, "\"word\":\"y");
  WriteText(dir_.file("back.jsonl"), flat + "\n");
  ASSERT_EQ(Kestro({"load", dir_.file("back.jsonl")}).code, 0);
  r = Kestro({"find", "--key", "n", "61", "--format", "json"});
  EXPECT_TRUE(Contains(r.out, "\"word\":\"y\\udcff\\udc80\"")) << r.out;
}

TEST(KeyStats, QuartilesAndAHistogramFromRanksAlone) {
  ScratchDir dir;
  WriteText(dir.file("src.json"), kWordSchema);
  const std::string file = dir.file("s");
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"create", file, "--schema", dir.file("src.json")}).code,
            0);
  std::string csv = "n,word\n";
  for (int i = 1; i <= 20000; ++i) {
    std::string word;  // four letters, distinct for each i
    for (int k = 0, v = i; k < 4; ++k, v /= 26) word.push_back(static_cast<char>('a' + v % 26));
    csv += std::to_string(i) + "," + word + "\n";
  }
  WriteText(dir.file("in.csv"), csv);
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"load", file, dir.file("in.csv")}).code, 0);

  auto r = kestro_cli_test::Kestro(
      dir, {"--pool-stats", "stats", file, "--key", "n", "--json", "--png", dir.file("n.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["count"], 20000);
  EXPECT_EQ(doc["min"]["n"], 1);
  EXPECT_EQ(doc["p25"]["n"], 5000);
  EXPECT_EQ(doc["median"]["n"], 10000);
  EXPECT_EQ(doc["p75"]["n"], 15000);
  EXPECT_EQ(doc["max"]["n"], 20000);
  ASSERT_EQ(doc["histogram"].size(), 10u);
  int64_t sum = 0;
  for (const auto& bucket : doc["histogram"]) {
    EXPECT_NEAR(bucket["count"].get<double>(), 2000, 2) << bucket.dump();
    sum += bucket["count"].get<int64_t>();
  }
  EXPECT_EQ(sum, 20000);
  // A handful of descents, not a walk over the index's hundreds of pages.
  // "... buffers (... KiB); H hits, M misses, W write-backs"
  auto countBefore = [&](const std::string& word) {
    const size_t end = r.err.find(word);
    EXPECT_NE(end, std::string::npos) << r.err;
    if (end == std::string::npos) return 0L;
    size_t start = r.err.rfind(' ', end - 2) + 1;
    std::string n = r.err.substr(start, end - start);
    n.erase(std::remove(n.begin(), n.end(), ','), n.end());
    return std::stol(n);
  };
  EXPECT_LT(countBefore(" hits") + countBefore(" misses"), 200) << r.err;

  const std::string png = Slurp(dir.file("n.png"));
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  if (::system("python3 -c 'import zlib' 2>/dev/null") == 0) {
    // Every chunk's CRC is right and the image data inflates to 420 rows of 720 RGB pixels.
    const std::string check =
        "python3 -c \"import struct,sys,zlib\n"
        "d=open(sys.argv[1],'rb').read(); i=8; idat=b''\n"
        "while i < len(d):\n"
        "  n,=struct.unpack('>I',d[i:i+4]); t=d[i+4:i+8]; body=d[i+8:i+8+n]\n"
        "  assert zlib.crc32(t+body)==struct.unpack('>I',d[i+8+n:i+12+n])[0]\n"
        "  idat += body if t==b'IDAT' else b''; i += 12+n\n"
        "assert len(zlib.decompress(idat))==420*(1+720*3)\" " +
        dir.file("n.png");
    EXPECT_EQ(::system(check.c_str()), 0);
  }
  r = kestro_cli_test::Kestro(dir, {"stats", file, "--key", "word"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "20,000 entries")) << r.out;
}

// Histogram labels are cut to 24 characters, never inside a UTF-8 one: "a" and 24 two-byte
// letters would be cut in the middle of the twelfth if the cut counted bytes.
TEST(StatsLabels, AreCutBetweenCharacters) {
  ScratchDir dir;
  WriteText(dir.file("s.json"), R"({"recordLength": 50,
    "fields": [{"name": "w", "offset": 0, "length": 50, "type": "text"}],
    "keys": [{"name": "w", "parts": ["w"], "duplicates": true}]})");
  std::string accents;
  for (int i = 0; i < 24; ++i) accents += "\xC3\xA9";
  std::string csv = "w\n";
  for (int i = 0; i < 10; ++i) csv += "a" + accents + std::to_string(i) + "\n";
  WriteText(dir.file("in.csv"), csv);
  const std::string file = dir.file("t");
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"create", file, "--schema", dir.file("s.json")}).code, 0);
  ASSERT_EQ(kestro_cli_test::Kestro(dir, {"load", file, dir.file("in.csv")}).code, 0);
  const auto r = kestro_cli_test::Kestro(dir, {"stats", file, "--key", "w"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string cut = "\n  a" + accents.substr(0, 2 * 23) + " ";
  EXPECT_TRUE(Contains(r.out, cut)) << r.out;
}

// info counts every page of each index by the items it holds, and reports the pool that --cache
// asked for: its bytes, with more buffers than buffers for any page would give in them; a size
// below ten such buffers gives the ring of 10.
TEST_F(KeyRules, InfoShowsPageFillAndThePoolItWasGiven) {
  std::string csv = "word,n\n";
  for (int i = 100; i < 5100; ++i) {
    std::string word;  // four capitals, distinct for each i and from the fixture's words
    for (int k = 0, v = i; k < 4; ++k, v /= 26) word.push_back(static_cast<char>('A' + v % 26));
    csv += word + "," + std::to_string(i) + "\n";
  }
  WriteText(dir_.file("more.csv"), csv);
  ASSERT_EQ(Kestro({"load", dir_.file("more.csv")}).code, 0);
  const int64_t buffer = KestroPageBufferBytes();
  for (const auto& [cache, bytes] : std::vector<std::pair<std::string, int64_t>>{
           {"2M", int64_t{2} << 20}, {"1K", 0}, {"64M", int64_t{64} << 20}}) {
    const auto r = kestro_cli_test::Kestro(dir_, {"--cache", cache, "info", file_, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    if (bytes == 0) {
      EXPECT_EQ(doc["pool"]["buffers"], 10) << cache;
      EXPECT_EQ(doc["pool"]["bytes"], 10 * buffer) << cache;
    } else {
      EXPECT_EQ(doc["pool"]["bytes"], bytes) << cache;
      EXPECT_GT(doc["pool"]["buffers"].get<int64_t>(), bytes / buffer) << cache;
      EXPECT_LE(doc["pool"]["buffers"].get<int64_t>(), bytes / 1024) << cache;
    }
    for (const auto& key : doc["keys"]) {
      int64_t pages = 0;
      for (const auto& n : key["pagesByItems"]["pages"]) pages += n.get<int64_t>();
      EXPECT_EQ(pages, key["pagesInUse"].get<int64_t>()) << key.dump();
      EXPECT_EQ(key["pagesByItems"]["complete"], true);
    }
  }
  const auto r = kestro_cli_test::Kestro(dir_, {"--cache", "2M", "info", file_});
  EXPECT_TRUE(Contains(r.out, "pages by items held: 31 [")) << r.out;
  EXPECT_TRUE(Contains(r.out, " buffers (2,048 KiB); ")) << r.out;
}

}  // namespace

#endif  // KESTRO_CLI
