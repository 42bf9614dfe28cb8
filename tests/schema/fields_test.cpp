// Field values into record images and back: each type's bytes in the record, the text shown for
// them, and the values refused.
#include "schema_fixture.h"

namespace {

using kestro::schema::EncodeFieldJson;
using kestro::schema::EncodeFieldText;
using kestro::schema::FieldJson;
using kestro::schema::FieldText;
using kestro::schema::InputError;
using schema_test::Bytes;
using schema_test::FieldNamed;
using schema_test::PersonRecord;

// One value and its two expected readings. `shown` differs from `given` wherever decoding
// normalises, as "+32767" comes back as "32767" and "" in an integer field as "0".
struct Stored {
  const char* field;
  std::string given;
  std::string bytes;  // the field's bytes in the record
  std::string shown;  // FieldText of them
};

TEST(Fields, EachTypeStoresItsBytesAndShowsThemBack) {
  // Integers lie low byte first: -2 is 0xfffe and is stored as fe ff. Expected bytes that contain
  // a NUL are built with an explicit length, because a plain literal would end at the first NUL.
  const Stored cases[] = {
      {"id", "1", std::string("\x01\0\0\0", 4), "1"},
      {"id", "4294967295", "\xff\xff\xff\xff", "4294967295"},
      {"id", "", std::string(4, '\0'), "0"},
      {"delta", "-2", "\xfe\xff", "-2"},
      {"delta", "-32768", std::string("\0\x80", 2), "-32768"},
      {"delta", "+32767", "\xff\x7f", "32767"},
      {"name", "Ann", std::string("Ann\0\0\0\0\0\0\0\0\0", 12), "Ann"},
      {"name", "exactly12byt", "exactly12byt", "exactly12byt"},
      {"city", "Rome", "Rome    ", "Rome"},
      {"tag", "0aFF", std::string("\x0a\xff\0", 3), "0aff00"},
  };
  for (const Stored& c : cases) {
    const kestro::schema::Field& field = FieldNamed(c.field);
    const std::vector<uint8_t> record = PersonRecord({{c.field, c.given}});
    // The raw bytes are checked apart from the shown text, so that an encoder and a decoder with
    // the same mistake cannot cancel each other out.
    EXPECT_EQ(Bytes(record, static_cast<size_t>(field.offset), static_cast<size_t>(field.length)),
              c.bytes)
        << c.field << " = " << c.given;
    EXPECT_EQ(FieldText(field, record.data()), c.shown) << c.field << " = " << c.given;
  }
}

TEST(Fields, ValuesThatDoNotFitAreRefusedNamingTheField) {
  // The integers lie one past a bound or are malformed: 4294967296 is 2^32, and delta holds -32768
  // to 32767. The name is 13 bytes for a field of 12. The tags are an odd digit count, four bytes
  // for a field of three, and digits that are not hex.
  const std::pair<const char*, const char*> cases[] = {
      {"id", "4294967296"}, {"id", "-1"},        {"id", "12x"},  {"delta", "32768"},
      {"delta", "-32769"},  {"delta", "--1"},    {"delta", "+"}, {"name", "thirteen byte"},
      {"tag", "abc"},       {"tag", "00112233"}, {"tag", "zz"},
  };
  for (const auto& [field, value] : cases) {
    std::vector<uint8_t> record = kestro::schema::EmptyRecord(schema_test::People());
    try {
      EncodeFieldText(FieldNamed(field), value, record.data());
      ADD_FAILURE() << field << " took " << value;
    } catch (const InputError& e) {
      // rfind with start position 0 can match only at the beginning, so this demands that the
      // message opens with the field's name and a colon.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(field) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(Fields, JsonValuesGoByTheirKind) {
  std::vector<uint8_t> record = kestro::schema::EmptyRecord(schema_test::People());
  EncodeFieldJson(FieldNamed("delta"), nlohmann::json(-7), record.data());
  EncodeFieldJson(FieldNamed("id"), nlohmann::json("12"), record.data());
  // A null leaves city reading as an empty string, the same as a field that was never set.
  EncodeFieldJson(FieldNamed("city"), nlohmann::json(nullptr), record.data());
  EXPECT_EQ(FieldJson(FieldNamed("delta"), record.data()), nlohmann::ordered_json(-7));
  EXPECT_EQ(FieldJson(FieldNamed("id"), record.data()), nlohmann::ordered_json(12));
  EXPECT_EQ(FieldJson(FieldNamed("city"), record.data()), nlohmann::ordered_json(""));
  // Conversion goes one way only: the string "12" is parsed for an integer field, but a number is
  // refused for a text field.
  EXPECT_THROW(EncodeFieldJson(FieldNamed("name"), nlohmann::json(5), record.data()), InputError);
  EXPECT_THROW(EncodeFieldJson(FieldNamed("id"), nlohmann::json(1.5), record.data()), InputError);
  EXPECT_THROW(EncodeFieldJson(FieldNamed("id"), nlohmann::json::array(), record.data()),
               InputError);
}

TEST(Fields, AnEmptyRecordHasEveryTextFieldPadded) {
  const std::vector<uint8_t> record = kestro::schema::EmptyRecord(schema_test::People());
  // Must stop the test on failure, since Bytes does no bounds check. The fields end at byte 29;
  // the record is 32 long because the schema says so.
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(Bytes(record, 16, 8), std::string(8, ' '));
  EXPECT_EQ(Bytes(record, 4, 12), std::string(12, '\0'));
}

}  // namespace
