// Fuzzes the library with damaged files: a sound file block (two indexes of three levels' worth
// of entries) is written once; each input patches bytes of its .MDA and .MIN, and the library
// then opens the result and reads, scans, ranks, inserts and deletes. Whatever the files say, no
// operation may touch memory it does not own, loop without end or abort.
//
// Input: a list of patches of 4 bytes each: file (bit 0 of byte 0), offset (bytes 1..2, scaled
// so the whole file is reachable), value (byte 3).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestro.h"

namespace {

std::string dir;
std::vector<uint8_t> dataFile, indexFile;

std::vector<unsigned char> PString(const std::string& text) {
  std::vector<unsigned char> s(1 + text.size());
  s[0] = static_cast<unsigned char>(text.size());
  std::memcpy(s.data() + 1, text.data(), text.size());
  return s;
}

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

FileBlockHandle Declare(TaskHandle task) {
  const unsigned char keys[] = {4, 4, 0, 10, 1};
  FileBlockHandle fb = nullptr;
  BTNEWFILEBLOCK(&fb, task, PString("F").data(), 16, 2, keys);
  return fb;
}

void KeyOf(int i, unsigned char* key, int length) {
  key[0] = static_cast<unsigned char>(length);
  for (int b = 0; b < length; ++b)
    key[1 + b] = static_cast<unsigned char>('A' + (i * 7 + b * 3) % 26);
}

void BuildSoundFiles() {
  char pattern[] = "/tmp/kestro-fuzz-XXXXXX";
  dir = mkdtemp(pattern);
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString(dir).data(), 0);
  FileBlockHandle fb = Declare(task);
  BTCREATEFILEBLOCK(fb);
  BTOPENFILEBLOCK(fb);
  unsigned char key[51];
  char record[16] = {};
  for (int i = 0; i < 4000; ++i) {
    int32_t n = 0;
    BTADDREC(fb, &n, record);
    KeyOf(i, key, 4);
    BTADDKEY(fb, 1, n, key);
    KeyOf(i / 3, key, 10);
    BTADDKEY(fb, 2, n, key);
  }
  for (int i = 0; i < 4000; i += 5) {
    KeyOf(i / 3, key, 10);
    BTDELETEKEY(fb, 2, i + 1, key);
  }
  BTCLOSEFILEBLOCK(fb);
  BTDISPOSETASK(&task);
  dataFile = Read(dir + "/F.MDA");
  indexFile = Read(dir + "/F.MIN");
}

void Exercise(FileBlockHandle fb) {
  char message[128];
  unsigned char key[51] = {};
  int32_t ref = 0, rank = 0;
  // A record buffer holds the record length the data file states, which damage may have changed.
  static char record[65536];
  for (int16_t k = 1; k <= 2; ++k) {
    KestroVerifyIndex(fb, k, message, sizeof message);
    BTCLEARKEY(fb, k);
    for (int i = 0; i < 300 && (BTNEXTKEY(fb, k, &ref, key), BTOK()); ++i) {
    }
    BTCLEARKEY(fb, k);
    for (int i = 0; i < 300 && (BTPREVKEY(fb, k, &ref, key), BTOK()); ++i) {
    }
    for (int32_t r : {-1, 0, 1, 17, 999, 5000, 1 << 30}) BTRANKTOKEY(fb, k, &ref, key, r);
    for (int i = 0; i < 40; ++i) {
      KeyOf(i * 97, key, k == 1 ? 4 : 10);
      BTKEYTORANK(fb, k, i, key, &rank);
      BTFINDKEY(fb, k, &ref, key);
      BTKEYEXISTS(fb, k, i, key);
      BTADDKEY(fb, k, 9000 + i, key);
      BTDELETEKEY(fb, k, i + 1, key);
    }
  }
  for (int32_t n : {-5, 0, 1, 77, 4000, 1 << 28}) BTGETREC(fb, n, record);
  int32_t n = 0;
  BTADDREC(fb, &n, record);
  BTDELETEREC(fb, 3);
  BTADDREC(fb, &n, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (indexFile.empty()) BuildSoundFiles();
  std::vector<uint8_t> d = dataFile, x = indexFile;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    std::vector<uint8_t>& file = (input[i] & 1) ? x : d;
    // Offsets favour the headers and the first pages; the high bits reach the rest of the file.
    const size_t offset =
        (size_t(input[i + 1]) | size_t(input[i + 2]) << 8) * (input[i] >> 1 & 1 ? 1 : 37);
    if (offset < file.size()) file[offset] = input[i + 3];
    if ((input[i] & 6) == 6 && offset < file.size()) file.resize(offset);  // cut short
  }
  Write(dir + "/F.MDA", d);
  Write(dir + "/F.MIN", x);
  TaskHandle task = nullptr;
  BTNEWTASK(&task, PString(dir).data(), 0);
  FileBlockHandle fb = Declare(task);
  BTOPENFILEBLOCK(fb);
  if (BTOK()) Exercise(fb);
  BTOPENREBUILD(fb);
  if (BTOK()) Exercise(fb);
  BTDISPOSETASK(&task);
  return 0;
}
