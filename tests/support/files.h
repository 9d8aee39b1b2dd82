#pragma once
// The whole content of a file as bytes ("" when it cannot be read).

#include <fstream>
#include <sstream>
#include <string>

namespace kelvane {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelvane
