// The workload every store runs: N entries with 20-byte keys and 100-byte records, loaded in the
// order of a seeded permutation. Key j is the 20 decimal digits of j, zero-padded, so byte order is
// numeric order: the entry of rank r is key r - 1, and the harness checks every answer without a
// sorted copy of the keys.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

constexpr int kKeyLength = 20;
constexpr int kRecordLength = 100;

// Writes the key of entry j (0 <= j < 10^20) into key[0..19].
inline void MakeKey(uint64_t j, uint8_t* key) {
  for (int i = kKeyLength - 1; i >= 0; --i) {
    key[i] = static_cast<uint8_t>('0' + j % 10);
    j /= 10;
  }
}

// The key of entry j + 1, from the key of entry j, in place: a decimal increment.
inline void NextKey(uint8_t* key) {
  for (int i = kKeyLength - 1; i >= 0 && ++key[i] > '9'; --i) key[i] = '0';
}

// The record of entry j: its key, then 80 bytes that differ from those of every other entry.
inline void MakeRecord(uint64_t j, uint8_t* record) {
  MakeKey(j, record);
  uint64_t word = j * 0x9E3779B97F4A7C15ull + 1;
  for (int i = kKeyLength; i < kRecordLength; i += 8) {
    std::memcpy(record + i, &word, 8);
    word = word * 6364136223846793005ull + 1442695040888963407ull;
  }
}

// 0..n-1 in the order of a seeded permutation (Fisher-Yates over a 64-bit generator), written into
// order so that one buffer serves every phase.
void Permutation(int64_t n, uint64_t seed, std::vector<int32_t>& order);

}  // namespace bench
