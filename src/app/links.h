// The three community links the page offers. Plain values; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::app {

// Each address is empty when that link is not available.
struct Links {
  std::string Website;
  std::string Register;
  std::string Discord;

  // The address of "website", "register" or "discord" (exact, case-sensitive names). Fails
  // with "unknown link \"<name>\"" for any other name and "this link is not available yet"
  // for an empty address.
  [[nodiscard]] core::Expected<std::string> URL(std::string_view name) const;
  // Exactly the three names, each true when its address is not empty.
  [[nodiscard]] std::map<std::string, bool> Available() const;
};

// The built-in addresses: the web site and the Discord invitation set at build time, and
// no registration page.
[[nodiscard]] Links DefaultLinks();

}  // namespace talmora::app
