/*
 * Tests error values. Sentinels made by Error::New compare by identity. Errorf keeps every Error
 * argument as a cause, so Is searches the whole chain, while formatting only a Message string
 * breaks that link. As, ErrorCode and IsNotExist dig through wrapped causes down to typed nodes
 * and OS codes.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace talmora::core {
namespace {

const Error ErrA = Error::New("class a");
const Error ErrB = Error::New("class b");

TEST(Error, SentinelsAreIdentitiesNotTexts) {
  const Error lookalike = Error::New("class a");
  EXPECT_TRUE(Is(ErrA, ErrA));
  // Same text but a different identity, so Is fails even though the messages match.
  EXPECT_FALSE(Is(lookalike, ErrA));
  EXPECT_EQ(lookalike.Message(), ErrA.Message());
}

TEST(Error, ErrorfKeepsEveryErrorArgumentAsCause) {
  Error inner = Errorf("fetch manifest.json: {}", ErrA);
  Error both = Errorf("{}: {}", inner, ErrB);
  EXPECT_EQ(both.Message(), "fetch manifest.json: class a: class b");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));
  // The causes are the direct Error arguments, inner and ErrB; ErrA sits one level deeper.
  EXPECT_EQ(both.Causes().size(), 2u);
}

TEST(Error, PrintingTheMessageOnlyDoesNotWrap) {
  Error e = Errorf("saw {}", ErrA.Message());
  EXPECT_EQ(e.Message(), "saw class a");
  EXPECT_FALSE(Is(e, ErrA));
}

// A custom node type, so that As<T> is tested on a user-defined kind.
struct PathError : ErrorNode {
  std::string Path;
};

TEST(Error, AsFindsATypedErrorDeepInTheChain) {
  auto node = std::make_shared<PathError>();
  node->Text = "locked: x";
  node->Path = "x";
  node->Causes = {OsError("remove", "x", EACCES)};
  Error wrapped = Errorf("apply: {}", Error::FromNode(node));
  ASSERT_NE(As<PathError>(wrapped), nullptr);
  EXPECT_EQ(As<PathError>(wrapped)->Path, "x");
  ASSERT_TRUE(ErrorCode(wrapped).has_value());
  // The code comes from the OsError cause under the typed node, where EACCES maps to
  // permission_denied.
  EXPECT_EQ(*ErrorCode(wrapped), std::errc::permission_denied);
  EXPECT_FALSE(IsNotExist(wrapped));
  EXPECT_TRUE(IsNotExist(Errorf("a: {}", OsError("open", "/nope", ENOENT))));
}

TEST(Error, OptionalErrorIs) {
  std::optional<Error> none;
  // An empty optional matches no sentinel.
  EXPECT_FALSE(Is(none, ErrA));
  EXPECT_TRUE(Is(std::optional<Error>(Errorf("x: {}", ErrA)), ErrA));
}

}  // namespace
}  // namespace talmora::core
