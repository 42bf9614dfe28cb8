// Tasks and file blocks through the C++ interface: declarations it refuses, what persists across
// close and a new task, moved-from, disposed and closed objects, and failures it must not hide.
#include <unistd.h>

#include <thread>
#include <vector>

#include "cpp_fixture.h"
#include "kestro_testing.h"

using kestro::ErrBadName;
using kestro::ErrNoObject;
using kestro::ErrNotOpen;
using kestro::KeySpec;
using kestro::Status;

namespace {

using LifeCycle = CppTest;

TEST_F(LifeCycle, RecordsAndKeysOutliveCloseAndTheTask) {
  {
    kestro::FileBlock fb = OpenBlock("KEEP", {{8, false}});
    auto n = fb.add(Record("alpha"));
    ASSERT_TRUE(n);
    ASSERT_EQ(fb.index(1).insert("alpha", *n), Status());
    ASSERT_EQ(fb.close(), Status());
    EXPECT_FALSE(fb.is_open());
  }
  // The first task is ended completely, so what is found below can only have come from the files.
  ASSERT_EQ(task_.dispose(), Status());
  auto task = kestro::Task::make(dir_ + "/");  // a trailing separator is kept, not doubled
  ASSERT_TRUE(task);
  // The declaration repeats the record length and the key the files were made with.
  auto fb = task->file_block("KEEP", kRecordLength, {{8, false}});
  ASSERT_TRUE(fb);
  ASSERT_EQ(fb->open(), Status());
  EXPECT_EQ(fb->record_length().value(), kRecordLength);
  EXPECT_EQ(fb->key_count().value(), 1);
  EXPECT_EQ(fb->index(1).declaration()->length, 8);
  auto n = fb->index(1).find("alpha");
  ASSERT_TRUE(n);
  auto record = fb->get(*n);
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->data()), record->size()),
            Record("alpha"));
}

// One declaration that must be refused, and the error code it must bring.
struct Declaration {
  const char* what;
  std::string name;
  int recordLength;
  std::vector<KeySpec> keys;
  int16_t code;
};

TEST_F(LifeCycle, DeclarationsTheFilesCannotHoldAreRefused) {
  // Each case breaks a single rule, so the code can only come from that rule. The NUL case passes
  // a length of 5, as the string would otherwise end at AB. With 306 a length narrowed to one byte
  // would become 50 and be accepted.
  const std::vector<Declaration> cases = {
      {"name of 13 bytes", "ABCDEFGHIJKLM", 16, {}, ErrBadName},
      {"NUL in the name", std::string("AB\0CD", 5), 16, {}, ErrBadName},
      {"record length 0", "R", 0, {}, ErrRecordLengthRange},
      {"record length 32768", "R", 32768, {}, ErrRecordLengthRange},
      {"key length 0", "K", 16, {{0, false}}, ErrKeyDescInvalid},
      {"key length 51", "K", 16, {{51, false}}, ErrKeyDescInvalid},
      {"key length 306 (306 mod 256 is a valid 50)", "K", 16, {{306, false}}, ErrKeyDescInvalid},
      {"nine keys", "K", 16, std::vector<KeySpec>(9, {4, false}), ErrKeyCountRange},
  };
  for (const Declaration& c : cases) {
    // The refusal comes when the file block is declared; no open is needed to find it.
    auto fb = task_.file_block(c.name, c.recordLength, c.keys);
    ASSERT_FALSE(fb) << c.what;
    EXPECT_EQ(fb.error().code(), c.code) << c.what;
    EXPECT_EQ(fb.error().error_class(), ErrorClassFailure) << c.what;
  }
  auto twelve = task_.file_block("ABCDEFGHIJKL", 16, {{50, true}, {1, false}});
  EXPECT_TRUE(twelve) << "12 bytes, key lengths 1 and 50";
}

TEST(TaskPaths, PathsTheFilesCannotUseAreRefused) {
  EXPECT_EQ(kestro::Task::make(std::string("/tmp\0x", 6)).error().code(), ErrBadName);
  // A path the library holds is kept as given, even before its directory exists; a longer one
  // must name a directory there is.
  EXPECT_TRUE(kestro::Task::make(std::string(66, 'd')));
  EXPECT_EQ(kestro::Task::make(std::string(67, 'd')).error().code(), ErrPathNotFound);
  EXPECT_TRUE(kestro::Task::make(""));  // the current directory
}

