// Salvage.
#include "salvage.h"

#include <stdlib.h>

#include <filesystem>

#include "clean_close.h"
#include "errors.h"
#include "files.h"
#include "progress.h"
#include "walk.h"

namespace kestro_cli {

// Opens a file block for reading even when the library refuses it, by falling back to a rebuilt
// scratch copy of the data file. The constructor settles the record length, the keys, the number
// of records and which of them are free, and gathers in notes_ what the user should know. The
// destructor closes the store and removes the scratch directory.
Salvage::Salvage(const FilePath& path, const std::optional<Schema>& schema) {
  store_ = std::make_unique<Store>(path);
  const int16_t code = store_->TryOpen(Access::ReadOnly);
  // Read before OpenCopy can replace store_, so the comparisons below use the original file's
  // header and not the rebuilt one.
  const KestroSectionInfo header = store_->Section(0);
  recordLength_ = header.slotSize > 0 ? header.slotSize : schema ? schema->recordLength : 0;
  if (recordLength_ < 1) {
    store_->FailWith("cannot read the record length from the data file; give --schema",
                     code != 0 ? code : int16_t{ErrRecordLengthRange});
  }
  bool leftOpen = false;
  if (code == 0) {
    leftOpen = LeftOpen(*store_);
    keys_ = store_->keyDeclarations();
  } else {
    notes_.push_back("the files do not open (" + DescribeCode(code) +
                     "); the records are read from a copy of the data file");
    if (schema) keys_ = schema->Declarations();
    OpenCopy(path);
  }
  KestroFileBlockInfo geometry{};
  KestroGetFileBlockInfo(store_->fb(), &geometry);
  records_ = RecordsInFile(geometry, recordLength_);
  // With a header count of 100 and 130 records in the file, the note speaks of 30. A negative
  // header count is taken as 0.
  if (records_ > header.slotCount) {
    notes_.push_back(Grouped(records_ - std::max(header.slotCount, 0)) +
                     " records lie beyond the header's count (the files were not closed)");
  }
  FreeChain chain = WalkFreeChain(store_->fb(), 0, CappedSection(header, records_), "free chain");
  // Of files that were not closed the header is older than the records: its chain is taken only
  // when it is exactly as long as that header says.
  if (leftOpen ? chain.sound : chain.wellFormed) {
    free_ = std::move(chain.isFree);
    chain_ = std::move(chain.order);
  } else {
    for (const std::string& p : chain.problems) notes_.push_back(p);
    notes_.push_back("the free chain is not trusted: every record is shown as live");
  }
}

Salvage::~Salvage() {
  // The store goes first so that its files are closed before their directory is removed.
  store_.reset();
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

// Needs recordLength_ to be set already, as the copy is declared with it.
void Salvage::OpenCopy(const FilePath& path) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestro-salvage-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail(kExitUsage, "cannot make a scratch directory");
  // mkdtemp has replaced the XXXXXX in pattern with the name it made.
  scratch_ = pattern;
  FilePath copy = path;
  // Only the directory changes; the block's name must stay the same for the copy to be found.
  copy.directory = scratch_;
  std::error_code error;
  std::filesystem::copy_file(path.dataFile(), copy.dataFile(), error);
  if (error) Fail(kExitUsage, path.dataFile() + ": cannot be copied: " + error.message());
  store_ = std::make_unique<Store>(copy);
  store_->Declare(recordLength_, {});
  store_->Rebuild();  // the copy's header anew, without keys; its records as they were
}

}  // namespace kestro_cli
