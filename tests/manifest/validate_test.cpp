/*
 * Tests manifest and base-package validation. Validate checks a Manifest's format, build and
 * created time. It then checks each file's path, size and digest in list order, then
 * file-and-folder clashes, then the delete list. It returns the first failure with a "manifest:"
 * prefix and the failing rule kept as its single cause. ValidateBase, IsBaseKey and validHash
 * check the base-package record, its storage key and the text form of a SHA-256. validManifest and
 * withFiles build a passing manifest that each case breaks in one place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/text.h"
#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

// A digest validHash accepts: 64 lower-case hex characters. Its value plays no part.
const std::string hash(64, 'a');

std::string errorText(const core::Status& status) { return status ? "" : status.error().Message(); }

// The smallest manifest Validate accepts: format 1, build 1, a well-formed created time, and no
// files or deletes.
Manifest validManifest() {
  Manifest m;
  m.Format = 1;
  m.Build = 1;
  m.Created = "2024-05-01T10:00:00Z";
  return m;
}

// Each path gets size 1 and the shared good digest, so only the paths and deletes decide the
// outcome. The vector is taken by value so its strings can be moved into the files.
Manifest withFiles(std::vector<std::string> paths, std::vector<std::string> deletes = {}) {
  Manifest m = validManifest();
  for (std::string& path : paths) m.Files.push_back({std::move(path), 1, hash});
  m.Delete = std::move(deletes);
  return m;
}

TEST(Validate, RulesInOrder) {
  struct Case {
    const char* name;
    Manifest manifest;
    std::string want;
  };
  // Builds a case from the valid manifest plus one change. Lambdas that use the comma operator set
  // two bad fields at once, to show which rule is reported first.
  auto changed = [](std::function<void(Manifest&)> change) {
    Manifest m = validManifest();
    change(m);
    return m;
  };
  const std::string upper = "A" + hash.substr(1);
  // Duplicates are compared after Unicode case folding, and the later entry is the one named. They
  // are found while files are still being read in order: "A" is reported before the bad "/b" after
  // it, and before any file-and-folder clash. A clash is named by its folded prefix, and the
  // prefix first in byte order is chosen whatever the list order. "data-1/y" sorts between "data"
  // and "data/x.bin", because '-' comes before '/', yet the clash is still found. Names such as
  // database or data.x do not lie under data.
  const Case cases[] = {
      {"no files or deletes", validManifest(), ""},
      {"format 0", changed([](Manifest& m) { m.Format = 0; }), "manifest: unsupported format 0"},
      {"format 2", changed([](Manifest& m) { m.Format = 2; }), "manifest: unsupported format 2"},
      {"format before build", changed([](Manifest& m) { m.Format = 3, m.Build = 0; }),
       "manifest: unsupported format 3"},
      {"build 0", changed([](Manifest& m) { m.Build = 0; }), "manifest: build must be >= 1"},
      {"build negative", changed([](Manifest& m) { m.Build = -4; }),
       "manifest: build must be >= 1"},
      {"created empty", changed([](Manifest& m) { m.Created = ""; }),
       R"(manifest: bad created time: parsing time "": want a date YYYY-MM-DD)"},
      {"build before created", changed([](Manifest& m) { m.Build = 0, m.Created = ""; }),
       "manifest: build must be >= 1"},
      {"file path", withFiles({"/x.pak"}), R"(manifest: file: path "/x.pak" is absolute)"},
      {"protected file", withFiles({"Config.ini"}),
       R"(manifest: file: path "Config.ini" is protected)"},
      {"negative size", changed([](Manifest& m) {
         // A negative size is refused and named by the file's path.
         m.Files = {{"a.txt", -1, hash}};
       }),
       R"(manifest: "a.txt": negative size)"},
      {"sizes past 63 bits in all", changed([](Manifest& m) {
         // Sizes are totalled in 64 bits. INT64_MAX plus 1 would overflow, so the file that pushes
         // the total over, b.txt, is the one named.
         m.Files = {{"a.txt", INT64_MAX, hash}, {"b.txt", 1, hash}};
       }),
       R"(manifest: "b.txt": total size too large)"},
      {"sizes that just fit", changed([](Manifest& m) {
         // INT64_MAX - 1 plus 1 is exactly INT64_MAX, the largest total that fits, so this passes.
         m.Files = {{"a.txt", INT64_MAX - 1, hash}, {"b.txt", 1, hash}};
       }),
       ""},
      {"size 0", changed([](Manifest& m) {
         // An empty file is valid; only sizes below zero are refused.
         m.Files = {{"a.txt", 0, hash}};
       }),
       ""},
      {"path before size", changed([](Manifest& m) {
         // The path, the size and the digest are all bad here, and the path error is reported, so
         // within a file the path is checked first.
         m.Files = {{"a//b", -1, ""}};
       }),
       R"(manifest: file: path "a//b" has an empty segment)"},
      {"size before digest", changed([](Manifest& m) {
         // With the path good, the negative size is reported ahead of the empty digest.
         m.Files = {{"a.txt", -1, ""}};
       }),
       R"(manifest: "a.txt": negative size)"},
      {"digest upper case", changed([&](Manifest& m) {
         // Digests are case-sensitive: a single upper-case hex letter makes one invalid.
         m.Files = {{"a.txt", 1, upper}};
       }),
       R"(manifest: "a.txt": bad sha256)"},
      {"digest 63", changed([](Manifest& m) {
         // The digest must have exactly 64 characters: one fewer here, one more in the next case,
         // and both are refused.
         m.Files = {{"a.txt", 1, hash.substr(1)}};
       }),
       R"(manifest: "a.txt": bad sha256)"},
      {"digest 65", changed([](Manifest& m) {
         m.Files = {{"a.txt", 1, hash + "a"}};
       }),
       R"(manifest: "a.txt": bad sha256)"},
      {"files in list order", withFiles({"ok.txt", "b?", "/c"}),
       R"(manifest: file: path "b?" has forbidden characters)"},
      {"duplicate across case", withFiles({"Data/A.txt", "data/a.TXT"}),
       R"(manifest: duplicate path "data/a.TXT")"},
      {"duplicate across Unicode case", withFiles({"\xc3\x84.txt", "\xc3\xa4.txt"}),
       "manifest: duplicate path \"\xc3\xa4.txt\""},
      {"duplicate through the Kelvin sign", withFiles({"k.txt", "\xe2\x84\xaa.txt"}),
       "manifest: duplicate path \"\xe2\x84\xaa.txt\""},
      {"duplicate before file and folder", withFiles({"data", "data/x", "DATA"}),
       R"(manifest: duplicate path "DATA")"},
      {"later entry checked after a duplicate", withFiles({"a", "A", "/b"}),
       R"(manifest: duplicate path "A")"},
      {"file inside file", withFiles({"data", "data/x.bin"}),
       R"(manifest: "data" is both a file and a folder)"},
      {"another path sorts between", withFiles({"Data", "data-1/y", "data/x.bin"}),
       R"(manifest: "data" is both a file and a folder)"},
      {"deeper file listed first", withFiles({"a/b/c/d", "A/B"}),
       R"(manifest: "a/b" is both a file and a folder)"},
      {"first in byte order is named", withFiles({"b", "b/x", "a/b", "a/b/c", "a", "c/d"}),
       R"(manifest: "a" is both a file and a folder)"},
      {"similar names are not folders", withFiles({"data", "data-1/y", "database", "data.x/z"}),
       ""},
      {"file and folder before deletes", withFiles({"data", "data/x"}, {"/bad"}),
       R"(manifest: "data" is both a file and a folder)"},
      {"protected delete", withFiles({}, {"config.ini"}),
       R"(manifest: delete: path "config.ini" is protected)"},
      {"empty delete", withFiles({}, {"old.txt", ""}), "manifest: delete: empty path"},
      {"delete twice", withFiles({}, {"old/a", "OLD/A"}),
       R"(manifest: delete path "OLD/A" is duplicated or still a file)"},
      {"delete still a file", withFiles({"data/a.txt"}, {"Data/A.TXT"}),
       R"(manifest: delete path "Data/A.TXT" is duplicated or still a file)"},
      {"delete a folder holding files", withFiles({"data/a.txt"}, {"data", "old.txt"}), ""},
  };
  // Deletes are checked after all files. They go through the same path rules under a "delete:"
  // prefix, so protected and empty paths are refused. A delete that repeats another delete, or
  // names a listed file under case folding, is refused. Deleting a folder that still holds listed
  // files is allowed.
  for (const Case& c : cases) EXPECT_EQ(errorText(Validate(c.manifest)), c.want) << c.name;
}

TEST(Validate, WrapsTheRuleThatFailed) {
  // The outer error keeps the rule's own message as its only cause, without the "manifest: file:"
  // prefix, so callers can show the bare reason.
  auto status = Validate(withFiles({"a/../b"}));
  ASSERT_FALSE(status);
  ASSERT_EQ(status.error().Causes().size(), 1u);
  EXPECT_EQ(status.error().Causes()[0].Message(), R"(path "a/../b" has a ".." segment)");

  Manifest m = validManifest();
  // Text that is not a time at all fails at the first check, the shape of the date.
  m.Created = "yesterday";
  status = Validate(m);
  ASSERT_FALSE(status);
  ASSERT_EQ(status.error().Causes().size(), 1u);
  EXPECT_EQ(status.error().Causes()[0].Message(),
            R"(parsing time "yesterday": want a date YYYY-MM-DD)");
}

TEST(Validate, CreatedTime) {
  struct Case {
    std::string created, want;  // want: the time parser's reason, or empty
  };
  // The created time needs a four-digit year and two-digit month and day, checked against month
  // lengths and leap years, including the century rule. Then comes an upper-case T and a two-digit
  // HH:MM:SS with no second 60. Fractional seconds may follow a dot, with any number of digits but
  // at least one. The zone is Z or a sign with hh:mm, the hour below 24 and the minute below 60.
  // Nothing may follow the zone, not even a space or a NUL byte.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", ""},
      {"2024-05-01T10:00:00.5Z", ""},
      {"2024-05-01T10:00:00.123456789123+00:00", ""},
      {"2024-05-01T10:00:00+02:00", ""},
      {"2024-05-01T10:00:00-07:30", ""},
      {"2024-02-29T23:59:59Z", ""},
      {"2000-02-29T00:00:00Z", ""},
      {"0000-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59-23:59", ""},
      {"", "want a date YYYY-MM-DD"},
      {"24-05-01T10:00:00Z", "want a date YYYY-MM-DD"},
      {"2024-5-01T10:00:00Z", "want a date YYYY-MM-DD"},
      {"2024/05/01T10:00:00Z", "want a date YYYY-MM-DD"},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"2024-00-01T10:00:00Z", "month out of range"},
      {"2024-04-31T10:00:00Z", "day out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"1900-02-29T10:00:00Z", "day out of range"},
      {"2024-05-00T10:00:00Z", "day out of range"},
      {"2024-05-01", "want T between date and time"},
      {"2024-05-01t10:00:00Z", "want T between date and time"},
      {"2024-05-01 10:00:00Z", "want T between date and time"},
      {"2024-05-01T10:00Z", "want a time HH:MM:SS"},
      {"2024-05-01T1:00:00Z", "want a time HH:MM:SS"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2024-05-01T23:59:60Z", "second out of range"},
      {"2024-05-01T10:00:00", "want a zone Z or +hh:mm"},
      {"2024-05-01T10:00:00z", "want a zone Z or +hh:mm"},
      {"2024-05-01T10:00:00+0200", "want a zone Z or +hh:mm"},
      {"2024-05-01T10:00:00+02", "want a zone Z or +hh:mm"},
      {"2024-05-01T10:00:00,5Z", "want a zone Z or +hh:mm"},
      {"2024-05-01T10:00:00.Z", "want digits after the decimal point"},
      {"2024-05-01T10:00:00+24:00", "zone hour out of range"},
      {"2024-05-01T10:00:00+02:60", "zone minute out of range"},
      {"2024-05-01T10:00:00Z ", "extra text after the zone"},
      {"2024-05-01T10:00:00+02:00Z", "extra text after the zone"},
      {std::string("2024-05-01T10:00:00Z\0", 21), "extra text after the zone"},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Created = c.created;
    // The expected text is rebuilt with core::Quote, so unusual characters such as the trailing
    // NUL are quoted the same way Validate quotes them.
    const std::string want = c.want.empty() ? ""
                                            : "manifest: bad created time: parsing time " +
                                                  core::Quote(c.created) + ": " + c.want;
    EXPECT_EQ(errorText(Validate(m)), want) << c.created;
  }
}

TEST(ValidateBase, RulesInOrder) {
  struct Case {
    int format;
    int64_t build;
    std::string key;
    int64_t size;
    std::string sha256, want;
  };
  // A base is checked as format, build, key, size, then digest. Cases set later fields bad as
  // well, so only the earliest rule can report. Sizes from 1 to 68719476736 (2^36) are accepted;
  // zero, negatives and one more than that are refused.
  const Case cases[] = {
      {1, 1, "base/base-7.zip", 1, hash, ""},
      {1, 9, "base/base-0001.zip", 68719476736, hash, ""},
      {1, 1, "base/base-7.zip", 68719476737, hash, "base: bad size 68719476737"},
      {1, 1, "base/base-7.zip", 0, hash, "base: bad size 0"},
      {1, 1, "base/base-7.zip", -1, hash, "base: bad size -1"},
      {0, 1, "base/base-7.zip", 1, hash, "base: unsupported format 0"},
      {2, 0, "", 0, "", "base: unsupported format 2"},
      {1, 0, "", 0, "", "base: build must be >= 1"},
      {1, 1, "base/Base-7.zip", 0, "", R"(base: invalid key "base/Base-7.zip")"},
      {1, 1, "", 1, hash, R"(base: invalid key "")"},
      {1, 1, "base/base-7.zip", 0, "", "base: bad size 0"},
      {1, 1, "base/base-7.zip", 1, hash.substr(1), "base: bad sha256"},
      {1, 1, "base/base-7.zip", 1, "", "base: bad sha256"},
  };
  for (const Case& c : cases) {
    const Base base{c.format, c.build, c.key, c.size, c.sha256};
    EXPECT_EQ(errorText(ValidateBase(base)), c.want) << c.want;
  }
}

TEST(IsBaseKey, WholeKeyAsciiDigitsCaseSensitive) {
  struct Case {
    std::string key;
    bool want;
  };
  // The whole key must be base/base-<digits>.zip, case-sensitive, with at least one ASCII digit
  // and nothing else in that place: no sign, no space, no non-ASCII digit. The number of digits
  // has no upper limit.
  const Case cases[] = {
      {"base/base-7.zip", true},
      {"base/base-0001.zip", true},
      {"base/base-123456789012345678901234567890.zip", true},
      {"base/base-.zip", false},
      {"base/Base-7.zip", false},
      {"BASE/base-7.zip", false},
      {"base/base-7.ZIP", false},
      {"/base/base-7.zip", false},
      {"base/base-7.zip.part", false},
      {"base/base-7.zip/", false},
      {"xbase/base-7.zip", false},
      {" base/base-7.zip", false},
      {"base/base-7.zip\n", false},
      {"base/base-7a.zip", false},
      {"base/base--7.zip", false},
      {"base/base-+7.zip", false},
      {"base/base-7 .zip", false},
      {"base/base-\xd9\xa3.zip", false},      // ARABIC-INDIC DIGIT THREE
      {"base/base-\xef\xbc\x97.zip", false},  // FULLWIDTH DIGIT SEVEN
      {"base/base-7xzip", false},
      {"base/base-zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBaseKey(c.key), c.want) << c.key;
}

TEST(ValidHash, SixtyFourLowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool want;
  };
  // Length is counted in bytes. A 64-byte string whose last two bytes form one non-ASCII character
  // is refused, as is an upper-case hex letter anywhere.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {hash, true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeF", false},
      {hash.substr(1), false},
      {hash + "a", false},
      {hash.substr(1) + "g", false},
      {hash.substr(1) + " ", false},
      {std::string(62, 'a') + "\xc3\xa4", false},  // 64 bytes, 63 characters
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHash(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace talmora::manifest
