// Keys from records: byte order that is the order of the values, composite keys, folding, keys
// given as text, and stored keys shown back.
#include <algorithm>
#include <optional>

#include "schema_fixture.h"

namespace {

using kestro::schema::InputError;
using kestro::schema::KeyFromRecord;
using kestro::schema::KeyFromValue;
using kestro::schema::KeyJson;
using kestro::schema::KeyText;
using kestro::schema::Schema;
using schema_test::People;
using schema_test::PersonRecord;

std::string KeyOf(int key, const std::vector<std::pair<std::string, std::string>>& set) {
  const std::vector<uint8_t> record = PersonRecord(set);
  return KeyFromRecord(People(), People().keys[static_cast<size_t>(key)], record.data());
}

TEST(Keys, IntegerKeysSortAsTheirValues) {
  const std::vector<int> deltas = {-32768, -300, -2, -1, 0, 1, 255, 256, 32767};
  std::vector<std::string> keys;
  for (int d : deltas) keys.push_back(KeyOf(2, {{"delta", std::to_string(d)}}));
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(kestro::compare_entries(keys[i - 1], 0, keys[i], 0, false), 0)
        << deltas[i - 1] << " before " << deltas[i];
  }
  const std::vector<unsigned> ids = {0, 1, 255, 256, 65536, 4294967295u};
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(KeyOf(0, {{"id", std::to_string(ids[i - 1])}}),
              KeyOf(0, {{"id", std::to_string(ids[i])}}));
  }
  EXPECT_EQ(KeyOf(0, {{"id", "258"}}), std::string("\0\0\x01\x02", 4));  // big-endian
}

TEST(Keys, CompositeKeysKeepEarlierPartsWholeAndTrimTheLast) {
  // city (8, space padded) then name (12): the first part keeps its padding, so "ROME" and
  // "ROMEO" never run together; the last is trimmed; text is folded to upper case.
  EXPECT_EQ(KeyOf(1, {{"city", "Rome"}, {"name", "Ann"}}), "ROME    ANN");
  EXPECT_EQ(KeyOf(1, {{"city", "Romeo"}, {"name", ""}}), "ROMEO   ");
  EXPECT_LT(KeyOf(1, {{"city", "Rome"}, {"name", "Zed"}}),
            KeyOf(1, {{"city", "Romeo"}, {"name", "A"}}));
}

TEST(Keys, ValuesGivenAsTextMatchTheKeysOfRecords) {
  const std::optional<Schema> schema = People();
  bool partial = true;
  bool cut = true;
  EXPECT_EQ(KeyFromValue(schema, 2, "rome,ann", false, &partial, &cut),
            KeyOf(1, {{"city", "Rome"}, {"name", "Ann"}}));
  EXPECT_FALSE(partial);
  EXPECT_FALSE(cut);
  // Fewer parts: a prefix of every stored key that begins so.
  const std::string prefix = KeyFromValue(schema, 2, "rome", false, &partial);
  EXPECT_TRUE(partial);
  EXPECT_EQ(prefix, "ROME");
  EXPECT_EQ(KeyOf(1, {{"city", "Rome"}, {"name", "Bo"}}).rfind(prefix, 0), 0u);
  // The last part keeps further commas; a part longer than its field is cut to it.
  EXPECT_EQ(KeyFromValue(schema, 2, "a,b,c", false, &partial), "A       B,C");
  EXPECT_EQ(KeyFromValue(schema, 2, "Copenhagen", false, &partial, &cut), "COPENHAG");
  EXPECT_TRUE(cut);
  EXPECT_EQ(KeyFromValue(schema, 3, "-1", false, &partial), KeyOf(2, {{"delta", "-1"}}));
  EXPECT_THROW(KeyFromValue(schema, 3, "x", false, &partial), InputError);
}

TEST(Keys, WithoutASchemaAValueIsItsBytes) {
  bool cut = false;
  EXPECT_EQ(KeyFromValue(std::nullopt, 1, "abc", false, nullptr, &cut), "abc");
  EXPECT_EQ(KeyFromValue(std::nullopt, 1, "00ff", true, nullptr), std::string("\0\xff", 2));
  EXPECT_EQ(KeyFromValue(std::nullopt, 1, std::string(60, 'x'), false, nullptr, &cut).size(), 50u);
  EXPECT_TRUE(cut);
  EXPECT_THROW(KeyFromValue(std::nullopt, 1, "0", true, nullptr), InputError);
}

TEST(Keys, StoredKeysAreShownByTheirParts) {
  const std::optional<Schema> schema = People();
  const std::string key = KeyOf(1, {{"city", "Rome"}, {"name", "Ann"}});
  EXPECT_EQ(KeyText(schema, 2, key), "ROME,ANN");
  EXPECT_EQ(KeyJson(schema, 2, key), (nlohmann::ordered_json{{"city", "ROME"}, {"name", "ANN"}}));
  EXPECT_EQ(KeyJson(schema, 3, KeyOf(2, {{"delta", "-300"}})),
            (nlohmann::ordered_json{{"delta", -300}}));
  EXPECT_EQ(KeyJson(schema, 1, KeyOf(0, {{"id", "70000"}})),
            (nlohmann::ordered_json{{"id", 70000}}));
  // A cut integer part cannot be decoded: it is shown in hex.
  EXPECT_EQ(KeyJson(schema, 1, std::string("\0\x01", 2)),
            (nlohmann::ordered_json{{"id", "0x0001"}}));
  EXPECT_EQ(KeyText(std::nullopt, 1, "plain"), "plain");
  EXPECT_EQ(KeyText(std::nullopt, 1, std::string("a\0", 2)), "0x6100");
}

}  // namespace
