#pragma once
// One server per configuration folder and one per data folder: an open-file-description lock on
// the file "kelvane-server.lock" in each. The holder writes its process id and ports into the
// file so that a second start can say where the running server is. The data folder's lock is
// taken before anything in that folder is touched, so a second server started with another
// configuration folder never runs its start-up housekeeping on a live folder.

#include <string>

namespace kelvane {

class SingleInstance {
 public:
  // Tries to become the single instance. On failure, `Holder()` tells what the file says.
  // `folder` is made when missing. The lock file is opened without following a symbolic link:
  // in the shared data folder anyone on the network could plant one.
  explicit SingleInstance(const std::string& folder);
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
