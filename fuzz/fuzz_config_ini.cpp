// Feeds arbitrary bytes to the config.ini editor. The file is bytes the player may have
// written by hand: splitting and joining must give back every byte, setting the value a key
// already has must change nothing, and a value that was set must read back, whatever the
// rest of the file holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gameconfig/ini.h"

using namespace talmora::gameconfig;

namespace {

// Names and values as the settings write them: letters, digits and a few marks, never a
// line break, "=", "[" or "]".
std::string settingText(FuzzedDataProvider& in, size_t maxLength, bool allowEmpty) {
  static constexpr std::string_view alphabet = "abcXYZ019_.-";
  std::string out;
  const size_t length = in.ConsumeIntegralInRange<size_t>(allowEmpty ? 0 : 1, maxLength);
  for (size_t i = 0; i < length; ++i) {
    out += alphabet[in.ConsumeIntegralInRange<size_t>(0, alphabet.size() - 1)];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = settingText(in, 8, false);
  const std::string key = settingText(in, 8, false);
  const std::string value = settingText(in, 12, true);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  const std::vector<line> lines = split(bytes);
  if (join(lines) != bytes) std::abort();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].eol.empty()) std::abort();  // only the last line may lack a terminator
  }

  if (auto current = Get(bytes, section, key)) {
    if (Set(bytes, section, key, *current) != bytes) std::abort();
  }
  const std::string edited = Set(bytes, section, key, value);
  if (Get(edited, section, key) != value) std::abort();
  if (join(split(edited)) != edited) std::abort();
  // A second identical edit is a no-op: the launcher rewrites config.ini only on change.
  if (Set(edited, section, key, value) != edited) std::abort();
  // The edit touches one line or adds at most a blank line, a header and the key.
  const size_t before = lines.size(), after = split(edited).size();
  if (after < before || after > before + 3) std::abort();
  return 0;
}