// Every call of an object that holds nothing: moved from, default-made, disposed of.
void ExpectEveryCallRefused(kestro::FileBlock& fb, int16_t code) {
  // The buffer has exactly the record length, so no call can be refused for its size instead of
  // for the missing object.
  std::string buffer(CppTest::kRecordLength, ' ');
  auto bytes = std::as_writable_bytes(std::span(buffer));
  // Taking the view does not fail; each call through it reports the code.
  kestro::Index index = fb.index(1);
  EXPECT_EQ(fb.add(buffer).error().code(), code);
  EXPECT_EQ(fb.get(1, bytes).code(), code);
  EXPECT_EQ(fb.get(1).error().code(), code);
  EXPECT_EQ(fb.put(1, buffer).code(), code);
  EXPECT_EQ(fb.erase(1).code(), code);
  EXPECT_EQ(fb.read_block(1, 1, bytes).error().code(), code);
  EXPECT_EQ(fb.used_records().error().code(), code);
  EXPECT_EQ(fb.free_records().error().code(), code);
  EXPECT_EQ(fb.last_record().error().code(), code);
  EXPECT_EQ(fb.record_length().error().code(), code);
  EXPECT_EQ(index.size().error().code(), code);
  EXPECT_EQ(index.find("k").error().code(), code);
  EXPECT_EQ(index.contains("k").error().code(), code);
  EXPECT_EQ(index.rank_of("k").error().code(), code);
  EXPECT_EQ(index.at_rank(1).error().code(), code);
  EXPECT_EQ(index.insert("k", 1).code(), code);
  EXPECT_EQ(index.erase("k", 1).code(), code);
  EXPECT_EQ(index.erase_all().code(), code);
  EXPECT_EQ(index.verify().error().code(), code);
  // A failed begin() looks like an empty index, since it equals end(). Only the status of the
  // iterator, or iteration_status() asked after it, tells the two apart.
  EXPECT_EQ(index.begin(), index.end());
  EXPECT_EQ(index.begin().status().code(), code);
  EXPECT_EQ(index.iteration_status().code(), code);
  EXPECT_EQ(index.lower_bound("k"), index.end());
  // With no entry to be had, a step back from the end stays at the end.
  EXPECT_EQ(--index.end(), index.end());
  EXPECT_FALSE(fb.is_open());
}

TEST_F(LifeCycle, MovedFromAndEmptyObjectsReportNoObject) {
  kestro::FileBlock fb = OpenBlock("MOVE", {{8, false}});
  kestro::Index before = fb.index(1);
  kestro::FileBlock moved = std::move(fb);
  // Using fb after the move is the purpose here: the layer promises an object that answers each
  // call with ErrNoObject.
  ExpectEveryCallRefused(fb, ErrNoObject);
  EXPECT_EQ(fb.open().code(), ErrNoObject);
  EXPECT_EQ(fb.handle(), nullptr);
  // The view made before the move follows the file block to its new owner.
  EXPECT_EQ(before.insert("k", 1), Status());
  // The count of 1 shows that the insert through the old view reached the file block under its new
  // owner.
  EXPECT_EQ(moved.index(1).size().value(), 1);

  kestro::FileBlock empty;
  ExpectEveryCallRefused(empty, ErrNoObject);
  kestro::Index none;
  EXPECT_EQ(none.size().error().code(), ErrNoObject);

  kestro::Task gone = std::move(task_);
  EXPECT_EQ(task_.file_block("X", 16).error().code(), ErrNoObject);
  EXPECT_EQ(task_.open_mode().error().code(), ErrNoObject);
  // Disposing of an empty task succeeds, as there is nothing to give back, while its other calls
  // report the missing object.
  EXPECT_EQ(task_.dispose(), Status());
  // The task returns to the fixture's member, so task_ holds one again when the test ends.
  task_ = std::move(gone);
}

TEST_F(LifeCycle, AFileBlockWhoseTaskIsDisposedOfReportsNoObject) {
  kestro::FileBlock fb = OpenBlock("ORPHAN", {{8, false}});
  kestro::Index index = fb.index(1);
  ASSERT_EQ(index.insert("k", 1), Status());
  ASSERT_EQ(task_.dispose(), Status());  // closes and disposes of the file block
  ExpectEveryCallRefused(fb, ErrNoObject);
  EXPECT_EQ(fb.close().code(), ErrNoObject);
  EXPECT_EQ(fb.dispose(), Status());  // nothing left to give back
}

