// Feeds arbitrary text to the decoders of the page's call arguments, as a page (ours or
// one that got in) can send anything. A decoder either gives a value or a rejection text;
// an array of the wrong length is always rejected with the arity text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "launcher/bridge_args.h"

using namespace talmora::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);
  const auto none = decodeNoArguments(args);
  const auto text = decodeString(args);
  const auto settings = decodeSettings(args);
  for (const std::string* rejection :
       {none ? nullptr : &none.error(), text ? nullptr : &text.error(),
        settings ? nullptr : &settings.error()}) {
    if (rejection != nullptr && rejection->empty()) std::abort();
  }

  const auto parsed = nlohmann::json::parse(args, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) {
    if (none || text || settings) std::abort();
    return 0;
  }
  if (none.has_value() != parsed.empty()) std::abort();
  if (parsed.size() != 1 && (text || settings)) std::abort();
  if (parsed.size() != 1 &&
      (text.error() != argumentsMismatch || settings.error() != argumentsMismatch)) {
    std::abort();
  }
  if (parsed.size() == 1 && parsed[0].is_string() &&
      (!text || *text != parsed[0].get<std::string>()))
    std::abort();
  return 0;
}
