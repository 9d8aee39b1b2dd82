/*
 * Keeps one observer pointer per thread; each scope saves the pointer it replaces and restores it
 * on destruction, so nested scopes on a thread must end innermost first.
 */
#include "dbf/write_observer.h"

namespace kelvane {

namespace {
thread_local RecordWriteObserver* current_observer = nullptr;
}  // namespace

RecordWriteObserver* CurrentWriteObserver() { return current_observer; }

WriteObserverScope::WriteObserverScope(RecordWriteObserver* observer)
    : previous_(current_observer) {
  // A null observer is stored like any other, so an inner scope can switch observation off for its
  // duration.
  current_observer = observer;
}

WriteObserverScope::~WriteObserverScope() { current_observer = previous_; }

}  // namespace kelvane
