#include "launcher/flags.h"

#include "core/build_settings.h"
#include "core/flags.h"

namespace talmora::launcher {
namespace {

// The four options, bound to `o`; its values at this point are the defaults.
core::FlagSet flagSet(std::string_view program, Options& o) {
  core::FlagSet set{std::string(program)};
  set.String("cdn", &o.cdn, "update server base URL (for local testing)");
  set.Bool("debug", &o.debug, "enable WebView2 dev tools and verbose logging");
  set.String("game-dir", &o.gameDir, "game folder (default: the folder of this exe)");
  set.Int64("restarted-from", &o.restartedFrom,
            "internal: pid of the launcher that relaunched us after a self-update");
  return set;
}

Options defaults() {
  Options o;
  o.cdn = std::string(build::UpdateURL);
  return o;
}

}  // namespace

std::string Usage(std::string_view program) {
  Options o = defaults();
  return flagSet(program, o).Usage();
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args, std::string_view program) {
  ParsedCommandLine out;
  out.options = defaults();
  core::FlagSet set = flagSet(program, out.options);
  core::FlagOutcome parsed = set.Parse(args);
  out.exitStatus = parsed.Exit;
  out.output = std::move(parsed.Output);
  return out;
}

}  // namespace talmora::launcher
