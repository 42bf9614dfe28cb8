// An address book on KESTRO's C++ interface: contacts are fixed-length records, found by name
// (duplicates allowed) and by id (unique), listed in name order, ranked, and deleted.
//
//   address_book [DIRECTORY]    keeps ADDRBOOK.MDA and ADDRBOOK.MIN in DIRECTORY (default: .)
//
// Exits 0 when every step gave what it should, 1 with a message otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kestro.hpp"

namespace {

struct Contact {  // one record: the layout is this program's own, KESTRO stores the bytes
  uint32_t id;
  char name[30];
  char phone[20];
};

constexpr int kByName = 1;
constexpr int kById = 2;

Contact MakeContact(uint32_t id, std::string_view name, std::string_view phone) {
  Contact c{};
  c.id = id;
  name.copy(c.name, sizeof c.name);
  phone.copy(c.phone, sizeof c.phone);
  return c;
}

std::string_view NameOf(const Contact& c) { return {c.name, strnlen(c.name, sizeof c.name)}; }
std::string_view PhoneOf(const Contact& c) { return {c.phone, strnlen(c.phone, sizeof c.phone)}; }

// Ids as ten decimal digits, so that the index's byte order is their numeric order.
std::string IdKey(uint32_t id) {
  char key[11];
  std::snprintf(key, sizeof key, "%010u", id);
  return key;
}

int Fail(const char* step, const kestro::Status& s) {
  std::fprintf(stderr, "address_book: %s: %.*s (%d, %.*s)\n", step, int(s.name().size()),
               s.name().data(), s.code(), int(s.text().size()), s.text().data());
  return 1;
}

int Wrong(const char* what) {
  std::fprintf(stderr, "address_book: %s\n", what);
  return 1;
}

void Print(const char* label, const Contact& c) {
  std::printf("%-10s #%u %.*s, %.*s\n", label, c.id, int(NameOf(c).size()), NameOf(c).data(),
              int(PhoneOf(c).size()), PhoneOf(c).data());
}

}  // namespace

int main(int argc, char** argv) {
  auto task = kestro::Task::make(argc > 1 ? argv[1] : ".");
  if (!task) return Fail("register", task.error());
  auto book = task->file_block("ADDRBOOK", sizeof(Contact), {{30, true}, {10, false}});
  if (!book) return Fail("declare", book.error());
  // A fresh book on every run: the files of the last one are replaced.
  if (auto s = book->create(kestro::IfExists::Replace); !s) return Fail("create", s);
  if (auto s = book->open(); !s) return Fail("open", s);
  kestro::Index byName = book->index(kByName);
  kestro::Index byId = book->index(kById);

  const Contact contacts[] = {
      MakeContact(1004, "Okafor, Ada", "+44 20 7946 0018"),
      MakeContact(1001, "Becker, Chloe", "+49 30 901820"),
      MakeContact(1006, "Chen, Wei", "+86 10 6552 9988"),
      MakeContact(1002, "Diaz, Mateo", "+34 91 123 4567"),
      MakeContact(1005, "Chen, Wei", "+1 415 555 0100"),
      MakeContact(1003, "Andersen, Lars", "+45 33 12 34 56"),
  };
  for (const Contact& c : contacts) {
    auto n = book->add(kestro::bytes_of(c));
    if (!n) return Fail("add", n.error());
    if (auto s = byName.insert(NameOf(c), *n); !s) return Fail("index the name", s);
    if (auto s = byId.insert(IdKey(c.id), *n); !s) return Fail("index the id", s);
  }

  // By name: the first of the two "Chen, Wei" is the one added first (the lower record number).
  auto chen = byName.find("Chen, Wei");
  if (!chen) return Fail("find by name", chen.error());
  Contact found{};
  if (auto s = book->get(*chen, kestro::writable_bytes_of(found)); !s) return Fail("read", s);
  Print("by name", found);
  if (found.id != 1006) return Wrong("find by name gave another contact");

  auto byNumber = byId.find(IdKey(1002));
  if (!byNumber) return Fail("find by id", byNumber.error());
  if (auto s = book->get(*byNumber, kestro::writable_bytes_of(found)); !s) return Fail("read", s);
  Print("by id", found);
  if (NameOf(found) != "Diaz, Mateo") return Wrong("find by id gave another contact");

  if (auto missing = byId.find(IdKey(4711)); missing || !missing.error().is_key_result()) {
    return Fail("an absent id must be a key result", missing ? kestro::Status() : missing.error());
  }

  std::printf("-- in name order\n");
  int listed = 0;
  for (kestro::Entry e : byName) {
    if (auto s = book->get(e.record(), kestro::writable_bytes_of(found)); !s)
      return Fail("list", s);
    Print("", found);
    ++listed;
  }
  if (auto s = byName.iteration_status(); !s) return Fail("list", s);
  if (listed != 6) return Wrong("the list is incomplete");

  auto rank = byName.rank_of("Diaz, Mateo");
  if (!rank) return Fail("rank", rank.error());
  auto total = byName.size();
  if (!total) return Fail("count", total.error());
  std::printf("-- Diaz, Mateo is %d of %d by name\n", *rank, *total);
  if (*rank != 5 || *total != 6) return Wrong("wrong rank");

  // Delete Becker, Chloe: the record and both of its keys.
  auto becker = byId.find(IdKey(1001));
  if (!becker) return Fail("find for delete", becker.error());
  if (auto s = byName.erase("Becker, Chloe", *becker); !s) return Fail("unindex the name", s);
  if (auto s = byId.erase(IdKey(1001), *becker); !s) return Fail("unindex the id", s);
  if (auto s = book->erase(*becker); !s) return Fail("delete", s);

  std::printf("-- in reverse name order, after the delete\n");
  listed = 0;
  for (auto it = byName.rbegin(), end = byName.rend(); it != end; ++it) {
    const kestro::Entry e = *it;
    if (auto s = book->get(e.record(), kestro::writable_bytes_of(found)); !s)
      return Fail("list", s);
    Print("", found);
    ++listed;
  }
  if (listed != 5 || byName.contains("Becker, Chloe").value_or(true)) {
    return Wrong("the deleted contact is still listed");
  }
  if (auto s = book->close(); !s) return Fail("close", s);
  return 0;
}
