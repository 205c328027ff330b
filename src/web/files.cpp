/*
 * Builds, on first use, a table pairing each compiled-in file with the content type of its
 * extension, and looks files up by exact path in it. The table is a function-local static, so it
 * is built once and every later Find or Files call reads the same vector. ContentType takes the
 * text after the last slash and then after the last dot of that name.
 */
#include "web/internal/files.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "web/internal/embedded.h"

namespace talmora::web {
namespace {

constexpr std::string_view octetStream = "application/octet-stream";

// Extension (lower case, without the dot) to content type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> contentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
}};

// Only A to Z are folded; every other byte, non-ASCII included, compares unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const std::vector<File>& table() {
  static const std::vector<File> files = [] {
    std::vector<File> out;
    out.reserve(embeddedFiles.size());
    for (const EmbeddedFile& file : embeddedFiles) {
      out.push_back({file.path, ContentType(file.path), file.bytes});
    }
    return out;
  }();
  return files;
}

}  // namespace

std::string_view ContentType(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose last dot is its first character, such as ".htaccess", counts as having no
  // extension; "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return octetStream;
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& [known, type] : contentTypes) {
    // Only the request side is lowered, which works because every extension in the table is
    // already lower case; the lengths must match as well, so "htm" misses "html".
    if (std::ranges::equal(extension, known, [](char a, char b) { return lower(a) == b; })) {
      return type;
    }
  }
  return octetStream;
}

std::span<const File> Files() { return table(); }

const File* Find(std::string_view path) {
  const auto& files = table();
  auto it = std::ranges::find(files, path, &File::path);
  return it == files.end() ? nullptr : &*it;
}

}  // namespace talmora::web
