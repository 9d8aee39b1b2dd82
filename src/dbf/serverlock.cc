/*
 * Lock and pack helpers built on the dataset's own calls. ServerLock repeats a single lock attempt
 * with a pause until it succeeds or throws, while AppendHold searches once without locks and, if
 * needed, again under them. The pack functions turn a refused or failed pack into a false result
 * and a reported text, and the index variant sets and clears the dataset's index list around the
 * plain one.
 */
#include "dbf/serverlock.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/filenames.h"

namespace kelvane {
namespace {

class StderrReporter : public SafePackReporter {
 public:
  void SafePackFailed(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  }
};

}  // namespace

void ServerLock(TableDataSet& dataset) {
  for (int attempt = 0; attempt < kServerLockAttempts; ++attempt) {
    if (dataset.LockRecord()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServerLockPauseMs));
  }
  throw EKVSServer("Server Lock Failed in " + dataset.TableName());
}

AppendHold::AppendHold(TableDataSet& dataset, const std::function<bool()>& find)
    : dataset_(dataset) {
  found_ = find();
  if (found_) return;
  DbfTable& table = dataset_.Table();
  try {
    // The order of an append's own locks, so two appenders never hold one each.
    table.LockIndexFiles();
    indexes_ = true;
    header_ = table.LockHeaderWithRetries();
    if (!header_) throw EKVSServer("Server Lock Failed in " + dataset_.TableName());
    found_ = find();
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the locks taken so far must be
    // given back here.
    Release();
    throw;
  }
  if (found_) Release();
}

AppendHold::~AppendHold() {
  try {
    Release();
  } catch (...) {
  }
}

void AppendHold::Release() {
  DbfTable& table = dataset_.Table();
  // The flags make a second call do nothing, so the destructor has nothing left to undo after a
  // record was found.
  if (header_) {
    header_ = false;
    table.Unlock();
  }
  if (indexes_) {
    indexes_ = false;
    table.UnlockIndexFiles();
  }
}

bool SafePackWithIndexes(TableDataSet& dataset, const std::vector<std::string>& index_files,
                         SafePackReporter* reporter) {
  std::vector<std::string> present;
  for (const std::string& file : index_files) {
    // Absent files are left out because opening the dataset fails on a listed index file it cannot
    // find.
    if (FileExistsCi(JoinPath(dataset.Folder(), file))) present.push_back(file);
  }
  dataset.SetIndexFiles(present);
  const bool packed = SafePack(dataset, reporter);
  dataset.SetIndexFiles({});
  return packed;
}

bool SafePack(TableDataSet& dataset, SafePackReporter* reporter) {
  StderrReporter fallback;
  SafePackReporter& report = reporter != nullptr ? *reporter : fallback;
  if (dataset.Active()) {
    report.SafePackFailed(kSafePackTitle,
                          "Open table can not be packed - Table " + dataset.TableName());
    return false;
  }
  try {
    dataset.SetExclusive(true);
    dataset.Open();
    dataset.PackTable();
    if (dataset.RecordCount() == 0) {
      dataset.Append();
      dataset.Post();
    }
    dataset.Close();
    dataset.SetExclusive(false);
    return true;
  } catch (const std::exception&) {
    // Close comes first because SetExclusive throws on an open dataset.
    try {
      dataset.Close();
    } catch (...) {
    }
    dataset.SetExclusive(false);
    report.SafePackFailed(kSafePackTitle,
                          "Could not get exclusive access to " + dataset.TableName());
    return false;
  }
}

}  // namespace kelvane
