#pragma once
// The transaction summary of a store (Trsum<n>.dbf, ordered by TRNUM<n>.NTX on CATEG + NUMBR):
// one record per section with running counters that every finished sale of every terminal adds
// to. The TRSUM service (TAStore::Net_Trsum) reads the sections and clerks and adds figures; the
// CLERK service uses ClerkList and SetClerkGroup.
//
// Locks. All work on the TRSUM dataset holds the store lock. A section is changed only under its
// record lock (ServerLock: terminals and other programs write the same records), and its
// counters are read after that lock is taken: a copy read before it could miss another writer's
// addition, which the rewrite would then undo. Counters are added as exact decimal texts (four
// decimals), never through binary floating point.

#include <string>
#include <string_view>
#include <vector>

#include "platform/currency.h"

namespace kelvane {

class TAStore;
class TableDataSet;

namespace trsum {
// The category of clerk sections.
inline constexpr std::string_view kClerkCategory = "5";
inline constexpr size_t kNumbrWidth = 5;
}  // namespace trsum

// The figures of one section update, as a request line gives them.
struct SectionUpdate {
  std::string categ;  // one character
  std::string numbr;  // one to five characters, not yet padded
  std::string name;   // empty: the name stays as it is
  Currency quantity, dollars, gst, discount, gross;
};

// Adds `update` to its section on the open TRSUM dataset (with its TRNUM index selected): the
// section is found by its key and changed under its record lock, or appended when missing.
// Raises EKVSServer "Server Lock Failed in <table>" when the record stays locked, and the
// table's errors.
void UpdateSection(TableDataSet& trsum, const SectionUpdate& update);

// Adds `amount` exactly to the numeric field `field` of the record being edited. Raises when the
// stored text is not a number or the sum does not fit the field.
void AddToCounter(TableDataSet& dataset, std::string_view field, Currency amount);

// The clerk sections as "<number>¦<name>" lines, in key order: category 5, a non-blank number
// and, unless `all`, ACTIVE true. Takes the store lock.
void ClerkList(TAStore& store, bool all, std::vector<std::string>& lines);

// Writes `group` into P10 of the clerk's section; nothing when the clerk has no section. Takes
// the store lock.
void SetClerkGroup(TAStore& store, std::string_view clerk, std::string_view group);

}  // namespace kelvane
