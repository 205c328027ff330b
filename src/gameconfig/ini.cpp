/*
 * Splits the bytes into line views that keep their terminators, walks them once with find to
 * locate a key and the spot where a new key of its section goes, then rebuilds the file with join,
 * which gives back exactly what split took. Get reads the located line; Set rewrites that one line
 * or inserts lines and leaves every other byte as it was. The lines view the input or strings
 * local to Set.
 */
#include "gameconfig/ini.h"

#include "core/text.h"

namespace talmora::gameconfig {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view lf = "\n";

bool isBlank(std::string_view text) { return core::TrimSpace(text).empty(); }

}  // namespace

// Empty input gives no lines and a final line feed gives no empty last line: "a\r\nb" gives ("a",
// "\r\n") and ("b", ""). A carriage return not followed by a line feed stays in the text.
std::vector<line> split(std::string_view bytes) {
  std::vector<line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t feed = bytes.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back({bytes.substr(start), {}});
      break;
    }
    // Guards index feed - 1 when the line is empty, as at the very start of the bytes.
    const bool cr = feed > start && bytes[feed - 1] == '\r';
    const size_t end = cr ? feed - 1 : feed;
    lines.push_back({bytes.substr(start, end - start), cr ? crlf : lf});
    start = feed + 1;
  }
  return lines;
}

std::string join(const std::vector<line>& lines) {
  size_t size = 0;
  for (const line& l : lines) size += l.text.size() + l.eol.size();
  std::string out;
  out.reserve(size);
  for (const line& l : lines) {
    out.append(l.text);
    out.append(l.eol);
  }
  return out;
}

std::optional<std::string_view> sectionName(std::string_view text) {
  if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
  const std::string_view trimmed = core::TrimSpace(text);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return core::TrimSpace(trimmed.substr(1, trimmed.size() - 2));
}

std::optional<keyValueLine> keyValue(std::string_view text) {
  const std::string_view trimmed = core::TrimSpace(text);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';' ||
      trimmed.front() == '[') {
    return std::nullopt;
  }
  // The first "=" splits, searched in the untrimmed text so its position indexes the line Set
  // rewrites: "a = b=c" gives key "a", value "b=c", equals 2.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return keyValueLine{core::TrimSpace(text.substr(0, equals)), core::TrimSpace(text.substr(equals + 1)), equals};
}

location find(const std::vector<line>& lines, std::string_view section, std::string_view key) {
  // Folding the wanted names once keeps a large file's walk to one fold per line.
  const std::string wantedSection = core::FoldCase(section);
  const std::string wantedKey = core::FoldCase(key);
  location at;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].text;
    if (auto name = sectionName(text)) {
      inside = core::FoldCase(*name) == wantedSection;
      // A repeated section keeps the position after its first header until a non-blank line inside
      // moves it: for "[s]", "a=1", "", "[t]", "[s]", "b=2", secEnd ends at 6, after "b=2".
      if (inside && at.secEnd < 0) at.secEnd = static_cast<std::ptrdiff_t>(i) + 1;
      continue;
    }
    if (!inside || isBlank(text)) continue;
    at.secEnd = static_cast<std::ptrdiff_t>(i) + 1;
    // Later lines are not matched, so only the first occurrence counts, but the walk goes on for
    // secEnd.
    if (at.idx >= 0) continue;
    if (auto kv = keyValue(text); kv && core::FoldCase(kv->key) == wantedKey) {
      at.idx = static_cast<std::ptrdiff_t>(i);
    }
  }
  return at;
}

std::string_view detectEOL(const std::vector<line>& lines) {
  for (const line& l : lines) {
    if (!l.eol.empty()) return l.eol;
  }
  return crlf;
}

std::vector<line> insert(std::vector<line> lines, size_t at, line added, std::string_view eol) {
  // A last line without a terminator gets one, or the added line would run onto it.
  if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
  return lines;
}

std::optional<std::string> Get(std::string_view bytes, std::string_view section,
                               std::string_view key) {
  const std::vector<line> lines = split(bytes);
  const location at = find(lines, section, key);
  if (at.idx < 0) return std::nullopt;
  return std::string(keyValue(lines[at.idx].text)->value);
}

std::string Set(std::string_view bytes, std::string_view section, std::string_view key,
                std::string_view value) {
  std::vector<line> lines = split(bytes);
  const std::string_view eol = detectEOL(lines);
  const location at = find(lines, section, key);
  if (at.idx >= 0) {
    line& found = lines[at.idx];
    const keyValueLine kv = *keyValue(found.text);
    if (kv.value == value) return std::string(bytes);
    // The key as the file spells it and the blanks before "=" stay; the old value and
    // anything after it go.
    const std::string text = std::string(found.text.substr(0, kv.equals + 1)).append(value);
    // found.text now views the local `text`, which lives until join has copied it.
    found.text = text;
    return join(lines);
  }
  const std::string keyLine = std::string(key).append("=").append(value);
  if (at.secEnd >= 0) {
    return join(insert(std::move(lines), static_cast<size_t>(at.secEnd), {keyLine, eol}, eol));
  }
  const std::string header = std::string("[").append(section).append("]");
  // A blank line separates the new section from earlier content; an empty file starts with the
  // header. "a=1" becomes "a=1\r\n\r\n[s]\r\nk=v\r\n".
  if (!lines.empty()) {
    if (lines.back().eol.empty()) lines.back().eol = eol;
    lines.push_back({{}, eol});
  }
  lines.push_back({header, eol});
  lines.push_back({keyLine, eol});
  return join(lines);
}

}  // namespace talmora::gameconfig
