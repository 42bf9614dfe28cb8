// Where a load stood at a commit, kept in the commit's tag so that `load --resume` can go on
// from there after a crash: the options that decide what a line does, how much of the input the
// commit covers (its length and digest, which also tell the input apart from another), and the
// line and the rows reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro_cli {

struct LoadPosition {
  // What a line does.
  uint8_t format = 0;     // kDelimitedText or kJsonLines
  uint8_t delimiter = 0;  // of delimited text
  uint8_t comment = 0;    // the byte that starts a skipped line; 0 for none
  uint8_t flags = 0;      // kStrictRows, kReplace
  uint64_t schemaDigest = 0;
  // How far the load came.
  uint64_t inputDigest = 0;  // of the input's first `offset` bytes
  int64_t offset = 0;        // bytes of the input, to the end of the last row taken
  int64_t line = 0;          // the line of the last row taken; 0 before the first
  int64_t rows = 0;          // rows taken: added, replaced, refused or passed over by --skip

  static constexpr uint8_t kDelimitedText = 1;
  static constexpr uint8_t kJsonLines = 2;
  static constexpr uint8_t kStrictRows = 1;
  static constexpr uint8_t kReplace = 2;
};

// The tag's bytes (48), and back; nullopt for a tag that is not a load position.
std::string EncodeLoadPosition(const LoadPosition& p);
std::optional<LoadPosition> DecodeLoadPosition(std::string_view tag);

// Why a load with the options of `now` does not do to a line what the load of `then` did
// ("the interrupted load ran with --replace, this one without"); empty when they agree.
std::string OptionsDiffer(const LoadPosition& then, const LoadPosition& now);

}  // namespace kestro_cli