TEST_F(LifeCycle, AClosedFileBlockReportsNotOpenUntilReopened) {
  kestro::FileBlock fb = OpenBlock("SHUT", {{8, false}});
  ASSERT_EQ(fb.close(), Status());
  // The same calls as for an empty object, but the code differs: the file block still exists and
  // can be opened again.
  ExpectEveryCallRefused(fb, ErrNotOpen);
  ASSERT_EQ(fb.open(), Status());
  EXPECT_EQ(fb.index(1).size().value(), 0);
  EXPECT_EQ(fb.index(1).begin(), fb.index(1).end());
  EXPECT_EQ(fb.index(1).iteration_status(), Status()) << "begin() cleared the old failure";
}

TEST_F(LifeCycle, MoveAssignmentGivesBackWhatTheTargetHeld) {
  kestro::FileBlock first = OpenBlock("FIRST", {});
  kestro::FileBlock second = OpenBlock("SECOND", {});
  first = std::move(second);  // FIRST is closed and disposed of
  auto again = task_.file_block("FIRST", kRecordLength);
  ASSERT_TRUE(again);
  // The default open mode denies other opens: this succeeds only because FIRST was closed.
  EXPECT_EQ(again->open(), Status());
  // The target now holds the file block SECOND, which stayed open through the move.
  EXPECT_TRUE(first.is_open());
}

TEST_F(LifeCycle, ACloseThatFailsIsReported) {
  kestro::FileBlock fb = OpenBlock("FAIL", {{8, false}});
  // The added record gives the close something to write; the injected fault acts on writes.
  ASSERT_TRUE(fb.add(Record("x")));
  KestroFailDos(KestroDosWrite, 0, 5);
  EXPECT_EQ(fb.close().code(), ErrCloseFailed);
  EXPECT_TRUE(fb.is_open()) << "kept open with what it could not write";
  KestroResetFaults();
  // With the fault gone the same close succeeds, because the failed one kept the file block and
  // its unwritten data.
  EXPECT_EQ(fb.close(), Status());
  EXPECT_FALSE(fb.is_open());

  kestro::FileBlock other = OpenBlock("OTHER", {{8, false}});
  ASSERT_EQ(other.index(1).insert("k", 1), Status());
  KestroFailDos(KestroDosWrite, 0, 5);
  EXPECT_EQ(task_.dispose().code(), ErrCloseFailed) << "the task's dispose closes and reports";
  KestroResetFaults();
  // Unlike close(), the task's dispose does not keep the file block when the write fails: it
  // reports the failure and the object is gone all the same.
  EXPECT_EQ(other.index(1).size().error().code(), ErrNoObject);
}

TEST(Statuses, NameTextAndClassCoverLibraryAndLayerCodes) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.error_class(), ErrorClassNone);
  EXPECT_EQ(ok.name(), "");
  // This code comes from the library and kestro::ErrKeyTooLong from the layer above it. A Status
  // must know the name, text and class of both kinds.
  const Status notFound = Status::failure(ErrKeyNotFound);
  EXPECT_EQ(notFound.name(), "ErrKeyNotFound");
  EXPECT_TRUE(notFound.is_key_result());
  EXPECT_FALSE(notFound.text().empty());
  const Status tooLong = Status::failure(kestro::ErrKeyTooLong);
  EXPECT_EQ(tooLong.name(), "ErrKeyTooLong");
  EXPECT_EQ(tooLong.error_class(), ErrorClassFailure);
  EXPECT_FALSE(tooLong.text().empty());
}

TEST(Expected, CarriesAValueOrAStatus) {
  kestro::expected<std::string, Status> value = std::string("v");
  kestro::expected<std::string, Status> error = kestro::unexpected(Status::failure(ErrBadHandle));
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(*value, "v");
  EXPECT_EQ(value->size(), 1u);
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error().code(), ErrBadHandle);
  EXPECT_EQ(error.value_or("fallback"), "fallback");
  // value() throws when there is only an error, so callers test the object first or use
  // value_or(), which gives the fallback without throwing.
  EXPECT_THROW(error.value(), kestro::bad_expected_access<Status>);
}

