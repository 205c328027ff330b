/*
 * Tests manifest and base parsing against JSON text, checking both the fields that Parse and
 * ParseBase fill and the exact wording of their errors. Most cases are built from the shared head
 * fragment through manifestWith, and each table is compared with errorText, which turns success
 * into an empty string. The cases show the order the parser keeps: reading the JSON, matching keys
 * without regard to case with the later key winning, null leaving a field at zero, checking for
 * trailing data, and validating only after that. Syntax errors come back as "manifest: json: "
 * around the parser's own wording, with that wording as the single cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

// Stands in for every sha256 value; 64 characters is the length of a hex SHA-256 digest, so the
// digest field passes wherever it is read.
const std::string hash(64, 'a');
// An unclosed manifest with format 1, build 1 and a created time. Callers either close it with "}"
// or add more keys through manifestWith; build 1 is the smallest value validation accepts.
const std::string head = R"({"format":1,"build":1,"created":"2024-05-01T10:00:00Z")";

// The text in more must begin with a comma. For example, manifestWith(",\"build\":5") gives head
// plus ,"build":5}, and the later build replaces head's 1.
std::string manifestWith(const std::string& more) { return head + more + "}"; }

// Lets the case tables use "" for a document that should parse, so a case that parses when it
// should not shows up as a mismatch against the expected message.
template <class T>
std::string errorText(const core::Expected<T>& result) {
  return result ? "" : result.error().Message();
}

TEST(Parse, ReadsAValidManifest) {
  // Written out in full instead of from head so that build can be 42. The second file also shows
  // that a size of 0 is accepted.
  const std::string doc = R"({"format":1,"build":42,"created":"2024-05-01T10:00:00Z",)"
                          R"("files":[{"path":"Talmora.exe","size":10,"sha256":")" +
                          hash + R"("},{"path":"data/x.pak","size":0,"sha256":")" + hash +
                          R"("}],"delete":["old.pak","data/gone"]})";
  auto m = Parse(doc);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Build, 42);
  EXPECT_EQ(m->Created, "2024-05-01T10:00:00Z");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "Talmora.exe");
  EXPECT_EQ(m->Files[0].Size, 10);
  EXPECT_EQ(m->Files[0].SHA256, hash);
  EXPECT_EQ(m->Files[1].Path, "data/x.pak");
  EXPECT_EQ(m->Files[1].Size, 0);
  EXPECT_EQ(m->Delete, (std::vector<std::string>{"old.pak", "data/gone"}));
}

// Key case, repeated keys and nulls, seen through the fields they set.
TEST(Parse, ReadingRules) {
  // build and files are the expected Build and Files.size() once the document has parsed.
  struct Case {
    const char* name;
    std::string doc;
    int64_t build;
    size_t files;
  };
  const std::string file = R"({"path":"a","size":1,"sha256":")" + hash + R"("})";
  const std::string other = R"({"path":"b","size":1,"sha256":")" + hash + R"("})";
  // In the key-case cases the last occurrence wins whatever its case: "build":9 followed by
  // "BUILD":3 gives 3. A later null clears a list, so one file followed by "files":null gives 0. A
  // -0 is taken as an integer, then replaced by 4.
  const Case cases[] = {
      {"no files or delete keys", head + "}", 1, 0},
      {"key case", R"({"FORMAT":1,"Build":7,"CreaTed":"2024-05-01T10:00:00Z"})", 7, 0},
      {"later key wins", manifestWith(R"(,"build":5,"build":6)"), 6, 0},
      {"later key wins across case", manifestWith(R"(,"Build":1,"build":2)"), 2, 0},
      {"later key wins across case, downward", manifestWith(R"(,"build":9,"BUILD":3)"), 3, 0},
      {"later files list wins",
       manifestWith(R"(,"files":[)" + file + "," + other + R"(],"Files":[)" + other + "]"), 1, 1},
      {"null files", manifestWith(R"(,"files":[)" + file + R"(],"files":null)"), 1, 0},
      {"null delete", manifestWith(R"(,"delete":null)"), 1, 0},
      {"file keys in any case",
       manifestWith(R"(,"files":[{"PATH":"a","Size":1,"SHA256":")" + hash + R"("}])"), 1, 1},
      {"newline after", head + "}\n", 1, 0},
      {"white space around", " \t\r\n" + head + "} \t\r\n", 1, 0},
      {"largest build",
       R"({"format":1,"build":9223372036854775807,)"
       R"("created":"2024-05-01T10:00:00Z"})",
       INT64_MAX, 0},
      {"negative zero", manifestWith(R"(,"build":-0,"build":4)"), 4, 0},
  };
  // ASSERT_TRUE stops the whole test at the first document that fails to parse, and the case name
  // in the message identifies which one.
  for (const Case& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->Build, c.build) << c.name;
    EXPECT_EQ(m->Files.size(), c.files) << c.name;
  }
}

// The publisher's own spelling and other spellings of the same document read the same.
TEST(Parse, EverySpellingOfADocumentGivesTheSameRecord) {
  // A file-object fragment without braces, so it can sit anywhere among a file's keys.
  const std::string sha = R"("sha256":")" + hash + R"(")";
  // The reference spelling: lower-case keys, newlines between entries and a non-ASCII path written
  // as raw UTF-8.
  const std::string plain = R"({"format":1,"build":42,"created":"2024-05-01T10:00:00Z","files":[)"
                            "\n"
                            R"({"path":"data/x.pak","size":10,)" +
                            sha + "},\n" + R"({"path":"données/日.pak","size":0,)" + sha +
                            "}\n" + R"(],"delete":["old.pak"]})" + "\n";
  const std::vector<std::string> others = {
      R"({"FORMAT":1,"Build":42,"created":"2024-05-01T10:00:00Z","files":[{"path":"d\u0061ta/x.pak",)"
      R"("size":10,)" +
          sha + R"(},{"sha256":")" + hash +
          R"(","size":0,"path":"donn\u00e9es/\u65e5.pak"}],"delete":["old.pak"]})",
      R"({ "build" : 1 , "format" : 1, "build": 42, "created": "2024-05-01T10:00:00Z", )"
      R"("delete": null, "files": [ { "path": "data/x.pak", "size": 10, )" +
          sha + R"( }, { "path": "données/日.pak", "size": -0, )" + sha +
          R"( } ], "delete": [ "old.pak" ] })",
  };
  auto want = Parse(plain);
  ASSERT_TRUE(want) << want.error().Message();
  // Checking the count here lets the loop below compare files index by index against want.
  ASSERT_EQ(want->Files.size(), 2u);
  for (const std::string& doc : others) {
    SCOPED_TRACE(doc);
    auto got = Parse(doc);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Format, want->Format);
    EXPECT_EQ(got->Build, want->Build);
    EXPECT_EQ(got->Created, want->Created);
    ASSERT_EQ(got->Files.size(), want->Files.size());
    // Files are compared by position, so parsing must keep entries in document order.
    for (size_t i = 0; i < got->Files.size(); ++i) {
      EXPECT_EQ(got->Files[i].Path, want->Files[i].Path);
      EXPECT_EQ(got->Files[i].Size, want->Files[i].Size);
      EXPECT_EQ(got->Files[i].SHA256, want->Files[i].SHA256);
    }
    EXPECT_EQ(got->Delete, want->Delete);
  }
}

TEST(Parse, Errors) {
  struct Case {
    const char* name;
    std::string doc, want;
  };
  // 100000 opening brackets and no closing ones. Each case that uses it expects a type error at
  // the first bracket, which means the parser decides the type before reading the nested content.
  const std::string deep(100000, '[');
  const Case cases[] = {
      // Anything but white space after the object.
      {"second object", head + "}{}", "manifest: trailing data"},
      {"stray brace", head + "}}", "manifest: trailing data"},
      {"stray bracket", head + "}]", "manifest: trailing data"},
      {"stray text", head + "} x", "manifest: trailing data"},
      {"NUL after", head + std::string("}\0", 2), "manifest: trailing data"},
      {"trailing before validation", R"({"format":2}})", "manifest: trailing data"},
      // Keys.
      {"unknown key", manifestWith(R"(,"builds":2)"), R"(manifest: json: unknown field "builds")"},
      {"unknown key in a file", manifestWith(R"(,"files":[{"path":"a","name":"b"}])"),
       R"(manifest: json: unknown field "name" in files[0])"},
      {"base key in a manifest", manifestWith(R"(,"key":"base/base-1.zip")"),
       R"(manifest: json: unknown field "key")"},
      {"unknown key with odd bytes", manifestWith(",\"\\u0000\\t\":1"),
       R"(manifest: json: unknown field "\x00\t")"},
      // Integers only, and only where they fit.
      {"fraction", manifestWith(R"(,"build":1.0)"),
       R"(manifest: json: field "build" takes an integer, not 1.0)"},
      {"exponent", manifestWith(R"(,"build":1e3)"),
       R"(manifest: json: field "build" takes an integer, not 1e3)"},
      {"upper-case exponent", manifestWith(R"(,"build":2E0)"),
       R"(manifest: json: field "build" takes an integer, not 2E0)"},
      {"string number", manifestWith(R"(,"build":"2")"),
       R"(manifest: json: field "build" takes an integer, not a string)"},
      {"bool", manifestWith(R"(,"format":true)"),
       R"(manifest: json: field "format" takes an integer, not a boolean)"},
      {"array for integer", manifestWith(R"(,"build":[1])"),
       R"(manifest: json: field "build" takes an integer, not an array)"},
      {"object for integer", manifestWith(R"(,"build":{})"),
       R"(manifest: json: field "build" takes an integer, not an object)"},
      {"past int64", manifestWith(R"(,"build":9223372036854775808)"),
       R"(manifest: json: field "build": 9223372036854775808 does not fit)"},
      {"past uint64", manifestWith(R"(,"build":123456789012345678901234567890)"),
       R"(manifest: json: field "build": 123456789012345678901234567890 does not fit)"},
      {"below int64", manifestWith(R"(,"build":-9223372036854775809)"),
       R"(manifest: json: field "build": -9223372036854775809 does not fit)"},
      {"format past int", manifestWith(R"(,"format":4294967297)"),
       R"(manifest: json: field "format": 4294967297 does not fit)"},
      {"file size fraction", manifestWith(R"(,"files":[{"size":1.5}])"),
       R"(manifest: json: field "files[0].size" takes an integer, not 1.5)"},
      {"number for string", manifestWith(R"(,"created":5)"),
       R"(manifest: json: field "created" takes a string, not a number)"},
      {"object for files", manifestWith(R"(,"files":{})"),
       R"(manifest: json: field "files" takes an array of objects, not an object)"},
      {"string in files", manifestWith(R"(,"files":[null,"a"])"),
       R"(manifest: json: files[1] is a string, not an object)"},
      {"number in delete", manifestWith(R"(,"delete":["a",1])"),
       R"(manifest: json: delete[1] is a number, not a string)"},
      {"array in delete", manifestWith(R"(,"delete":[[]])"),
       R"(manifest: json: delete[0] is an array, not a string)"},
      // Not an object.
      {"array", "[]", "manifest: json: document is an array, not an object"},
      {"null", "null", "manifest: json: document is null, not an object"},
      {"number", "1", "manifest: json: document is a number, not an object"},
      {"string", R"("x")", "manifest: json: document is a string, not an object"},
      // Deep nesting stops at the first level the documents do not have.
      {"deep array", deep, "manifest: json: document is an array, not an object"},
      {"deep value", manifestWith(R"(,"build":)" + deep),
       R"(manifest: json: field "build" takes an integer, not an array)"},
      {"deep files", manifestWith(R"(,"files":)" + deep),
       "manifest: json: files[0] is an array, not an object"},
      {"deep unknown", R"({"x":)" + deep, R"(manifest: json: unknown field "x")"},
      // Null leaves zero, which validation then refuses.
      {"null build", manifestWith(R"(,"build":null)"), "manifest: build must be >= 1"},
      {"later null wins", manifestWith(R"(,"build":5,"Build":null)"),
       "manifest: build must be >= 1"},
      {"null created", manifestWith(R"(,"created":null)"),
       R"(manifest: bad created time: parsing time "": want a date YYYY-MM-DD)"},
      {"null file", manifestWith(R"(,"files":[null])"), "manifest: file: empty path"},
      {"null delete entry", manifestWith(R"(,"delete":[null])"), "manifest: delete: empty path"},
      {"empty object", "{}", "manifest: unsupported format 0"},
      // Escaped control characters reach the path rules.
      {"escaped NUL in a path", manifestWith(R"(,"files":[{"path":"a\u0000b"}])"),
       R"(manifest: file: path "a\x00b" has forbidden characters)"},
      {"validation runs", manifestWith(R"(,"delete":["config.ini"])"),
       R"(manifest: delete: path "config.ini" is protected)"},
  };
  // Compares the whole message, not a fragment, because this text is produced by this code rather
  // than by the JSON parser.
  for (const Case& c : cases) EXPECT_EQ(errorText(Parse(c.doc)), c.want) << c.name;
}

// The parser's own syntax messages: worded by it, but always inside "manifest: %w".
TEST(Parse, SyntaxErrorsSayWhatWentWrong) {
  struct Case {
    const char* name;
    // contains is only a fragment, because the parser words these messages itself.
    std::string doc, contains;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"truncated", R"({"format":1,"build")", "unexpected end of input"},
      {"truncated string", R"({"format":1,"created":"2024)", "missing closing quote"},
      {"raw NUL in a string", std::string(R"({"created":"a)") + '\0' + R"("})",
       "control character"},
      {"invalid UTF-8", "{\"files\":[{\"path\":\"a\xff\"}]}", "ill-formed UTF-8"},
      {"lone surrogate", R"({"created":"\ud800"})", "surrogate"},
      {"byte order mark", "\xEF\xBB\xBF" + head + "}", "byte order mark"},
      {"comment", "/* x */" + head + "}", "invalid literal"},
      {"single quotes", "{'format':1}", "invalid literal"},
      {"trailing comma", head + ",}", "expected string literal"},
      {"leading zero", manifestWith(R"(,"build":01)"), "syntax error"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_FALSE(m) << c.name;
    const std::string& text = m.error().Message();
    EXPECT_TRUE(text.starts_with("manifest: json: ")) << c.name << ": " << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
    // Exactly one cause is expected, and its message must equal the full text without the leading
    // "manifest: ", so the cause itself begins with "json: ".
    ASSERT_EQ(m.error().Causes().size(), 1u) << c.name;
    EXPECT_EQ("manifest: " + m.error().Causes()[0].Message(), text) << c.name;
  }
}

