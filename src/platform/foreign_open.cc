#include "platform/foreign_open.h"

#include <memory>
#include <mutex>

namespace kelvane {

namespace {

std::mutex check_mu;
std::shared_ptr<const ForeignOpenCheck> installed;  // guarded by check_mu

}  // namespace

void SetForeignOpenCheck(ForeignOpenCheck check) {
  auto next = check ? std::make_shared<const ForeignOpenCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(check_mu);
  installed = std::move(next);
}

ForeignOpen OpenElsewhere(const std::string& path) {
  std::shared_ptr<const ForeignOpenCheck> check;
  {
    std::lock_guard lock(check_mu);
    check = installed;
  }
  // Asked outside the lock: the check may run another program.
  return check != nullptr ? (*check)(path) : ForeignOpen::kNotOpen;
}

}  // namespace kelvane