// Each call reads its own outcome: another thread's calls never come between an operation and
// the reading of its status.
TEST_F(LifeCycle, EachThreadReadsItsOwnStatus) {
  kestro::FileBlock lookups = OpenBlock("LOOK", {{8, false}});
  kestro::FileBlock adds = OpenBlock("ADDS", {{8, false}});
  constexpr int kCalls = 3000;
  // Each counter is written by one thread and read only after both joins, so neither needs to be
  // atomic.
  int wrongMisses = 0, wrongAdds = 0;
  std::thread missing([&] {
    for (int i = 0; i < kCalls; ++i) {
      // This thread expects a miss every time while the other expects success every time. A status
      // shared between them would sooner or later show up as a wrong outcome in one of the
      // counters.
      auto n = lookups.index(1).find("absent");
      // The order matters: error() is read only when there is no value.
      if (n || n.error().code() != ErrKeyNotFound) ++wrongMisses;
    }
  });
  std::thread adding([&] {
    for (int i = 0; i < kCalls; ++i) {
      if (!adds.add(Record("r"))) ++wrongAdds;
    }
  });
  missing.join();
  adding.join();
  EXPECT_EQ(wrongMisses, 0);
  EXPECT_EQ(wrongAdds, 0);
  EXPECT_EQ(adds.used_records().value(), kCalls);
}

}  // namespace

namespace {

TEST_F(LifeCycle, AFlushPutsTheFileBlockOnDiskWhileItStaysOpen) {
  // Set before the file block is opened: the default mode denies other opens, and the second file
  // block below would be refused.
  ASSERT_EQ(task_.set_open_mode(0x42), Status());  // read and write, deny other opens nothing
  EXPECT_EQ(task_.open_mode().value(), 0x42);
  kestro::FileBlock fb = OpenBlock("FLUSH", {{8, false}});
  auto n = fb.add(Record("kept"));
  ASSERT_TRUE(n);
  ASSERT_EQ(fb.index(1).insert("kept", *n), Status());
  ASSERT_EQ(fb.flush(), Status());
  EXPECT_TRUE(fb.is_open());
  // A second file block opens the same files beside it and finds what the flush wrote.
  auto reader = task_.file_block("FLUSH", kRecordLength, {{8, false}});
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->open(), Status());
  EXPECT_EQ(reader->used_records().value(), 1);
  EXPECT_EQ(reader->index(1).find("kept").value(), *n);
  EXPECT_EQ(kestro::FileBlock().flush().code(), ErrNoObject);
}

TEST_F(LifeCycle, ThePagePoolSizeChangesOnlyWhileNoFileBlockIsOpen) {
  // 9 is refused here and 10 is accepted at the end of the test, so the lowest size allowed is 10.
  EXPECT_EQ(kestro::set_page_pool_size(9).code(), ErrPoolSizeRange);
  ASSERT_EQ(kestro::set_page_pool_size(64), Status());
  EXPECT_EQ(kestro::page_pool_size(), 64);
  EXPECT_GT(kestro::page_buffer_bytes(), 0);
  kestro::FileBlock fb = OpenBlock("POOL", {{8, false}});
  EXPECT_EQ(kestro::set_page_pool_size(32).code(), ErrPoolInUse);
  EXPECT_EQ(kestro::page_pool_size(), 64);
  // Cleared after the open, so that the hits counted below come from the insert and the lookup
  // alone.
  kestro::reset_pool_counters();
  ASSERT_EQ(fb.index(1).insert("k", 1), Status());
  ASSERT_TRUE(fb.index(1).find("k"));
  EXPECT_GT(kestro::pool_counters().hits, 0);
  // The file block must go first: while one is open, changing the size is refused with
  // ErrPoolInUse.
  fb.dispose();
  EXPECT_EQ(kestro::set_page_pool_size(10), Status()) << "the default again, for the next test";
}

}  // namespace

// Every file block of this layer has the journal: an overwrite after a commit is journaled while
// the file block is open, and a close that succeeds leaves no journal behind.
TEST_F(LifeCycle, FileBlocksKeepARollbackJournalThatACloseRemoves) {
  kestro::FileBlock fb = OpenBlock("JRNL", {{8, false}});
  EXPECT_TRUE(fb.journal());
  ASSERT_TRUE(fb.add(Record("first")));
  // This flush is the commit. The put that follows then overwrites a committed record, which is
  // the change the journal is for.
  ASSERT_EQ(fb.flush(), Status());
  // With a limit of 0 the journal file is present right after the overwrite, where the next check
  // looks for it.
  KestroSetJournalHoldLimit(0);
  ASSERT_EQ(fb.put(1, Record("second")), Status());
  const std::string journal = dir_ + "/JRNL.MJL";
  EXPECT_EQ(access(journal.c_str(), F_OK), 0);
  ASSERT_EQ(fb.close(), Status());
  EXPECT_NE(access(journal.c_str(), F_OK), 0);
  // The limit is not tied to this file block, so it is set back for the tests that follow.
  KestroSetJournalHoldLimit(16 << 20);
  // The journal is switched off while the file block is closed.
  ASSERT_EQ(fb.set_journal(false), Status());
  EXPECT_FALSE(fb.journal());
}

