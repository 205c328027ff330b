/*
 * Drives fetchManifest against the test server: a manifest signed with the trusted key is parsed,
 * a key of the wrong length stops it before any request, and failures are retried or not by kind.
 * Unavailable, missing and wrongly signed documents take three requests before failing, while a
 * signed document with an unknown field fails on the first.
 */
#include <gtest/gtest.h>

#include "patcher/server_access.h"
#include "transfer_fixture.h"

namespace talmora::patcher {
namespace {

using testing::Answer;

constexpr std::string_view goodManifest =
    R"({"format":1,"build":7,"created":"2025-03-01T12:00:00Z","files":[)"
    R"({"path":"Talmora.exe","size":3,"sha256":")"
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    R"("}]})";

class FetchManifest : public TransferTest {
 protected:
  // Trusts the fixture key, so manifests signed with it verify.
  FetchManifest() { u.PubKey = key.Public(); }
  testing::TestKey key;
};

TEST_F(FetchManifest, SignedManifestIsParsed) {
  server.PublishManifest(key, std::string(goodManifest));
  auto m = fetchManifest(u, core::Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Build, 7);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "Talmora.exe");
}

TEST_F(FetchManifest, WithoutAKeyNothingIsAsked) {
  // 31 bytes is not a usable key length, so no request may be made.
  u.PubKey.resize(31);
  auto m = fetchManifest(u, core::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrNotConfigured);
  EXPECT_TRUE(server.Received().empty());
}

TEST_F(FetchManifest, AttemptsByKindOfFailure) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    int requests;  // of manifest.json
    bool ok;
    core::Error sentinel;
  };
  // A second key signs a well-formed manifest whose signature the updater must reject.
  testing::TestKey other;
  const std::vector<Case> cases = {
      {"two 503 then 200",
       [this] {
         server.PublishManifest(key, std::string(goodManifest));
         // The first two requests get 503 and the third gets the manifest.
         server.Queue("manifest.json", Answer::Status(503), 2);
       },
       3, true, ErrUnreachable},
      {"three 503",
       [this] {
         server.PublishManifest(key, std::string(goodManifest));
         server.Queue("manifest.json", Answer::Status(503), 3);
       },
       3, false, ErrUnreachable},
      {"404 is tried again too", [this] { server.Remove("manifest.json"); }, 3, false,
       ErrUnreachable},
      {"bad signature",
       [this, &other] { server.PublishManifest(other, std::string(goodManifest)); }, 3, false,
       ErrInvalidManifest},
      {"unknown field",
       [this] {
         std::string doc(goodManifest);
         // Inserted right after the opening brace; a signed document with a field the parser does
         // not know is rejected without a retry.
         doc.insert(1, R"("builds":1,)");
         server.PublishManifest(key, doc);
       },
       1, false, ErrInvalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the cases, so requests are counted as a difference.
    const int before = server.Requests("manifest.json");
    c.publish();
    auto m = fetchManifest(u, core::Context::Background());
    EXPECT_EQ(m.has_value(), c.ok);
    if (!m) {
      EXPECT_TRUE(core::Is(m.error(), c.sentinel)) << m.error().Message();
    }
    EXPECT_EQ(server.Requests("manifest.json") - before, c.requests);
  }
}

TEST_F(FetchManifest, NotFoundKeepsBothCausesThroughTheRetries) {
  // Nothing is published, so every attempt is answered 404, and the final error still matches both
  // the unreachable sentinel and the not-found cause.
  auto m = fetchManifest(u, core::Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(core::Is(m.error(), ErrUnreachable));
  EXPECT_TRUE(core::Is(m.error(), errNotFound));
}

}  // namespace
}  // namespace talmora::patcher
