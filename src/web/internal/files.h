// The launcher page's files (index.html, style.css, app.js, assets/...), compiled into the
// program: nothing is read from disk at run time. Constant data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace talmora::web {

struct File {
  std::string_view path;         // "index.html", "assets/README.txt", ...
  std::string_view contentType;  // what the file is served as
  std::string_view bytes;        // the file's exact contents
};

// The file at `path` (relative, "/" between segments, no leading "/"), or nullptr. Only an
// exact match counts: "./index.html", "assets/../index.html" or "/index.html" find nothing.
[[nodiscard]] const File* Find(std::string_view path);

// Every embedded file, in the order the build lists them.
[[nodiscard]] std::span<const File> Files();

// The content type for a file name by its extension (compared ignoring ASCII case);
// "application/octet-stream" for an unknown one. Text types say they are UTF-8.
[[nodiscard]] std::string_view ContentType(std::string_view path);

}  // namespace talmora::web
