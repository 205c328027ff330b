#include "platform/open_url.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/process.h"

namespace talmora::platform {
namespace {

// posix_spawn does not search PATH, so the helper is looked up here.
std::string findInPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

bool isWebURL(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://");
}

core::Status OpenURL(std::string_view address) {
  if (!isWebURL(address)) return core::Fail(core::Error::New("refusing to open non-web URL"));
  if (address.find('\0') != std::string_view::npos) {
    return core::Fail(core::Error::New("cannot open the browser"));
  }
  const std::string helper = findInPath("xdg-open");
  if (helper.empty()) return core::Fail(core::Error::New("cannot open the browser"));
  auto pid = Spawn({.Program = helper, .Args = {std::string(address)}});
  if (!pid) return core::Fail(core::Error::Wrap("cannot open the browser", {pid.error()}));
  // xdg-open hands the address to the browser and ends; reap it so no zombie remains.
  std::thread([child = *pid] { (void)WaitChild(child); }).detach();
  return {};
}

}  // namespace talmora::platform
