#pragma once
// Secrets kept at rest in Server.Ini (the Orvex BI FTP password): sealed with libsodium's
// secretbox under a key of the configuration folder's file "console-secret.key" (32 random
// bytes, mode 0600, made on first use). The stored text is "sb1:" + base64(nonce + sealed
// bytes); a text without that prefix is not a sealed secret.
//
// Threads: any.

#include <optional>
#include <string>

namespace kelvane {

inline constexpr const char* kSecretKeyFile = "console-secret.key";
inline constexpr const char* kSealedPrefix = "sb1:";

class TSecretBox {
 public:
  // Reads the key from `config_dir`, making it when missing. Raises when it cannot.
  explicit TSecretBox(const std::string& config_dir);
  ~TSecretBox();
  TSecretBox(const TSecretBox&) = delete;
  TSecretBox& operator=(const TSecretBox&) = delete;

  std::string Seal(const std::string& plain) const;
  // nullopt when the text is not sealed with this key.
  std::optional<std::string> Open(const std::string& sealed) const;

 private:
  unsigned char key_[32];
};

}  // namespace kelvane
