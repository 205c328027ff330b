#include "patcher/internal/state.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "patcher/paths.h"

namespace talmora::patcher {
namespace {

using namespace std::chrono;
using nlohmann::json;

// state.json holds two small fields; anything near this size is not ours.
constexpr size_t maxStateFileSize = size_t{1} << 20;

// Reads `width` decimal digits at `pos`; nullopt unless all are digits and the value lies in
// [low, high].
std::optional<int> digitsAt(std::string_view s, size_t pos, size_t width, int low, int high) {
  if (pos + width > s.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Parses ".digits" at `pos`, advancing it; digits past the ninth do not change the value.
std::optional<int64_t> fractionAt(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '.') return int64_t{0};
  size_t i = pos + 1;
  int64_t nanos = 0;
  int count = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++count) {
    if (count < 9) nanos = nanos * 10 + (s[i] - '0');
  }
  if (count == 0) return std::nullopt;
  for (int k = count; k < 9; ++k) nanos *= 10;
  pos = i;
  return nanos;
}

// The zone at `pos`, which must end the text: "Z" or "+hh:mm" / "-hh:mm".
std::optional<minutes> zoneAt(std::string_view s, size_t pos) {
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return minutes{0};
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto h = digitsAt(zone, 1, 2, 0, 23);
  auto m = digitsAt(zone, 4, 2, 0, 59);
  if (!h || !m) return std::nullopt;
  const minutes offset = hours{*h} + minutes{*m};
  return zone[0] == '-' ? -offset : offset;
}

std::optional<int64_t> asInt64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// The recorded build, or nullopt when any field present has the wrong form.
std::optional<int64_t> decodeState(std::string_view bytes) {
  const json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_null()) return int64_t{0};  // a JSON null decodes to an empty record
  if (!doc.is_object()) return std::nullopt;
  int64_t build = 0;
  if (auto it = doc.find("build"); it != doc.end() && !it->is_null()) {
    auto value = asInt64(*it);
    // No build is numbered below zero: such a record was damaged, not written by us.
    if (!value || *value < 0) return std::nullopt;
    build = *value;
  }
  if (auto it = doc.find("applied"); it != doc.end() && !it->is_null()) {
    if (!it->is_string() || !parseTime(it->get_ref<const std::string&>())) return std::nullopt;
  }
  return build;
}

}  // namespace

std::string statePath(const Updater& u) {
  return (std::filesystem::path(stateDir(u)) / "state.json").string();
}

std::string formatTime(sysTime t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  if (const int64_t nanos = clock.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::optional<sysTime> parseTime(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = digitsAt(s, 0, 4, 0, 9999);
  auto mo = digitsAt(s, 5, 2, 1, 12);
  auto d = digitsAt(s, 8, 2, 1, 31);
  auto h = digitsAt(s, 11, 2, 0, 23);
  auto mi = digitsAt(s, 14, 2, 0, 59);
  auto sec = digitsAt(s, 17, 2, 0, 59);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!date.ok()) return std::nullopt;  // 30 February and the like
  // Nanosecond times span about 1678 to 2261; a date outside would overflow the sum below.
  // A day's margin on each side leaves room for any zone offset.
  constexpr auto earliest = floor<days>(sysTime::min()) + days{1};
  constexpr auto latest = floor<days>(sysTime::max()) - days{1};
  if (sys_days{date} < earliest || sys_days{date} > latest) return std::nullopt;
  size_t pos = 19;
  auto nanos = fractionAt(s, pos);
  if (!nanos) return std::nullopt;
  auto offset = zoneAt(s, pos);
  if (!offset) return std::nullopt;
  return sysTime{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*sec} + nanoseconds{*nanos} -
         *offset;
}

core::Status saveState(const Updater& u, int64_t build) {
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  nlohmann::ordered_json doc;
  doc["build"] = build;
  doc["applied"] = formatTime(now);
  return core::WriteFileAtomic(statePath(u), doc.dump());
}

int64_t Updater::InstalledBuild() const {
  auto bytes = core::ReadFile(statePath(*this), maxStateFileSize);
  if (!bytes) return 0;
  try {
    return decodeState(*bytes).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace talmora::patcher
