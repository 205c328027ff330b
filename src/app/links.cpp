/*
 * Maps the three fixed link names to the addresses stored in Links. URL and Available both treat
 * an empty address as unavailable, and DefaultLinks fills the addresses from build settings,
 * leaving the registration address empty.
 */
#include "app/links.h"

#include "core/build_settings.h"
#include "core/text.h"

namespace talmora::app {

core::Expected<std::string> Links::URL(std::string_view name) const {
  const std::string* address = nullptr;
  if (name == "website") {
    address = &Website;
  } else if (name == "register") {
    address = &Register;
  } else if (name == "discord") {
    address = &Discord;
  } else {
    return core::Failf("unknown link {}", core::Quote(name));
  }
  // Known names are matched before emptiness is checked, so with DefaultLinks "register" fails as
  // not available, while "Website" fails as unknown.
  if (address->empty()) return core::Fail(core::Error::New("this link is not available yet"));
  return *address;
}

std::map<std::string, bool> Links::Available() const {
  return {
      {"website", !Website.empty()},
      {"register", !Register.empty()},
      {"discord", !Discord.empty()},
  };
}

Links DefaultLinks() {
  return {
      .Website = std::string(build::WebsiteURL),
      .Register = {},
      .Discord = std::string(build::DiscordURL),
  };
}

}  // namespace talmora::app
