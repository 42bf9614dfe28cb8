// Delimited text and JSON lines into record images.
#include "kestro/schema/reader.hpp"

#include <algorithm>
#include <cstring>

#include "kestro/schema/escapes.hpp"
#include "kestro/schema/fields.hpp"

namespace kestro::schema {

namespace {

std::string Plural(int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

uint64_t DigestBytes(std::string_view bytes, uint64_t digest) {
  for (const char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return digest;
}

// Carries the digest over the bytes of the buffer taken since the last call.
void ByteSource::DigestUpTo(size_t end) {
  if (end <= digested_) return;
  digest_ = DigestBytes(std::string_view(buffer_ + digested_, end - digested_), digest_);
  digested_ = end;
}

uint64_t ByteSource::digest() {
  DigestUpTo(at_);
  return digest_;
}

bool ByteSource::Fill() {
  DigestUpTo(end_);
  base_ += static_cast<int64_t>(end_);
  digested_ = 0;
  at_ = 0;
  end_ = 0;
  // Straight from the stream buffer: one that reads a pipe gives what has come (rows are parsed
  // as they arrive, not once 64 KiB have), and 0 bytes at the end of the input.
  const std::streamsize got = in_.rdbuf()->sgetn(buffer_, sizeof buffer_);
  end_ = got > 0 ? static_cast<size_t>(got) : 0;
  return end_ > 0;
}

void ByteSource::SkipByteOrderMark() {
  if (peek() != 0xEF) return;
  // The mark is three bytes; a first read of the stream always holds them when they are there.
  if (end_ - at_ >= 3 && std::memcmp(buffer_ + at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
}

InputReader::InputReader(std::istream& in, InputFormat format, const Schema& schema,
                         const std::string& source, const InputOptions& options)
    : bytes_(in), format_(format), schema_(schema), options_(options) {
  bytes_.SkipByteOrderMark();
  if (format_ != InputFormat::Csv) return;
  std::vector<std::string> header;
  int64_t line = 0;
  std::string error;
  if (!NextCsvRecord(header, line, error))
    throw SchemaError(source + ": empty input, no header row");
  if (!error.empty())
    throw SchemaError(source + ":" + std::to_string(line) + ": header row: " + error);
  for (const std::string& name : header) {
    const int index = schema_.FieldIndex(name);
    if (index >= 0 && std::find(columns_.begin(), columns_.end(), index) != columns_.end())
      throw SchemaError(source + ": the header names \"" + name + "\" twice");
    if (index < 0) Ignore(name);
    columns_.push_back(index);
  }
  if (std::count(columns_.begin(), columns_.end(), -1) == static_cast<long>(columns_.size())) {
    throw SchemaError(source +
                      ": the header row names no field of the schema (is --delimiter right?)");
  }
}

void InputReader::Ignore(const std::string& name) {
  if (std::find(ignored_.begin(), ignored_.end(), name) == ignored_.end()) ignored_.push_back(name);
}

std::vector<std::string> InputReader::TakeIgnoredNames() {
  std::vector<std::string> names(ignored_.begin() + static_cast<long>(ignoredTaken_),
                                 ignored_.end());
  ignoredTaken_ = ignored_.size();
  return names;
}

void InputReader::StartRecord(std::vector<uint8_t>& record) const { record = EmptyRecord(schema_); }

// Leaves c at the first byte of a line that is neither blank nor a comment; false at the end.
bool InputReader::SkipBlankAndCommentLines(int& c) {
  c = bytes_.get();
  for (;;) {
    if (c == '\n') {
      ++line_;
    } else if (c == '\r') {
      // a bare or CRLF line end of a blank line
    } else if (c == options_.comment && c != -1) {
      while (c != '\n' && c != -1) c = bytes_.get();
      continue;
    } else {
      return c != -1;
    }
    c = bytes_.get();
  }
}

void InputReader::TakeQuotedByte(int c, std::string& cell, bool& quoted) {
  if (c == '"') {
    if (bytes_.peek() == '"') {
      cell.push_back('"');
      bytes_.get();
    } else {
      quoted = false;
    }
    return;
  }
  if (c == '\n') ++line_;
  cell.push_back(static_cast<char>(c));
}

std::string InputReader::UnclosedQuote(int64_t quoteLine, int previous) const {
  const int64_t lastLine = previous == '\n' ? line_ : line_ + 1;
  return "the quote opened on line " + std::to_string(quoteLine) + " is never closed; the " +
         Plural(lastLine - quoteLine, "line") +
         " after it, to the end of the input, were read into one cell";
}

// One record of delimited text (RFC 4180: quoted cells may hold delimiters, doubled quotes and
// line breaks). False at the end of the input.
bool InputReader::NextCsvRecord(std::vector<std::string>& cells, int64_t& line,
                                std::string& error) {
  cells.clear();
  error.clear();
  int c = 0;
  if (!SkipBlankAndCommentLines(c)) return false;
  line = line_ + 1;
  std::string cell;
  bool quoted = false;
  bool wasQuoted = false;
  int64_t quoteLine = 0;
  int previous = -1;
  for (;; previous = c, c = bytes_.get()) {
    if (c == -1) {
      if (quoted) error = UnclosedQuote(quoteLine, previous);
      ++line_;
      break;
    }
    if (quoted) {
      TakeQuotedByte(c, cell, quoted);
      continue;
    }
    if (c == '"' && cell.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
      quoteLine = line_ + 1;
    } else if (c == options_.delimiter) {
      cells.push_back(std::move(cell));
      cell.clear();
      wasQuoted = false;
    } else if (c == '\n') {
      ++line_;
      break;
    } else if (c == '\r') {
      if (bytes_.peek() != '\n' && error.empty()) error = "a carriage return inside a line";
    } else {
      if (wasQuoted && error.empty()) error = "text after a quoted cell";
      cell.push_back(static_cast<char>(c));
    }
  }
  cells.push_back(std::move(cell));
  return true;
}

bool InputReader::NextCsvRow(InputRow& row) {
  std::vector<std::string> cells;
  if (!NextCsvRecord(cells, row.line, row.error)) return false;
  if (!row.error.empty()) return true;
  if (cells.size() > columns_.size() || (cells.size() < columns_.size() && options_.strictRows)) {
    row.error = Plural(static_cast<int64_t>(cells.size()), "cell") + ", the header has " +
                std::to_string(columns_.size());
    return true;
  }
  StartRecord(row.record);
  try {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (columns_[i] >= 0)
        EncodeFieldText(schema_.fields[columns_[i]], cells[i], row.record.data());
    }
  } catch (const InputError& e) {
    row.error = e.what();
    return true;
  }
  if (cells.size() < columns_.size()) ++shortRows_;
  return true;
}

bool InputReader::NextJsonRow(InputRow& row) {
  std::string text;
  do {
    int c = 0;
    if (!SkipBlankAndCommentLines(c)) return false;
    row.line = line_ + 1;
    text.clear();
    for (; c != '\n' && c != -1; c = bytes_.get()) text.push_back(static_cast<char>(c));
    ++line_;
  } while (text.find_first_not_of(" \t\r") == std::string::npos);
  nlohmann::json object;
  try {
    // Bytes that are not UTF-8 come as \udcNN escapes (see byte_escape.h).
    if (text.find("\\ud") != std::string::npos || text.find("\\uD") != std::string::npos)
      text = JsonEscapesToPlaceholders(text);
    object = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // bad syntax, or a number out of range
    row.error = "not valid JSON: " + JsonErrorText(e);
    return true;
  }
  if (!object.is_object()) {
    row.error = "not a JSON object";
    return true;
  }
  StartRecord(row.record);
  try {
    for (const auto& item : object.items()) {
      const int index = schema_.FieldIndex(item.key());
      if (index < 0) {
        Ignore(item.key());
        continue;
      }
      EncodeFieldJson(schema_.fields[index], item.value(), row.record.data());
    }
  } catch (const InputError& e) {
    row.error = e.what();
  }
  return true;
}

bool InputReader::Next(InputRow& row) {
  row = InputRow{};
  return format_ == InputFormat::Csv ? NextCsvRow(row) : NextJsonRow(row);
}

}  // namespace kestro::schema
