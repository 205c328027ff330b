/*
 * Table-driven checks of the manifest path rules: ValidPath must report the first rule a path
 * breaks, as exact message text, and IsProtected must say whether a path lies in a protected
 * place. errorText reduces a Status to one string, so every case compares a single value, and an
 * empty want means the path is accepted. Within ValidPath the cases follow the order the rules are
 * checked in: forbidden characters, then absolute, then segments, then protection.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

// A success Status gives an empty string and a failure gives its whole message, so any change to
// the wording of an error breaks these cases.
std::string errorText(const core::Status& status) { return status ? "" : status.error().Message(); }

TEST(ValidPath, RulesInOrder) {
  struct Case {
    std::string path, want;
  };
  // Precedence is pinned by the cases themselves. "/data/x:pak" is both absolute and holds a
  // colon, and the colon wins. "log/a?.txt" sits under the protected log folder, yet reports
  // forbidden characters. Segments are checked one at a time from the left, each against every
  // segment rule before the next is read. So "a./b//c" fails on its dotted first segment, while
  // "a//b./c" fails on the empty second one. In the messages, control bytes are shown escaped, as
  // \t, \x7f and \x00.
  const Case cases[] = {
      {"", "empty path"},
      // Forbidden characters, read before anything else.
      {"data\\x.pak", R"(path "data\\x.pak" has forbidden characters)"},
      {"C:/x", R"(path "C:/x" has forbidden characters)"},
      {"a/b?.txt", R"(path "a/b?.txt" has forbidden characters)"},
      {"a/b\tc", R"(path "a/b\tc" has forbidden characters)"},
      {"a<b", R"(path "a<b" has forbidden characters)"},
      {"a>b", R"(path "a>b" has forbidden characters)"},
      {"a\"b", R"(path "a\"b" has forbidden characters)"},
      {"a|b", R"(path "a|b" has forbidden characters)"},
      {"a*b", R"(path "a*b" has forbidden characters)"},
      {"a\x7f"
       "b",
       R"(path "a\x7fb" has forbidden characters)"},
      {std::string("a\0b", 3), R"(path "a\x00b" has forbidden characters)"},
      {"/data/x:pak", R"(path "/data/x:pak" has forbidden characters)"},
      // Absolute.
      {"/data/x.pak", R"(path "/data/x.pak" is absolute)"},
      {"/", R"(path "/" is absolute)"},
      // Segments, each in turn from the first.
      {"data//x.pak", R"(path "data//x.pak" has an empty segment)"},
      {"data/", R"(path "data/" has an empty segment)"},
      {"data/./x.pak", R"(path "data/./x.pak" has a "." segment)"},
      {"../x.pak", R"(path "../x.pak" has a ".." segment)"},
      {"a/../../x", R"(path "a/../../x" has a ".." segment)"},
      {"data./x.pak", R"(path "data./x.pak" has a segment ending in dot or space)"},
      {"data/x.pak.", R"(path "data/x.pak." has a segment ending in dot or space)"},
      {"data /x.pak", R"(path "data /x.pak" has a segment ending in dot or space)"},
      {"a./b//c", R"(path "a./b//c" has a segment ending in dot or space)"},
      {"a//b./c", R"(path "a//b./c" has an empty segment)"},
      // Protected locations.
      {"Config.INI", R"(path "Config.INI" is protected)"},
      {"Log/launcher.log", R"(path "Log/launcher.log" is protected)"},
      {"DUMP/a.dmp", R"(path "DUMP/a.dmp" is protected)"},
      {".Talmora/state.json", R"(path ".Talmora/state.json" is protected)"},
      {"TalmoraLauncher.old.exe", R"(path "TalmoraLauncher.old.exe" is protected)"},
      {"Localization/EN/Settings/User/keys.cfg",
       R"(path "Localization/EN/Settings/User/keys.cfg" is protected)"},
      {"Desktop/Game.LNK", R"(path "Desktop/Game.LNK" is protected)"},
      // The first broken rule wins.
      {"./config.ini", R"(path "./config.ini" has a "." segment)"},
      {"config.ini/", R"(path "config.ini/" has an empty segment)"},
      {"/config.ini", R"(path "/config.ini" is absolute)"},
      {"log/a?.txt", R"(path "log/a?.txt" has forbidden characters)"},
      // Allowed.
      {"data/x.pak", ""},
      {"Talmora.exe", ""},
      {"TalmoraLauncher.exe", ""},
      {"sub/config.ini", ""},
      {"logs/a.txt", ""},
      {".hidden/x.pak", ""},
      {"data/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", ""},
      {"data/\xe6\x97\xa5\xe6\x9c\xac.pak", ""},
      {"a", ""},
  };
  // EXPECT rather than ASSERT lets every case run, and streaming the path names the one that
  // failed.
  for (const Case& c : cases) EXPECT_EQ(errorText(ValidPath(c.path)), c.want) << c.path;
}

TEST(IsProtected, NamesAndPatterns) {
  struct Case {
    std::string path;
    bool want;
  };
  // Protection covers three kinds of path: a fixed set of top-level names matched after Unicode
  // simple lower-casing, a top-level localization/<any>/settings/user folder with everything under
  // it, and a last segment ending in .lnk at any depth. The same names deeper down, with a suffix
  // such as .bak, or as a folder named like a shortcut, are ordinary paths.
  const Case cases[] = {
      // Every protected top-level name, in any letter case, alone or as a folder.
      {"config.ini", true},
      {"manifest.csv", true},
      {"MANIFEST.CSV", true},
      {".gitignore", true},
      {".git", true},
      {".git/config", true},
      {"log", true},
      {"LOG/x/y", true},
      {"dump", true},
      {"screenshot", true},
      {"Screenshot/shot1.png", true},
      {".talmora", true},
      {".talmora/tmp/abc", true},
      {"talmoralauncher.old.exe", true},
      {"TALMORALAUNCHER.OLD.EXE", true},
      // Unicode simple lower-casing: the capital I with dot above becomes "i", the Kelvin
      // sign becomes "k", so these name the protected files too.
      {"CONF\xc4\xb0G.INI", true},
      {"Shortcut.LN\xe2\x84\xaa", true},
      // The per-user localization settings: that folder and everything below it.
      {"localization/en/settings/user", true},
      {"localization/de/settings/user/keys.cfg", true},
      {"LOCALIZATION/x/SETTINGS/USER/a/b", true},
      {"localization/en/settings", false},
      {"localization/en/settings/x.cfg", false},
      {"localization/en/user/settings/x.cfg", false},
      {"localization/settings/user/x", false},
      {"data/localization/en/settings/user/x", false},
      // Shortcuts anywhere.
      {"game.lnk", true},
      {"a/b/c.Lnk", true},
      {"a.lnk/b", false},
      {"a/blnk", false},
      // Protected names below the top are ordinary files.
      {"sub/config.ini", false},
      {"data/log/x", false},
      {"logs/a.txt", false},
      {"config.ini.bak", false},
      {"TalmoraLauncher.exe", false},
      {"Talmora.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProtected(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace talmora::manifest
