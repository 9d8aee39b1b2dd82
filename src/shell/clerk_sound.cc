/*
 * Turns the sound setting into a file in the sounds folder and loads it, returning an empty result
 * at the first check that fails.
 */
#include "shell/clerk_sound.h"

#include "platform/filenames.h"
#include "platform/guarded_open.h"
#include "platform/strutil.h"

namespace kelvane {

bool IsClerkSoundName(std::string_view name) {
  if (name.empty()) return true;
  // Five characters is the shortest name with something before ".wav"; the check also keeps the
  // suffix subtraction below from wrapping around.
  if (!IsPlainName(name) || HasControlBytes(name) || name.size() > 255 || name.size() < 5) {
    return false;
  }
  return SameText(name.substr(name.size() - 4), ".wav");
}

std::string ClerkSoundFile(const std::string& data_path, std::string_view setting) {
  std::string_view name = Trim(setting);
  const size_t last = name.find_last_of("/\\");
  if (last != std::string_view::npos) name.remove_prefix(last + 1);
  // IsClerkSoundName accepts an empty name, so a blank setting or one ending in a slash has to be
  // stopped here.
  if (name.empty() || !IsClerkSoundName(name)) return {};
  const std::string folder = ResolveName(data_path, kSoundsFolder);
  return ExistingFileCi(JoinPath(folder, name));
}

std::optional<std::string> ReadClerkSound(const std::string& data_path,
                                          std::string_view setting) {
  const std::string file = ClerkSoundFile(data_path, setting);
  if (file.empty()) return std::nullopt;
  // Asking for one byte over the limit makes a too large file detectable by its size.
  std::optional<std::string> bytes = ReadGuardedTail(file, kMaxClerkSoundBytes + 1);
  // "RIFF", the size, "WAVE": a sound, not some other file given a sound's name.
  if (!bytes || bytes->size() > kMaxClerkSoundBytes || bytes->size() < 12 ||
      bytes->compare(0, 4, "RIFF") != 0 || bytes->compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kelvane
