// talmora-publish: the publisher's side of updates. Makes the signing key, turns a folder
// of game files into a signed site, checks a site as the launcher would, and serves one
// for local testing.
//
//   talmora-publish keygen -out KEYFILE
//   talmora-publish pubkey -key KEYFILE
//   talmora-publish release -key KEYFILE -build N [-base] [-delete PATH]... [-force] GAMEDIR
//   SITEDIR talmora-publish verify -pubkey HEX SITEDIR talmora-publish serve [-listen
//   127.0.0.1:PORT] SITEDIR

#include <fmt/format.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/flags.h"
#include "core/text.h"
#include "manifest/manifest.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tools/progress_line.h"
#include "tools/publish/release.h"
#include "tools/publish/serve.h"
#include "tools/publish/signing_key.h"
#include "tools/publish/verify.h"

namespace talmora::tools {
namespace {

using Args = std::span<const std::string>;

// Printed for an empty command line (exit 2), for a help word (exit 0) and after an unknown
// command (exit 2); the flags of each command come instead from its own FlagSet built by
// commandFlags.
constexpr const char* usage =
    "Usage: talmora-publish <command> [flags] [arguments]\n"
    "\n"
    "Commands:\n"
    "  keygen   -out KEYFILE\n"
    "           make a signing key; prints the public key the launcher is built with\n"
    "  pubkey   -key KEYFILE\n"
    "           print the public key of a signing key\n"
    "  release  -key KEYFILE -build N [-base] [-delete PATH]... [-force] GAMEDIR SITEDIR\n"
    "           publish the build in GAMEDIR to the site folder SITEDIR\n"
    "  verify   -pubkey HEX SITEDIR\n"
    "           check a site the way the launcher will\n"
    "  serve    [-listen 127.0.0.1:PORT] SITEDIR\n"
    "           serve a site over HTTP for local testing\n"
    "\n"
    "Run \"talmora-publish <command> -h\" for the flags of a command.\n";

// What a command's own flags came to; set when the process must end now.
std::optional<int> finishParse(const core::FlagOutcome& outcome) {
  // Output is written raw to stderr, so help text and usage errors from the flag set reach the
  // user unchanged, and the caller returns Exit as the process status.
  if (!outcome.Exit) return std::nullopt;
  std::fwrite(outcome.Output.data(), 1, outcome.Output.size(), stderr);
  return outcome.Exit;
}

// The flag set is named after the command, e.g. "talmora-publish verify", so its messages name the
// command, and its usage header repeats the synopsis given here.
core::FlagSet commandFlags(std::string_view command, std::string_view synopsis) {
  core::FlagSet flags(fmt::format("talmora-publish {}", command));
  flags.SetUsageHeader(fmt::format("Usage: talmora-publish {} {}\n", command, synopsis));
  return flags;
}

// Every failure after parsing exits 1, which keeps it apart from the 2 that run returns for a
// missing or unknown command.
int fail(const core::Error& err) {
  fmt::print(stderr, "{}\n", err.Message());
  return 1;
}

// The line is told whether stdout is a terminal and how wide it is, so the same progress code
// serves a console and output redirected to a file.
ProgressLine progressLine() {
  return ProgressLine(stdout, {.Interactive = platform::IsTerminal(stdout),
                               .Columns = platform::TerminalColumns(stdout)});
}

int keygen(Args args) {
  std::string out;
  core::FlagSet flags = commandFlags("keygen", "-out KEYFILE");
  flags.String("out", &out, "file to write the private key to (never overwritten)");
  core::FlagOutcome parsed = flags.Parse(args);
  // Checked only when parsing did not already end the run, so "-h" prints help rather than being
  // replaced by "-out is required".
  if (!parsed.Exit && out.empty()) parsed = flags.UsageError("-out is required");
  if (auto status = finishParse(parsed)) return *status;

  // The public key is printed only after the private key is saved, and the notice goes to stderr,
  // so stdout holds just the hex and only when the key file exists.
  auto key = publish::SigningKey::Generate();
  if (!key) return fail(key.error());
  if (auto saved = key->Save(out); !saved) return fail(saved.error());
  fmt::print(stderr,
             "private key written to {}: keep it secret and out of the game and site "
             "folders\n",
             out);
  fmt::print("{}\n", key->PublicHex());
  return 0;
}

int pubkey(Args args) {
  std::string keyFile;
  core::FlagSet flags = commandFlags("pubkey", "-key KEYFILE");
  flags.String("key", &keyFile, "private key `KEYFILE` made by keygen");
  core::FlagOutcome parsed = flags.Parse(args);
  // As in keygen, the required-flag check runs only when parsing has not already ended the run.
  if (!parsed.Exit && keyFile.empty()) parsed = flags.UsageError("-key is required");
  if (auto status = finishParse(parsed)) return *status;

  auto key = publish::SigningKey::Load(keyFile);
  if (!key) return fail(key.error());
  fmt::print("{}\n", key->PublicHex());
  return 0;
}

// The text is built whole and printed through the progress line; for example build 42 replacing 41
// reads "published build 42: 1200 files, 15 new contents (size), replacing build 41".
void printRelease(ProgressLine& line, const publish::ReleaseSummary& s) {
  std::string text =
      fmt::format("published build {}: {} files, {} new contents ({})", s.Build, s.Files,
                  s.NewContents, ProgressLine::HumanBytes(static_cast<double>(s.BytesWritten)));
  if (s.Previous) text += fmt::format(", replacing build {}", *s.Previous);
  text += "\n";
  if (s.Base) {
    text += fmt::format("base package {}: {}\n", s.Base->Key,
                        ProgressLine::HumanBytes(static_cast<double>(s.Base->Size)));
  }
  line.Print(stdout, text);
  // Relies on Base being set whenever BaseReplaced is, since the warning reads the key from it.
  if (s.BaseReplaced) {
    fmt::print(stderr,
               "warning: {} was replaced; caches that hold the old package keep serving it under "
               "the same name until they expire\n",
               s.Base->Key);
  }
}

int release(const core::Context& ctx, Args args) {
  publish::ReleaseOptions o;
  core::FlagSet flags = commandFlags(
      "release", "-key KEYFILE -build N [-base] [-delete PATH]... [-force] GAMEDIR SITEDIR");
  flags.String("key", &o.KeyFile, "private key `KEYFILE` made by keygen");
  flags.Int64("build", &o.Build, "build number `N` of the release, above the site's current one");
  flags.Bool("base", &o.Base, "also write the base package for first installs");
  flags.Strings("delete", &o.Delete, "a `PATH` that the update deletes (repeatable)");
  flags.Bool("force", &o.Force, "publish even when the build is not above the site's current one");
  core::FlagOutcome parsed = flags.Parse(args);
  // The checks run in order and report only the first failure, so a run missing both -key and
  // -build hears only about -key; a build below 1 gets the same message as an absent flag.
  if (!parsed.Exit) {
    if (o.KeyFile.empty())
      parsed = flags.UsageError("-key is required");
    else if (o.Build < 1)
      parsed = flags.UsageError("-build is required and must be 1 or more");
    else if (flags.Args().size() != 2)
      parsed = flags.UsageError("want GAMEDIR and SITEDIR");
  }
  if (auto status = finishParse(parsed)) return *status;
  // Indexing is sound here because reaching this line means the size check above found exactly two
  // arguments.
  o.GameDir = flags.Args()[0];
  o.SiteDir = flags.Args()[1];

  ProgressLine line = progressLine();
  auto summary = publish::Release(ctx, o, [&line](const ProgressSnapshot& s) { line.Show(s); });
  // Finished before the result is checked, so an error message does not land on a half-drawn
  // progress line.
  line.Finish();
  if (!summary) return fail(summary.error());
  printRelease(line, *summary);
  return 0;
}

// Given to the -pubkey flag, so a malformed key is refused during Parse with a usage error.
core::Status checkPublicKey(std::string_view text) {
  if (manifest::ParsePublicKey(text)) return {};
  return core::Fail(core::Error::New("a public key is 64 hex characters"));
}

int verify(const core::Context& ctx, Args args) {
  std::string hex;
  core::FlagSet flags = commandFlags("verify", "-pubkey HEX SITEDIR");
  flags.String("pubkey", &hex, "the launcher's public key, 64 `HEX` digits", checkPublicKey);
  core::FlagOutcome parsed = flags.Parse(args);
  if (!parsed.Exit) {
    if (hex.empty())
      parsed = flags.UsageError("-pubkey is required");
    else if (flags.Args().size() != 1)
      parsed = flags.UsageError("want SITEDIR");
  }
  if (auto status = finishParse(parsed)) return *status;
  // The dereference holds because the hex is non-empty and the flag's validator already accepted
  // it.
  const manifest::PublicKey key = *manifest::ParsePublicKey(hex);

  ProgressLine line = progressLine();
  auto report = publish::VerifySite(ctx, key, flags.Args()[0], 0,
                                    [&line](const ProgressSnapshot& s) { line.Show(s); });
  line.Finish();
  if (!report) return fail(report.error());
  // Warnings go to stderr and do not change the exit status; only an error from VerifySite returns
  // 1.
  for (const std::string& warning : report->Warnings) fmt::print(stderr, "warning: {}\n", warning);
  std::string text = fmt::format("site is sound: build {}, {} files, {} contents", report->Build,
                                 report->Files, report->Contents);
  if (report->Base) {
    text += fmt::format("; base package {} (build {}, {} entries)", report->Base->Key,
                        report->Base->Build, report->BaseEntries);
  } else {
    text += "; no base package";
  }
  fmt::print("{}\n", text);
  return 0;
}

int serve(const core::Context& ctx, Args args) {
  publish::ServeOptions o;
  core::FlagSet flags = commandFlags("serve", "[-listen 127.0.0.1:PORT] SITEDIR");
  flags.String("listen", &o.Listen, "`address` to listen on, host:port (port 0: any free one)");
  core::FlagOutcome parsed = flags.Parse(args);
  // Only SITEDIR is positional; -listen is optional.
  if (!parsed.Exit && flags.Args().size() != 1) parsed = flags.UsageError("want SITEDIR");
  if (auto status = finishParse(parsed)) return *status;
  o.SiteDir = flags.Args()[0];

  // A clean return from Serve is logged as "stopped" and exits 0; Serve receives the context that
  // a stop signal cancels.
  const core::Logger log = core::Logger::ToFile(stdout, core::Level::Info);
  if (auto served = publish::Serve(ctx, o, log); !served) return fail(served.error());
  log.Info("stopped");
  return 0;
}

// argv holds the arguments after the program name, so argv[0] is the command and rest is what its
// flag set parses.
int run(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    fmt::print(stderr, "{}", usage);
    return 2;
  }
  const std::string& command = argv[0];
  const Args rest = Args(argv).subspan(1);
  // Help is handled before any signal handler is installed or command run.
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    fmt::print(stderr, "{}", usage);
    return 0;
  }
  // Ctrl-C cancels the work; what was written stays consistent (see Release).
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The init-capture gives the handler its own copy of cancel; keygen and pubkey never see the
  // context, so a signal does not cancel them.
  platform::HandleStopSignals([cancel = cancel](int) { cancel(); });
  if (command == "keygen") return keygen(rest);
  if (command == "pubkey") return pubkey(rest);
  if (command == "release") return release(ctx, rest);
  if (command == "verify") return verify(ctx, rest);
  if (command == "serve") return serve(ctx, rest);
  // The command is quoted so an empty or spaced word is visible in the message.
  fmt::print(stderr, "unknown command {}\n{}", core::Quote(command), usage);
  return 2;
}

}  // namespace
}  // namespace talmora::tools

int main(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty and run prints the usage with exit 2.
  return talmora::tools::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