TEST(Parse, SyntaxErrorDoesNotRepeatALongToken) {
  // A 1 MiB string that ends in the invalid byte 0xff. The message must stay under 300 bytes, so
  // the offending token is not echoed back in full.
  const std::string longString(1 << 20, 'a');
  auto m = Parse(R"({"created":")" + longString + "\xff\"}");
  ASSERT_FALSE(m);
  EXPECT_LT(m.error().Message().size(), 300u) << m.error().Message().substr(0, 300);
}

TEST(Parse, MessagesClipLongKeysAndNumbers) {
  const std::string longKey(1 << 20, 'k');
  // The unknown key is clipped to its first 64 bytes followed by "...".
  EXPECT_EQ(errorText(Parse(manifestWith(",\"" + longKey + "\":1"))),
            "manifest: json: unknown field \"" + longKey.substr(0, 64) + "...\"");
  // 300 nines are far past uint64, so they take the "does not fit" path, clipped the same way.
  const std::string longNumber(300, '9');
  EXPECT_EQ(errorText(Parse(manifestWith(R"(,"build":)" + longNumber))),
            "manifest: json: field \"build\": " + longNumber.substr(0, 64) + "... does not fit");
  // Past the range of a double the parser itself refuses the number.
  const std::string hugeNumber(1 << 20, '9');
  EXPECT_EQ(errorText(Parse(manifestWith(R"(,"build":)" + hugeNumber))),
            "manifest: json: number overflow parsing '" + hugeNumber.substr(0, 64) + "...'");
}

