/*
 * Gathers index file names for a table from the fixed general table and from callbacks that other
 * code registers by name, kept in one mutex-guarded list for the whole process.
 */
#include "data/known_indexes.h"

#include <mutex>
#include <utility>

#include "data/srvdm.h"
#include "platform/filenames.h"
#include "platform/strutil.h"

namespace kelvane {
namespace {

struct Sources {
  std::mutex mutex;
  std::vector<std::pair<std::string, IndexListSource>> list;
};

Sources& TheSources() {
  static Sources sources;
  return sources;
}

}  // namespace

void AddIndexSource(const std::string& name, IndexListSource source) {
  Sources& s = TheSources();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& entry : s.list) {
    if (entry.first == name) {
      // Replaced in place, so the source keeps its position and the order of the results does not
      // change.
      entry.second = std::move(source);
      return;
    }
  }
  s.list.emplace_back(name, std::move(source));
}

void RemoveIndexSource(const std::string& name) {
  Sources& s = TheSources();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.list, [&](const auto& entry) { return entry.first == name; });
}

std::vector<std::string> KnownIndexFiles(std::string_view table_file) {
  std::string table(table_file);
  if (BaseName(table).find('.') == std::string::npos) table += ".DBF";
  std::vector<std::string> out;
  auto add = [&](std::string_view file) {
    for (const std::string& known : out) {
      if (SameText(known, file)) return;
    }
    out.emplace_back(file);
  };
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    if (!SameText(t.table, table)) continue;
    for (const GeneralIndex& index : t.indexes) add(index.file);
  }
  // Copied under the lock and called after it is released, so a source may itself add or remove
  // sources without deadlock. A source removed meanwhile can still be called from this copy, so
  // what it captures must outlive that call.
  std::vector<IndexListSource> sources;
  {
    Sources& s = TheSources();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& entry : s.list) sources.push_back(entry.second);
  }
  for (const IndexListSource& source : sources) {
    for (const std::string& file : source(table)) add(file);
  }
  return out;
}

}  // namespace kelvane
