#pragma once
// The clerk-message sound (setting UI/ClerkWav). Server.Ini lies in the shared data folder, so
// the setting names a sound, never a path: the plain name of a ".wav" file in the data folder's
// "Sounds" folder. A setting that still holds a path (as older setups wrote it) is taken by its
// last part, looked up in that folder just the same. The console plays the file to the operator,
// so nothing else on the machine can be sent out under that name.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::string_view kSoundsFolder = "Sounds";
// The largest sound file served.
inline constexpr size_t kMaxClerkSoundBytes = 16u << 20;

// True for a name the setting may hold: "" (no sound) or a plain "<name>.wav".
bool IsClerkSoundName(std::string_view name);

// The path of the sound file the setting names, or "" when there is none (no setting, not a
// ".wav" name, no such regular file).
std::string ClerkSoundFile(const std::string& data_path, std::string_view setting);

// The bytes of that sound file, read without following links: nullopt when there is none, or
// it is not a RIFF/WAVE file, or larger than kMaxClerkSoundBytes.
std::optional<std::string> ReadClerkSound(const std::string& data_path, std::string_view setting);

}  // namespace kelvane
