/*
 * Loads or creates one symmetric key at construction and uses it to turn short texts into
 * printable sealed ones and back. Seal and Open share the layout nonce, authentication code,
 * ciphertext, so a change to one needs the same change in the other. Losing or replacing the key
 * file makes the texts sealed before unreadable.
 */
#include "shell/console/console_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/filenames.h"

namespace kelvane {

TSecretBox::TSecretBox(const std::string& config_dir) {
  static_assert(sizeof key_ == crypto_secretbox_KEYBYTES);
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  const std::string path = JoinPath(config_dir, kSecretKeyFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = ::read(fd, key_, sizeof key_);
    ::close(fd);
    // A key of the wrong length raises instead of being replaced, since a new key could not open
    // what the old one sealed.
    if (got != static_cast<ssize_t>(sizeof key_)) throw std::runtime_error("Bad key file " + path);
    return;
  }
  crypto_secretbox_keygen(key_);
  // O_EXCL: two starts never make two keys; the loser reads the winner's.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot make the key file " + path);
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key_, sizeof key_) == static_cast<ssize_t>(sizeof key_);
  // The sync comes first in the condition so that it runs even after a failed write; its own
  // failure also counts.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) throw std::runtime_error("Cannot write the key file " + path);
}

// Unlike a plain memset before destruction, this wipe is not optimised away.
TSecretBox::~TSecretBox() { sodium_memzero(key_, sizeof key_); }

std::string TSecretBox::Seal(const std::string& plain) const {
  // For a 5-byte text this is 24 + 16 + 5 = 45 bytes, which become 60 base64 characters.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  unsigned char* nonce = box.data();
  // A fresh random nonce for each call: the same text sealed twice gives different results, and a
  // nonce must not repeat under one key.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key_);
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating zero, which is cut off here.
  text.resize(text.find('\0'));
  return kSealedPrefix + text;
}

std::optional<std::string> TSecretBox::Open(const std::string& sealed) const {
  const std::string prefix = kSealedPrefix;
  if (sealed.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string b64 = sealed.substr(prefix.size());
  // Base64 decodes to fewer bytes than it has characters, so its length is room enough.
  std::vector<unsigned char> box(b64.size());
  size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // Fails when the key differs or a byte was changed.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 box.data() + crypto_secretbox_NONCEBYTES,
                                 len - crypto_secretbox_NONCEBYTES, box.data(), key_) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace kelvane
