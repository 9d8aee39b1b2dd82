/*
 * Finds the printer a spool file belongs to: SpoolPrefix cuts the prefix from the name, and Find
 * compares it exactly, returning the first match in table order.
 */
#include "print/printer_list.h"

namespace kelvane {

std::string_view StateWord(TPrinterState state) {
  switch (state) {
    case TPrinterState::INIT:
      return "INIT";
    case TPrinterState::IDLE:
      return "IDLE";
    case TPrinterState::PRINT:
      return "PRINT";
    case TPrinterState::ERROR:
      return "ERROR";
    case TPrinterState::OFF:
      return "OFF";
  }
  return "INIT";
}

std::string TPrinterInfo::FileName() const {
  std::string_view name = file_prefix;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string SpoolPrefix(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return ".";
  return std::string(name.substr(0, dot + 1));
}

TPrinterInfo* TPrinterList::Find(std::string_view prefix) {
  for (TPrinterInfo& p : printers_) {
    if (p.file_prefix == prefix) return &p;
  }
  return nullptr;
}

const TPrinterInfo* TPrinterList::Find(std::string_view prefix) const {
  // The cast is sound because the other Find modifies nothing.
  return const_cast<TPrinterList*>(this)->Find(prefix);
}

void TPrinterList::Resize(int n) {
  // A negative size counts as zero.
  const size_t want = n < 0 ? 0 : static_cast<size_t>(n);
  if (printers_.size() > want) {
    // Going from three entries to two drops entry 0 and moves the others down, so the caller must
    // refill entries by position, as LoadPrinters does.
    printers_.erase(printers_.begin(), printers_.begin() + (printers_.size() - want));
  }
  while (printers_.size() < want) printers_.emplace_back();
}

}  // namespace kelvane
