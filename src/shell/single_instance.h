#pragma once
// One server per configuration folder: an open-file-description lock on the file
// "kelvane-server.lock" there. The holder writes its process id and ports into the file so that
// a second start can say where the running server is.

#include <string>

namespace kelvane {

class SingleInstance {
 public:
  // Tries to become the single instance. On failure, `Holder()` tells what the file says.
  explicit SingleInstance(const std::string& config_dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool Acquired() const { return fd_ >= 0 && acquired_; }
  // The running instance's description ("pid 123, request port 7525, broadcast port 7524").
  std::string Holder() const { return holder_; }
  // Records what this instance serves, for a second start to report.
  void Describe(const std::string& text);

 private:
  int fd_ = -1;
  bool acquired_ = false;
  std::string holder_;
};

}  // namespace kelvane
