// Crash recovery: a loader in a child process adds records and their keys through the library
// and reports each record number it got back through a pipe; it is killed with SIGKILL at a
// seeded random moment, with or without checkpoints (KestroFlushFileBlock) behind it. Then
// `kestro rebuild` recovers the files: every acknowledged record is there byte for byte, every
// index verifies and holds exactly the keys of the live records, and `kestro verify` is content.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/index_reader.h"
#include "support/kestro_test.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::Failed;
using kestro_test::Ok;
using kestro_test::PString;
using kestro_test::Status;

// Records of 32 bytes: a 4-byte id (key 1, unique: big-endian as the tool builds integer keys),
// a group of 4 letters (key 2, duplicates) and text that depends on the id.
constexpr int16_t kRecordLength = 32;
const char* const kSchema = R"({"recordLength": 32,
  "fields": [{"name": "id", "offset": 0, "length": 4, "type": "uint"},
             {"name": "group", "offset": 4, "length": 4, "type": "text"},
             {"name": "text", "offset": 8, "length": 24, "type": "text"}],
  "keys": [{"name": "id", "parts": ["id"], "duplicates": false},
           {"name": "group", "parts": ["group"], "duplicates": true}]})";

std::vector<uint8_t> RecordOf(uint32_t id) {
  std::vector<uint8_t> record(kRecordLength, 0);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(id >> (8 * i));
  const std::string group = "G" + std::to_string(100 + id % 37);  // 4 letters, no padding
  std::copy(group.begin(), group.end(), record.begin() + 4);
  const std::string text = "crash record " + std::to_string(id);
  std::copy(text.begin(), text.end(), record.begin() + 8);
  return record;
}
std::string IdKey(uint32_t id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
          static_cast<char>(id)};
}
std::string GroupKey(uint32_t id) { return "G" + std::to_string(100 + id % 37); }

// One round: how often the loader checkpoints, and when it is killed.
struct Round {
  int checkpointEvery;  // records between KestroFlushFileBlock calls; 0: none
  int killAfterAcks;    // acknowledgements the parent waits for before the kill...
  int extraMicros;      // ...and then this long, so the kill falls anywhere in a call
};

class CrashRecovery : public kestro_test::TaskTest {
 protected:
  std::string Block() const { return dir_.file("load"); }

  FileBlockHandle Declare() { return TaskTest::Declare("load", kRecordLength, {{4, 0}, {4, 1}}); }

  // The loader: adds records with ids 1, 2, 3, ... and their keys, reporting each record number
  // BTADDREC returned, until it is killed. Never returns.
  [[noreturn]] void Load(int ackPipe, int checkpointEvery) {
    KestroSetSyncOnClose(false);  // a killed process, not a lost machine: the kernel keeps writes
    FileBlockHandle fb = Declare();
    BTOPENFILEBLOCK(fb);
    if (!BTOK()) _exit(2);
    for (uint32_t id = 1;; ++id) {
      int32_t n = 0;
      BTADDREC(fb, &n, RecordOf(id).data());
      if (!BTOK() || n != static_cast<int32_t>(id)) _exit(3);
      if (write(ackPipe, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
      BTADDKEY(fb, 1, n, PString(IdKey(id)));
      BTADDKEY(fb, 2, n, PString(GroupKey(id)));
      if (!BTOK()) _exit(5);
      if (checkpointEvery > 0 && id % checkpointEvery == 0) {
        KestroFlushFileBlock(fb);
        if (!BTOK()) _exit(6);
      }
    }
  }

  // Runs the loader, kills it, and returns the highest record number it acknowledged.
  int32_t LoadAndKill(const Round& round) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Load(fds[1], round.checkpointEvery);
    }
    close(fds[1]);
    int32_t acked = 0, n = 0;
    while (acked < round.killAfterAcks && read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    usleep(static_cast<useconds_t>(round.extraMicros));
    kill(pid, SIGKILL);
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;  // what came before the kill
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the loader ended by itself with status " << status;
    return acked;
  }

  static std::vector<kestro_test::Entry> Scan(FileBlockHandle fb, int16_t key) {
    std::vector<kestro_test::Entry> out = kestro_test::ScanEntries(fb, key);
    EXPECT_EQ(Status(), Failed(ErrNoNextKey));
    return out;
  }

  // After the rebuild: records 1..last are the loader's, byte for byte, last is the highest
  // acknowledged or the one in flight, and both indexes hold exactly their keys.
  void ExpectRecovered(int32_t acked) {
    FileBlockHandle fb = Declare();
    BTOPENFILEBLOCK(fb);
    ASSERT_EQ(Status(), Ok());
    const int32_t last = BTLASTREC(fb);
    EXPECT_TRUE(last == acked || last == acked + 1) << last << " records, " << acked << " acked";
    EXPECT_EQ(BTUSEDRECS(fb), last);
    std::set<kestro_test::Entry> ids, groups;
    for (int32_t n = 1; n <= last; ++n) {
      std::vector<uint8_t> record(kRecordLength);
      BTGETREC(fb, n, record.data());
      ASSERT_EQ(Status(), Ok()) << "record " << n;
      ASSERT_EQ(record, RecordOf(static_cast<uint32_t>(n))) << "record " << n;
      ids.emplace(IdKey(static_cast<uint32_t>(n)), n);
      groups.emplace(GroupKey(static_cast<uint32_t>(n)), n);
    }
    for (int16_t k = 1; k <= 2; ++k) {
      char message[200] = "";
      EXPECT_TRUE(KestroVerifyIndex(fb, k, message, sizeof message)) << message;
    }
    EXPECT_EQ(Scan(fb, 1), std::vector<kestro_test::Entry>(ids.begin(), ids.end()));
    EXPECT_EQ(Scan(fb, 2), std::vector<kestro_test::Entry>(groups.begin(), groups.end()));
    BTDISPOSEFILEBLOCK(&fb);
  }
};

TEST_F(CrashRecovery, EveryAcknowledgedRecordSurvivesAKillAndARebuild) {
  WriteText(dir_.file("schema.json"), kSchema);
  std::mt19937 random(20261222);
  for (int r = 0; r < 10; ++r) {
    const Round round{r % 3 == 0 ? 0 : (r % 3 == 1 ? 97 : 1000),
                      1 + static_cast<int>(random() % 4000), static_cast<int>(random() % 3000)};
    SCOPED_TRACE("round " + std::to_string(r) + ": checkpoint every " +
                 std::to_string(round.checkpointEvery) + ", kill after " +
                 std::to_string(round.killAfterAcks) + " acks + " +
                 std::to_string(round.extraMicros) + " us");
    const Result created =
        Kestro(dir_, {"create", Block(), "--force", "--schema", dir_.file("schema.json")});
    ASSERT_EQ(created.code, 0) << created.err;
    const int32_t acked = LoadAndKill(round);
    ASSERT_GE(acked, round.killAfterAcks);
    const Result rebuilt = Kestro(dir_, {"rebuild", Block()});
    ASSERT_EQ(rebuilt.code, 0) << rebuilt.out << rebuilt.err;
    ExpectRecovered(acked);
    const Result verified = Kestro(dir_, {"verify", Block()});
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    if (HasFailure()) break;  // one round's story is enough
    std::printf("round %d: killed after %d acknowledged records; all recovered\n", r, acked);
  }
}

}  // namespace

#endif  // KESTRO_CLI
