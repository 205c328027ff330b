// A small update server for local testing: it serves a site folder over HTTP on a loopback
// address the way a static web server or CDN would in production. Serve blocks its caller
// until the context ends; the requests are answered on the server's own threads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"

namespace talmora::publish {

struct ServeOptions {
  std::string Listen = "127.0.0.1:8080";  // host:port; port 0 takes a free one
  std::filesystem::path SiteDir;
};

// Answers GET and HEAD of the site's own names only (manifest.json, base.json, their
// signatures, files/<sha256>, base/base-<digits>.zip), so nothing else in the folder, and
// nothing a link inside it points to outside it, is ever served. A single byte range is
// answered 206 with Content-Range, a range past the end 416; a request for several ranges
// gets the whole file. Logs "serving" with the URL once listening, then one record per
// request.
[[nodiscard]] core::Status Serve(const core::Context& ctx, const ServeOptions& options,
                                 const core::Logger& log);

}  // namespace talmora::publish