TEST(Parse, LargeDocuments) {
  // 64 << 20 is 67108864 bytes. Both documents built from it must be handled without recursion or
  // quadratic work for the test to finish.
  constexpr size_t size = 64 << 20;
  // Nesting 64 MiB deep: refused at the first bracket, without recursion.
  EXPECT_EQ(errorText(Parse(manifestWith(R"(,"delete":[)" + std::string(size, '[')))),
            "manifest: json: delete[0] is an array, not a string");
  // 64 MiB of white space after the object is still only white space.
  auto m = Parse(head + "}" + std::string(size, ' '));
  EXPECT_TRUE(m) << m.error().Message();
  // A single x after 1 MiB of spaces is still trailing data, so the trailing check looks past any
  // amount of white space.
  EXPECT_EQ(errorText(Parse(head + "}" + std::string(1 << 20, ' ') + "x")),
            "manifest: trailing data");
}

TEST(ParseBase, ReadsAndValidates) {
  // Format 1 and build 3 with a key and digest but no size. The caller appends the size, and
  // leaving it out gives 0.
  auto base = [](const std::string& more) {
    return R"({"format":1,"build":3,"key":"base/base-3.zip","sha256":")" + hash + "\"" + more + "}";
  };
  // 68719476736 is 2^36. It is accepted, while 68719476737 in the table is refused, so the bound
  // is inclusive.
  auto b = ParseBase(base(R"(,"size":68719476736)"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Format, 1);
  EXPECT_EQ(b->Build, 3);
  EXPECT_EQ(b->Key, "base/base-3.zip");
  EXPECT_EQ(b->Size, 68719476736);
  EXPECT_EQ(b->SHA256, hash);

  struct Case {
    const char* name;
    std::string doc, want;
  };
  // "Kelvin sign" is accepted as the key field, so key matching folds case beyond ASCII. In "later
  // key wins" the error names the key rather than the size, which shows that Size:1 replaced
  // size:0 and that the later key replaced the lambda's key. The key value itself is checked
  // case-sensitively, which is why base/Base-3.zip is refused.
  const Case cases[] = {
      {"key case", base(R"(,"SIZE":5,"Key":"base/base-9.zip")"), ""},
      {"Kelvin sign folds onto k",
       base(",\"\xe2\x84\xaa"
            "ey\":\"base/base-1.zip\",\"size\":1"),
       ""},
      {"one byte more", base(R"(,"size":68719476737)"), "base: bad size 68719476737"},
      {"size 0", base(R"(,"size":0)"), "base: bad size 0"},
      {"size missing", base(""), "base: bad size 0"},
      {"later key wins", base(R"(,"size":0,"Size":1,"key":"base/Base-3.zip")"),
       R"(base: invalid key "base/Base-3.zip")"},
      {"trailing data", base(R"(,"size":1)") + "}", "base: trailing data"},
      {"unknown key", base(R"(,"size":1,"files":[])"), R"(base: json: unknown field "files")"},
      {"fraction", base(R"(,"size":1.5)"), R"(base: json: field "size" takes an integer, not 1.5)"},
      {"not an object", "[]", "base: json: document is an array, not an object"},
      {"empty object", "{}", "base: unsupported format 0"},
  };
  // Same comparison as the manifest table, with "base: " in place of "manifest: " as the prefix.
  for (const Case& c : cases) EXPECT_EQ(errorText(ParseBase(c.doc)), c.want) << c.name;
  // A truncated document fails in the JSON parser, whose wording is not fixed, so only the prefix
  // is checked.
  auto truncated = ParseBase(R"({"format":1,)");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Message().starts_with("base: json: "))
      << truncated.error().Message();
}

}  // namespace
}  // namespace talmora::manifest
