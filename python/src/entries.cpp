// Walking an index between bounds, in batches.
#include "entries.h"

#include "errors.h"

namespace kestro_py {

namespace {

// Steps through an index in batches that double from 1 to this limit. Next runs under the library
// lock and calls Fill when nothing is ready; NextReady hands out what Fill left without calling
// the library. Both compare the owner's change count with the one last seen, and after a change
// Next goes back to the entry given last.
constexpr size_t kLargestBatch = 64;

}  // namespace

// Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them goes up by
// one: "ab" followed by 0xff gives "ac".
std::optional<std::string> PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

EntryWalk::EntryWalk(std::shared_ptr<FileBlockBox> owner, int key, KeyBounds bounds, bool reverse)
    : owner_(std::move(owner)),
      index_(owner_->block().index(key)),
      bounds_(std::move(bounds)),
      reverse_(reverse) {}

bool EntryWalk::Inside(const kestro::Entry& e) const {
  // Keys order as unsigned bytes, then by length: std::string_view's order.
  if (reverse_) return !bounds_.lo || e.key() >= std::string_view(*bounds_.lo);
  return !bounds_.beyond || e.key() < std::string_view(*bounds_.beyond);
}

void EntryWalk::Fill() {
  ready_.clear();
  next_ = 0;
  const kestro::Index::iterator end = index_.end();
  for (size_t i = 0; i < batch_ && !done_; ++i) {
    if (!started_) {
      started_ = true;
      if (!reverse_) {
        at_ = bounds_.lo ? index_.lower_bound(*bounds_.lo) : index_.begin();
      } else {
        // lower_bound lands on the first key outside the range, or at the end, so one step back
        // reaches the last key inside.
        at_ = bounds_.beyond ? index_.lower_bound(*bounds_.beyond) : end;
        if (at_.status()) --at_;
      }
    } else if (reverse_) {
      --at_;
    } else {
      ++at_;
    }
    if (!at_.status()) {
      done_ = true;
      ThrowStatusAt(at_.status(),
                    Where{*owner_, "cannot step through the index", index_.key_number()});
    }
    if (at_ == end || !Inside(*at_)) {
      done_ = true;
      break;
    }
    ready_.push_back(at_);
  }
  batch_ = std::min(batch_ * 2, kLargestBatch);
}

bool EntryWalk::NextReady(kestro::Entry& out) {
  // A busy walk gives false instead of waiting here.
  std::unique_lock<std::mutex> alone(busy_, std::try_to_lock);
  if (!alone.owns_lock() || next_ >= ready_.size() || owner_->changes() != changes_) return false;
  // Next resumes from given_ after a change, so it must be kept up to date on this path too.
  given_ = ready_[next_++];
  out = **given_;
  return true;
}

std::optional<kestro::Entry> EntryWalk::Next() {
  std::lock_guard<std::mutex> alone(busy_);
  if (owner_->changes() != changes_) {
    changes_ = owner_->changes();
    // What was fetched may be gone: step on from the entry given last.
    if (next_ < ready_.size()) {
      ready_.clear();
      next_ = 0;
      if (given_) {
        at_ = *given_;
        done_ = false;
      } else {
        // Nothing has been given yet, so the walk starts again from its bound.
        started_ = false;
        done_ = false;
      }
    }
    batch_ = 1;
  }
  if (next_ >= ready_.size()) {
    if (done_) return std::nullopt;
    Fill();
    if (ready_.empty()) return std::nullopt;
  }
  given_ = ready_[next_++];
  return **given_;
}

}  // namespace kestro_py
