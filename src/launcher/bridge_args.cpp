/*
 * Turns the raw argument text of a page call into typed values. arguments parses it without
 * exceptions and checks that it is an array of the expected length. Each decode function then
 * converts the elements, with asString and asBool mapping null to empty and false. Failures are
 * returned as text in the form "json: cannot unmarshal <kind> into <target>", where kind names the
 * JSON value's type.
 */
#include "launcher/bridge_args.h"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/text.h"

namespace talmora::launcher {
namespace {

using json = nlohmann::ordered_json;
using Rejection = std::unexpected<std::string>;

std::string_view kind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Rejection cannotDecode(const json& v, std::string_view into) {
  return Rejection(fmt::format("json: cannot unmarshal {} into {}", kind(v), into));
}

// The argument array with exactly `count` values.
std::expected<std::vector<json>, std::string> arguments(std::string_view argsJSON, size_t count) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, so "[1," is
  // rejected by the check below, and so is "{}" for not being an array.
  json args = json::parse(argsJSON, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_array()) {
    return Rejection("json: the arguments are not a JSON array");
  }
  // For a count of 1, "[]" and "[1,2]" both get argumentsMismatch.
  if (args.size() != count) return Rejection(std::string(argumentsMismatch));
  return args.get<std::vector<json>>();
}

// A text field or parameter: a string, or null for empty.
std::optional<std::string> asString(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<bool> asBool(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> decodeNoArguments(std::string_view argsJSON) {
  auto args = arguments(argsJSON, 0);
  if (!args) return Rejection(args.error());
  return {};
}

std::expected<std::string, std::string> decodeString(std::string_view argsJSON) {
  auto args = arguments(argsJSON, 1);
  if (!args) return Rejection(args.error());
  auto value = asString((*args)[0]);
  if (!value) return cannotDecode((*args)[0], "value of type string");
  return *value;
}

std::expected<int64_t, std::string> decodeInt64(std::string_view argsJSON) {
  auto args = arguments(argsJSON, 1);
  if (!args) return Rejection(args.error());
  const json& v = (*args)[0];
  if (v.is_null()) return 0;
  // An unsigned value above INT64_MAX, such as 18446744073709551615, is refused here; smaller
  // unsigned values convert unchanged.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    return v.get<int64_t>();
  }
  // 2.0 is written 2 by the page; a whole number in floating point is still one.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds keep the cast inside the int64 range, which ends near 9.223e18: 3.0 gives 3,
    // while 2.5 and 1e19 fall through to the error.
    if (d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return cannotDecode(v, "value of type int64");
}

std::expected<app::Settings, std::string> decodeSettings(std::string_view argsJSON) {
  auto args = arguments(argsJSON, 1);
  if (!args) return Rejection(args.error());
  const json& object = (*args)[0];
  app::Settings out;
  if (object.is_null()) return out;
  // An array or string argument is refused as a whole, for example "json: cannot unmarshal array
  // into value of type Settings".
  if (!object.is_object()) return cannotDecode(object, "value of type Settings");
  // Like the usual decoder: every field is tried, later keys win, and the first type
  // error is what the call is rejected with.
  std::optional<std::string> firstError;
  auto fieldError = [&](const json& v, std::string_view field, std::string_view type) {
    if (!firstError) {
      firstError = cannotDecode(v, fmt::format("field Settings.{} of type {}", field, type))
                       .error();
    }
  };
  // Keys are visited in the object's order, so with {"sound":true,"Sound":false} both keys match
  // the sound field and Sound ends false; keys that match no field are skipped.
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) continue;  // leaves the field as it was
    if (core::EqualFold(key, "resolution")) {
      if (auto s = asString(value)) {
        out.Resolution = *s;
      } else {
        fieldError(value, "resolution", "string");
      }
    } else if (core::EqualFold(key, "sound")) {
      if (auto b = asBool(value)) {
        out.Sound = *b;
      } else {
        fieldError(value, "sound", "bool");
      }
    } else if (core::EqualFold(key, "freshLook")) {
      if (auto b = asBool(value)) {
        out.FreshLook = *b;
      } else {
        fieldError(value, "freshLook", "bool");
      }
    }
  }
  // The loop runs to the end even after an error, but any error discards the whole decoded object.
  if (firstError) return Rejection(*firstError);
  return out;
}

}  // namespace talmora::launcher
