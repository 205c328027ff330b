#include "web/handler.h"

#include <httplib.h>

#include <string>
#include <string_view>

#include "web/internal/files.h"

namespace talmora::web {
namespace {

constexpr std::string_view indexPath = "index.html";
constexpr const char* allowedMethods = "GET, HEAD";
constexpr const char* plainText = "text/plain; charset=utf-8";
// The page sends no bodies; this only bounds what a stray client can make the server read.
constexpr size_t maxRequestBody = 64 * 1024;

void serveFile(const httplib::Request& req, httplib::Response& res) {
  // The library has already decoded the path; an exact match in the embedded tree is the
  // only way to a file, so "..", encoded dots, backslashes and absolute paths simply miss.
  std::string_view path = req.path;
  const File* file = nullptr;
  if (path == "/") {
    file = Find(indexPath);
  } else if (path.starts_with('/')) {
    file = Find(path.substr(1));
  }
  if (file == nullptr) {
    res.status = 404;
    res.set_content("404 page not found\n", plainText);
    return;
  }
  res.set_content(std::string(file->bytes), std::string(file->contentType));
}

void refuseMethod(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_header("Allow", allowedMethods);
  res.set_content("405 method not allowed\n", plainText);
}

}  // namespace

void Handler(httplib::Server& server) {
  // Default headers go on every answer the server writes, its own 400s and 404s included.
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", ContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
  });
  server.set_payload_max_length(maxRequestBody);
  server.Get(".*", serveFile);  // also answers HEAD, without the body
  // Registered routes let the library read (and so drain) a request body before refusing.
  server.Post(".*", refuseMethod);
  server.Put(".*", refuseMethod);
  server.Patch(".*", refuseMethod);
  server.Delete(".*", refuseMethod);
  server.Options(".*", refuseMethod);
  // Methods without a route of their own (TRACE, CONNECT) are refused before routing.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view routed[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
    for (std::string_view method : routed) {
      if (req.method == method) return httplib::Server::HandlerResponse::Unhandled;
    }
    refuseMethod(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace talmora::web
