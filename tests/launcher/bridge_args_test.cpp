/*
 * Checks the decoders that turn a JSON-array argument list into typed parameters, and pins the
 * exact error texts they return. Each decoder first requires the text to be a JSON array, then
 * checks the element count, and only then converts the single element. Null converts to the zero
 * value of the target type. For settings objects, keys match without regard to case, unknown keys
 * are skipped, and a later duplicate key overrides an earlier one unless it is null.
 */
#include "launcher/bridge_args.h"

#include <gtest/gtest.h>

namespace talmora::launcher {
namespace {

// The count is checked before any element is converted. So "[null]" fails decodeNoArguments on
// count alone, and "[\"a\",\"b\"]" fails every one-parameter decoder even though each element is a
// valid string.
TEST(BridgeArgs, ArityIsCheckedBeforeAnythingIsDecoded) {
  EXPECT_TRUE(decodeNoArguments("[]").has_value());
  for (const char* args : {"[1]", "[null]"}) {
    EXPECT_EQ(decodeNoArguments(args).error(), "function arguments mismatch") << args;
  }
  for (const char* args : {"[]", "[\"a\",\"b\"]"}) {
    EXPECT_EQ(decodeString(args).error(), "function arguments mismatch") << args;
    EXPECT_EQ(decodeSettings(args).error(), "function arguments mismatch") << args;
    EXPECT_EQ(decodeInt64(args).error(), "function arguments mismatch") << args;
  }
  // Text that is not a JSON array at all gets a different message from a wrong count. This covers
  // empty input, an object, an unterminated array and a bare string.
  for (const char* args : {"", "{}", "[", "\"x\""}) {
    EXPECT_EQ(decodeNoArguments(args).error(), "json: the arguments are not a JSON array") << args;
  }
}

TEST(BridgeArgs, StringParameter) {
  EXPECT_EQ(decodeString(R"(["website"])").value(), "website");
  // A null element yields the empty string rather than an error.
  EXPECT_EQ(decodeString("[null]").value(), "");
  const std::pair<const char*, const char*> refused[] = {
      {"[7]", "json: cannot unmarshal number into value of type string"},
      {"[true]", "json: cannot unmarshal bool into value of type string"},
      {"[[\"a\"]]", "json: cannot unmarshal array into value of type string"},
      {"[{}]", "json: cannot unmarshal object into value of type string"},
  };
  // The message names the JSON kind that was found, not the value, so "[7]" reports "number".
  for (const auto& [args, text] : refused) EXPECT_EQ(decodeString(args).error(), text) << args;
}

TEST(BridgeArgs, WholeNumberParameter) {
  // A number with no fractional part, such as 1048576.0, is accepted as 1048576, and the largest
  // int64 decodes exactly.
  const std::pair<const char*, int64_t> decoded[] = {
      {"[2097152]", 2097152},   {"[0]", 0},   {"[null]", 0},
      {"[1048576.0]", 1048576}, {"[-5]", -5}, {"[9223372036854775807]", INT64_MAX}};
  for (const auto& [args, want] : decoded) EXPECT_EQ(decodeInt64(args).value(), want) << args;
  // A fraction, a value beyond int64 range (the unsigned maximum and 1e300 alike) and a non-number
  // kind are all refused. Every numeric failure shares one text, so a caller cannot tell a
  // fraction from an overflow.
  const std::pair<const char*, const char*> refused[] = {
      {"[1.5]", "json: cannot unmarshal number into value of type int64"},
      {"[18446744073709551615]", "json: cannot unmarshal number into value of type int64"},
      {"[1e300]", "json: cannot unmarshal number into value of type int64"},
      {"[\"2M\"]", "json: cannot unmarshal string into value of type int64"},
      {"[true]", "json: cannot unmarshal bool into value of type int64"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(decodeInt64(args).error(), text) << args;
}

TEST(BridgeArgs, SettingsObject) {
  struct Case {
    const char* args;
    app::Settings want;
  };
  // Each case lists the Settings the decoder must produce, in the order Resolution, Sound,
  // FreshLook.
  const Case cases[] = {
      {R"([{"resolution":"800x600","sound":true,"freshLook":true}])", {"800x600", true, true}},
      // Keys without regard to case; unknown keys ignored; missing keys stay empty.
      {R"([{"RESOLUTION":"1024x768","FreshLook":true,"volume":3}])", {"1024x768", false, true}},
      {R"([{"sound":true,"Sound":false}])", {"", false, false}},  // the later key wins
      {R"([{"sound":true,"Sound":null}])", {"", true, false}},    // null leaves it alone
      {"[null]", {}},
      {"[{}]", {}},
  };
  for (const Case& c : cases) {
    auto got = decodeSettings(c.args);
    ASSERT_TRUE(got.has_value()) << c.args << ": " << got.error();
    EXPECT_EQ(got->Resolution, c.want.Resolution) << c.args;
    EXPECT_EQ(got->Sound, c.want.Sound) << c.args;
    EXPECT_EQ(got->FreshLook, c.want.FreshLook) << c.args;
  }
  // A wrong kind for the whole value names the type Settings. A wrong kind inside the object names
  // the field by its JSON key, as Settings.<key>, together with the field's type. In the last case
  // only resolution is reported, although freshLook is wrong too.
  const std::pair<const char*, const char*> refused[] = {
      {"[5]", "json: cannot unmarshal number into value of type Settings"},
      {R"(["800x600"])", "json: cannot unmarshal string into value of type Settings"},
      {R"([{"sound":"yes"}])",
       "json: cannot unmarshal string into field Settings.sound of type bool"},
      {R"([{"resolution":800,"freshLook":1}])",
       "json: cannot unmarshal number into field Settings.resolution of type string"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(decodeSettings(args).error(), text) << args;
}

}  // namespace
}  // namespace talmora::launcher
