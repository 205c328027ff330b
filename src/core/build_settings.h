// Settings fixed at build time (CMake cache variables TALMORA_*). They are defined in a
// generated source linked into each program, so a test can link the same libraries with
// settings of its own (see talmora_build_settings in cmake/talmora.cmake).
#pragma once

#include <string_view>

namespace talmora::build {

extern const std::string_view UpdateURL;
extern const std::string_view GameServerHost;
extern const std::string_view PublicKey;
extern const std::string_view Version;
extern const std::string_view WebsiteURL;
extern const std::string_view DiscordURL;
extern const std::string_view WebViewHelpURL;

}  // namespace talmora::build
