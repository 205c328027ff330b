/*
 * Builds the launcher's flag set over an Options record and uses it both to parse arguments and to
 * print usage.
 */
#include "launcher/flags.h"

#include "core/build_settings.h"
#include "core/flags.h"

namespace talmora::launcher {
namespace {

// The four options, bound to `o`; its values at this point are the defaults.
core::FlagSet flagSet(std::string_view program, Options& o) {
  core::FlagSet set{std::string(program)};
  set.String("cdn", &o.CDN, "update server base URL (for local testing)");
  set.Bool("debug", &o.Debug, "enable WebView2 dev tools and verbose logging");
  set.String("game-dir", &o.GameDir, "game folder (default: the folder of this exe)");
  set.Int64("restarted-from", &o.RestartedFrom,
            "internal: pid of the launcher that relaunched us after a self-update");
  return set;
}

Options defaults() {
  Options o;
  // This is set before flagSet binds, so the usage listing and an unparsed -cdn both show the
  // built-in update URL.
  o.CDN = std::string(build::UpdateURL);
  return o;
}

}  // namespace

std::string Usage(std::string_view program) {
  Options o = defaults();
  return flagSet(program, o).Usage();
}

ParsedCommandLine ParseCommandLine(std::span<const std::string> args, std::string_view program) {
  ParsedCommandLine out;
  out.Options = defaults();
  // The set writes through pointers into out.Options, so the parsed values land in the returned
  // record without a copy step.
  core::FlagSet set = flagSet(program, out.Options);
  core::FlagOutcome parsed = set.Parse(args);
  out.ExitStatus = parsed.Exit;
  out.Output = std::move(parsed.Output);
  return out;
}

}  // namespace talmora::launcher
