// The byte escapes of text and JSON output.
#include "kestro/schema/escapes.hpp"

#include <algorithm>
#include <cstdint>

namespace kestro::schema {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and this check keeps the loop
  // below within bounds.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates are no
  // characters in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // The characters that stand for bytes are themselves written as bytes, so that a value that
  // holds one comes back as it was.
  if (cp >= 0x10FF80) return 0;
  return n;
}

// The placeholder of byte b (0x80..0xFF): U+10FF00 + b in UTF-8, F4 8F BE|BF xx.
void AppendPlaceholder(std::string& out, uint8_t b) {
  out += '\xF4';
  out += '\x8F';
  // For b = 0xE9 the top bits are 3, giving BF, and the low six are 0x29, giving A9: F4 8F BF A9,
  // which is U+10FFE9.
  out += static_cast<char>(0xBC | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
}

// The byte a placeholder at text[i] stands for, or -1.
int PlaceholderAt(const std::string& text, size_t i) {
  if (i + 4 > text.size() || text[i] != '\xF4' || text[i + 1] != '\x8F') return -1;
  const auto third = static_cast<uint8_t>(text[i + 2]);
  const auto fourth = static_cast<uint8_t>(text[i + 3]);
  if ((third != 0xBE && third != 0xBF) || (fourth & 0xC0) != 0x80) return -1;
  // The third byte contributes 0x80 or 0xC0, so a match is never below 0x80 and callers can test
  // for that.
  return ((third & 0x03) << 6) | (fourth & 0x3F);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HasControlBytes(const std::string& text) {
  for (char c : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // pass for control bytes.
    const auto b = static_cast<uint8_t>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

std::string EscapeControlBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Other control bytes become two lowercase hex digits, so 0x1B gives \x1b; bytes from 0x80
        // up pass unchanged.
        if (b < 32 || b == 127) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Also false for text holding a character from the placeholder range, since Utf8SequenceAt refuses
// those. Empty text is valid.
bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string BytesToPlaceholders(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Utf8SequenceAt(bytes, i);
    if (n == 0) {
      AppendPlaceholder(out, static_cast<uint8_t>(bytes[i]));
      // Advancing by one byte lets a valid sequence right after a bad byte still be recognised.
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string PlaceholdersToBytes(const std::string& text) {
  // Every placeholder starts with F4, so text without that byte has nothing to convert.
  if (text.find('\xF4') == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const int b = PlaceholderAt(text, i);
    if (b >= 0x80) {
      out += static_cast<char>(b);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string PlaceholdersToJsonEscapes(const std::string& json) {
  if (json.find('\xF4') == std::string::npos) return json;
  std::string out;
  for (size_t i = 0; i < json.size();) {
    const int b = PlaceholderAt(json, i);
    if (b >= 0x80) {
      out += "\\udc";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 4;
    } else {
      out += json[i++];
    }
  }
  return out;
}

std::string JsonEscapesToPlaceholders(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  bool afterHighSurrogate = false;  // \ud800..\udbff\udcNN is a pair, a character of its own
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      afterHighSurrogate = false;
      continue;
    }
    if (json[i + 1] != 'u' || i + 5 >= json.size()) {
      // Taking both bytes keeps an escaped backslash followed by "udce9" from being read as an
      // escape.
      out.append(json, i, 2);  // any other escape is copied with the byte it escapes
      ++i;
      afterHighSurrogate = false;
      continue;
    }
    int v = 0;
    // A non-hex digit counts as 0 here; v only classifies the escape, and the output copies the
    // original digits.
    for (size_t k = i + 2; k < i + 6; ++k) v = v << 4 | std::max(HexValue(json[k]), 0);
    if (v >= 0xDC80 && v <= 0xDCFF && !afterHighSurrogate) {
      out += "\\udbff\\udf";  // U+10FF00 + NN
      out.append(json, i + 4, 2);
    } else {
      out.append(json, i, 6);
    }
    afterHighSurrogate = v >= 0xD800 && v <= 0xDBFF;
    // With the loop's own increment this skips all six characters of the escape.
    i += 5;
  }
  return out;
}

}  // namespace kestro::schema