// With write-behind the records wait in the record cache until a flush.
TEST_F(LifeCycle, WriteBehindHoldsRecordsUntilAFlush) {
  ASSERT_EQ(kestro::set_record_cache_size(1 << 20), Status());
  EXPECT_EQ(kestro::record_cache_size(), 1 << 20);
  kestro::FileBlock fb = OpenBlock("WBH", {});
  ASSERT_EQ(fb.set_write_behind(true), Status());
  EXPECT_TRUE(fb.write_behind());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fb.add(Record("held")));
  const std::string data = dir_ + "/WBH.MDA";
  // 256 bytes is the length of the file before any record is in it. The ten records added are
  // still in the cache, so it has not grown.
  EXPECT_EQ(std::filesystem::file_size(data), 256u);
  ASSERT_EQ(fb.flush(), Status());
  // The flush wrote all ten: the file grows by exactly ten record lengths.
  EXPECT_EQ(std::filesystem::file_size(data), 256u + 10 * kRecordLength);
  // The file block is disposed of before the cache it used is set back to 0.
  fb.dispose();
  EXPECT_EQ(kestro::set_record_cache_size(0), Status()) << "the default again, for the next test";
}

// A commit's tag comes back from files a kill left (copied while the file block is open, after
// a later change), is refused when too long, and a clean close leaves none.
TEST_F(LifeCycle, AFlushCarriesATagThatAReopenAfterAKillTells) {
  kestro::FileBlock fb = OpenBlock("TAGS", {{8, false}});
  ASSERT_TRUE(fb.add(Record("first")));
  const std::string tag = "input line 50000";
  ASSERT_EQ(fb.flush(tag), Status());
  // The tag comes back as bytes, so the expected value is built from the characters of the string
  // without a closing NUL.
  EXPECT_EQ(fb.last_commit_tag(),
            std::vector<std::byte>(reinterpret_cast<const std::byte*>(tag.data()),
                                   reinterpret_cast<const std::byte*>(tag.data() + tag.size())));
  // As in the journal test above, the limit of 0 puts the journal on disk at once. Held back, it
  // would be missing from the copy made below.
  KestroSetJournalHoldLimit(0);
  // A change after the tagged commit, so the copied files hold something the reopen has to undo.
  ASSERT_EQ(fb.put(1, Record("second")), Status());
  const std::string killed = dir_ + "/killed";
  std::filesystem::create_directory(killed);
  // All three files are copied while the file block is open. Data, index and journal together are
  // what a kill would have left, and without the journal there would be nothing to roll back from.
  for (const char* name : {"TAGS.MDA", "TAGS.MIN", "TAGS.MJL"})
    std::filesystem::copy_file(dir_ + "/" + name, killed + "/" + name);
  KestroSetJournalHoldLimit(16 << 20);
  // One byte more than the longest tag allowed; the refusal does not keep the close below from
  // succeeding.
  EXPECT_EQ(fb.flush(std::string(KestroCommitTagMax + 1, 't')).code(), ErrCommitTagLength);
  ASSERT_EQ(fb.close(), Status());
  EXPECT_TRUE(fb.last_commit_tag().empty());
  {
    // The copy gets a task of its own, so the reopen sees only the files in that directory and
    // nothing of the object that wrote them.
    auto task = kestro::Task::make(killed);
    ASSERT_TRUE(task);
    auto reopened = task->file_block("TAGS", kRecordLength, {{8, false}});
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->open(), Status());
    const std::vector<std::byte> told = reopened->last_commit_tag();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(told.data()), told.size()), tag);
    // The record starts with f for first; an s would mean that the overwrite after the commit had
    // survived.
    EXPECT_EQ(reopened->get(1).value()[0], std::byte{'f'}) << "rolled back to the commit";
  }
  EXPECT_TRUE(kestro::FileBlock().last_commit_tag().empty());
  EXPECT_EQ(kestro::FileBlock().flush("t").code(), ErrNoObject);
}
