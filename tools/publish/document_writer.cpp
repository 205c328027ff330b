#include "tools/publish/document_writer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace talmora::publish {
namespace {

// A JSON string. Paths have passed the path rules, and those are read as UTF-8 text, so
// the writer never meets an invalid byte it would have to refuse.
std::string text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ManifestDocument(const manifest::Manifest& m) {
  std::string out = fmt::format(R"({{"format":{},"build":{},"created":{},"files":[)", m.Format,
                                m.Build, text(m.Created));
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const manifest::File& f = m.Files[i];
    out += fmt::format("{}\n{{\"path\":{},\"size\":{},\"sha256\":{}}}", i == 0 ? "" : ",",
                       text(f.Path), f.Size, text(f.SHA256));
  }
  out += m.Files.empty() ? "]," : "\n],";
  out += R"("delete":[)";
  for (size_t i = 0; i < m.Delete.size(); ++i) {
    out += fmt::format("{}{}", i == 0 ? "" : ",", text(m.Delete[i]));
  }
  out += "]}\n";
  return out;
}

std::string BaseDocument(const manifest::Base& b) {
  return fmt::format(R"({{"format":{},"build":{},"key":{},"size":{},"sha256":{}}})", b.Format,
                     b.Build, text(b.Key), b.Size, text(b.SHA256)) +
         "\n";
}

std::string FormatCreated(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
}

}  // namespace talmora::publish
