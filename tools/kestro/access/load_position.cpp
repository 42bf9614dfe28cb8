// The load position's tag, little-endian:
//
//   OFFSET  SIZE  FIELD
//        0     4  "KLP1": a load position, version 1
//        4     1  format (1 delimited text, 2 JSON lines)
//        5     1  delimiter
//        6     1  comment byte (0: none)
//        7     1  flags (1 --strict-rows, 2 --replace)
//        8     8  schema digest
//       16     8  input digest
//       24     8  input offset
//       32     8  line
//       40     8  rows
#include "access/load_position.h"

#include <cstring>

namespace kestro_cli {

namespace {

// Four characters with no terminating zero, so its length is taken with sizeof, never as a C
// string.
constexpr char kMagic[4] = {'K', 'L', 'P', '1'};
// 4 bytes of magic, 4 single-byte fields and 5 numbers of 8 bytes: 4 + 4 + 40 = 48.
constexpr size_t kTagBytes = 48;

// Shifting the low byte out first makes the tag the same whatever the host's byte order: 0x0102
// becomes 02 01 and six zeros.
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Needs at + 8 bytes in the view and does not check; the size test in DecodeLoadPosition ensures
// it. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes
// already gathered.
uint64_t Get64(std::string_view in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

// Bytes outside printable ASCII are given in decimal, so a message holds no raw control bytes:
// 0x1f is shown as "byte 31", a semicolon as "';'".
std::string Shown(uint8_t byte) {
  if (byte == '\t') return "tab";
  if (byte < 0x20 || byte >= 0x7f) return "byte " + std::to_string(byte);
  return std::string("'") + static_cast<char>(byte) + "'";
}

// Empty when both loads agree on the flag. Past that test they are opposites, so `before` alone
// decides both halves of the sentence.
std::string Flag(const LoadPosition& then, const LoadPosition& now, uint8_t flag,
                 const char* option) {
  const bool before = (then.flags & flag) != 0;
  if (before == ((now.flags & flag) != 0)) return {};
  return std::string("the interrupted load ran ") + (before ? "with " : "without ") + option +
         ", this one " + (before ? "without" : "with");
}

}  // namespace

// The order of these appends is the layout: DecodeLoadPosition reads at fixed offsets, so a change
// here needs the same change there.
std::string EncodeLoadPosition(const LoadPosition& p) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(p.format));
  out.push_back(static_cast<char>(p.delimiter));
  out.push_back(static_cast<char>(p.comment));
  out.push_back(static_cast<char>(p.flags));
  Put64(out, p.schemaDigest);
  Put64(out, p.inputDigest);
  Put64(out, static_cast<uint64_t>(p.offset));
  Put64(out, static_cast<uint64_t>(p.line));
  Put64(out, static_cast<uint64_t>(p.rows));
  return out;
}

std::optional<LoadPosition> DecodeLoadPosition(std::string_view tag) {
  // The size is compared first, so the memcmp and the fixed offsets below stay within the tag; an
  // empty tag ends here too.
  if (tag.size() != kTagBytes || std::memcmp(tag.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  LoadPosition p;
  p.format = static_cast<uint8_t>(tag[4]);
  p.delimiter = static_cast<uint8_t>(tag[5]);
  p.comment = static_cast<uint8_t>(tag[6]);
  p.flags = static_cast<uint8_t>(tag[7]);
  p.schemaDigest = Get64(tag, 8);
  p.inputDigest = Get64(tag, 16);
  p.offset = static_cast<int64_t>(Get64(tag, 24));
  p.line = static_cast<int64_t>(Get64(tag, 32));
  p.rows = static_cast<int64_t>(Get64(tag, 40));
  // The casts turn a stored value with its top bit set into a negative one, which no position can
  // have.
  if (p.offset < 0 || p.line < 0 || p.rows < 0) return std::nullopt;
  return p;
}

// Reports just the first difference found. Offset, line, rows and input digest are progress, not
// options, and are not compared.
std::string OptionsDiffer(const LoadPosition& then, const LoadPosition& now) {
  if (then.format != now.format) {
    return std::string("the interrupted load read ") +
           (then.format == LoadPosition::kJsonLines ? "JSON lines" : "delimited text") +
           ", this one " +
           (now.format == LoadPosition::kJsonLines ? "JSON lines" : "delimited text");
  }
  // The formats are equal by now, so testing one is enough; for JSON lines a differing delimiter
  // is ignored.
  if (then.format == LoadPosition::kDelimitedText && then.delimiter != now.delimiter) {
    return "the interrupted load split cells at " + Shown(then.delimiter) + ", this one at " +
           Shown(now.delimiter);
  }
  if (then.comment != now.comment) {
    const auto comment = [](uint8_t c) {
      return c == 0 ? std::string("no --comment") : "--comment " + Shown(c);
    };
    return "the interrupted load ran with " + comment(then.comment) + ", this one with " +
           comment(now.comment);
  }
  // Both texts are built before the loop starts; if both flags differ, --strict-rows is the one
  // named.
  for (const std::string& flag : {Flag(then, now, LoadPosition::kStrictRows, "--strict-rows"),
                                  Flag(then, now, LoadPosition::kReplace, "--replace")}) {
    if (!flag.empty()) return flag;
  }
  // A digest shows that the schemas differ but not where, so the message lists what may have
  // changed.
  if (then.schemaDigest != now.schemaDigest)
    return "the interrupted load used another schema (fields, offsets or keys differ)";
  return {};
}

}  // namespace kestro_cli
