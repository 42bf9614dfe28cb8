// CSV and JSON lines into record images.
#include "input.h"

#include <cstring>

#include "errors.h"
#include "record_codec.h"

namespace kestro_cli {

// Turns CSV or JSON lines into record images, one row for each call of Next. The constructor reads
// the CSV header into columns_, so later cells are encoded by position, while JSON members are
// looked up by name on each line. Both start from the blank image of StartRecord and share line_
// for line numbers. A row that does not fit still returns true, with its error set, so that the
// caller can go on to the next. FormatFromName lets a given format name win over the input's
// ending and falls back to CSV.
InputFormat FormatFromName(const std::string& name, const std::string& input) {
  if (name == "csv") return InputFormat::Csv;
  if (name == "jsonl") return InputFormat::JsonLines;
  if (!name.empty()) UsageError("--format is csv or jsonl, not \"" + name + "\"");
  const auto ends = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return input.size() >= n && input.compare(input.size() - n, n, tail) == 0;
  };
  return ends(".jsonl") || ends(".json") || ends(".ndjson") ? InputFormat::JsonLines
                                                            : InputFormat::Csv;
}

InputReader::InputReader(std::istream& in, InputFormat format, const Schema& schema,
                         const std::string& source)
    : in_(in), format_(format), schema_(schema) {
  if (format_ != InputFormat::Csv) return;
  std::vector<std::string> header;
  int64_t line = 0;
  std::string error;
  if (!NextCsvRecord(header, line, error)) UsageError(source + ": no header row");
  if (!error.empty()) UsageError(source + ": header row: " + error);
  for (const std::string& name : header) {
    const int index = schema_.FieldIndex(name);
    if (index < 0)
      UsageError(source + ": the header names \"" + name +
                 "\", which is not a field of the schema");
    // Two columns for one field would let the later cell overwrite the earlier one.
    for (int seen : columns_) {
      if (seen == index) UsageError(source + ": the header names \"" + name + "\" twice");
    }
    columns_.push_back(index);
  }
}

void InputReader::StartRecord(std::vector<uint8_t>& record) const {
  record.assign(static_cast<size_t>(schema_.recordLength), 0);
  for (const Field& field : schema_.fields) {
    // Fields a JSON line leaves out keep these starting values: pad characters for text, zero
    // bytes for the others.
    if (field.type == FieldType::Text)
      std::memset(record.data() + field.offset, field.pad, field.length);
  }
}

// One CSV record (RFC 4180: quoted cells may hold commas, doubled quotes and line breaks).
// Blank lines are skipped. False at the end of the input.
bool InputReader::NextCsvRecord(std::vector<std::string>& cells, int64_t& line,
                                std::string& error) {
  cells.clear();
  error.clear();
  int c = in_.get();
  while (c == '\n' || c == '\r') {
    // Only '\n' counts, so a line ending in "\r\n" is one line.
    if (c == '\n') ++line_;
    c = in_.get();
  }
  if (c == EOF) return false;
  line = line_ + 1;
  std::string cell;
  bool quoted = false;
  bool wasQuoted = false;
  for (;; c = in_.get()) {
    if (c == EOF) {
      if (quoted) error = "a quoted cell is not closed";
      // A last line without a line break is counted too.
      ++line_;
      break;
    }
    if (quoted) {
      if (c == '"') {
        // Looking ahead tells a doubled quote from a closing one: "a""b" gives a"b.
        if (in_.peek() == '"') {
          cell.push_back('"');
          in_.get();
        } else {
          quoted = false;
        }
      } else {
        // Breaks inside a quoted cell count as well, or later rows would be reported with line
        // numbers too low.
        if (c == '\n') ++line_;
        cell.push_back(static_cast<char>(c));
      }
      continue;
    }
    // A quote opens a quoted cell only at its start; in 5"x it is kept as text.
    if (c == '"' && cell.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
    } else if (c == ',') {
      cells.push_back(std::move(cell));
      cell.clear();
      wasQuoted = false;
    } else if (c == '\n') {
      ++line_;
      break;
    } else if (c == '\r') {
      // The '\r' is dropped in either case. An error does not end the loop: the record is read to
      // its end, so the next call does not begin in the middle of it.
      if (in_.peek() != '\n') error = "a carriage return inside a line";
    } else {
      if (wasQuoted && error.empty()) error = "text after a quoted cell";
      cell.push_back(static_cast<char>(c));
    }
  }
  // The last cell has no comma after it to store it, so "a," gives two cells, the second empty.
  cells.push_back(std::move(cell));
  return true;
}

bool InputReader::Next(InputRow& row) {
  row = InputRow{};
  if (format_ == InputFormat::Csv) {
    std::vector<std::string> cells;
    if (!NextCsvRecord(cells, row.line, row.error)) return false;
    if (!row.error.empty()) return true;
    // Equal counts also keep columns_[i] in range in the loop below.
    if (cells.size() != columns_.size()) {
      row.error = std::to_string(cells.size()) + " cells, the header has " +
                  std::to_string(columns_.size());
      return true;
    }
    StartRecord(row.record);
    try {
      for (size_t i = 0; i < cells.size(); ++i) {
        EncodeFieldText(schema_.fields[columns_[i]], cells[i], row.record.data());
      }
    } catch (const InputError& e) {
      row.error = e.what();
    }
    return true;
  }
  std::string text;
  do {
    if (!std::getline(in_, text)) return false;
    // Blank lines are skipped but counted, which keeps row.line true to the input.
    ++line_;
  } while (text.find_first_not_of(" \t\r") == std::string::npos);
  row.line = line_;
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    row.error = std::string("not valid JSON: ") + e.what();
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
      // Caught below like a value that does not fit, so an unknown member refuses this row only.
      if (index < 0) throw InputError("\"" + item.key() + "\" is not a field of the schema");
      EncodeFieldJson(schema_.fields[index], item.value(), row.record.data());
    }
  } catch (const InputError& e) {
    row.error = e.what();
  }
  return true;
}

}  // namespace kestro_cli
