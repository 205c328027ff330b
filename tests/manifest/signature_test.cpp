/*
 * Tests the manifest signature check and public key parsing. Verify is run against the Ed25519
 * vectors and against a key generated at run time with OpenSSL, signing the document bytes exactly
 * as given. Every tampered input must produce one of two fixed messages: one for a key of the
 * wrong length, one for a signature that does not match. ParsePublicKey must accept exactly 64 hex
 * digits, in either case and with surrounding white space, and refuse everything else with one
 * message.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

// Reads two characters at a time as a base-16 number. The i + 1 < size bound drops a trailing odd
// digit, and std::stoi throws on a pair that does not start with a hex digit, so inputs must be
// well-formed hex. An empty input yields an empty string, which TEST 1 uses as its message.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string errorText(const core::Status& status) { return status ? "" : status.error().Message(); }

// RFC 8032, section 7.1: the message of TEST 1024 (1023 bytes).
constexpr std::string_view test1024Message =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12"
    "ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe57"
    "38829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338b"
    "bd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b8"
    "32f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
    "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53"
    "f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6"
    "079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553"
    "878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
    "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae078"
    "4504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8"
    "fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301"
    "651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd9"
    "04b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
    "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a"
    "3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a4"
    "3dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
    "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d9"
    "0d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef"
    "68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

// One vector kept as hex text; fromHex turns each field into raw bytes before Verify sees it.
struct Vector {
  const char* name;
  std::string_view publicKey, message, signature;  // hex
};
// The messages have zero, one, two and 1023 bytes, so Verify is checked from an empty message up
// to a long one.
constexpr Vector rfc8032Vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     test1024Message,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

TEST(Verify, AcceptsRfc8032VectorsAndRefusesAnyChangedBit) {
  for (const Vector& v : rfc8032Vectors) {
    SCOPED_TRACE(v.name);
    const std::string key = fromHex(v.publicKey);
    const std::string message = fromHex(v.message);
    const std::string signature = fromHex(v.signature);
    // Guards the decoding: a hex string of odd length would lose its last digit, and the vector
    // would then fail for the wrong reason.
    ASSERT_EQ(message.size(), v.message.size() / 2);
    EXPECT_EQ(errorText(Verify(key, message, signature)), "");

    std::string changedSignature = signature;
    // Each signature is 64 bytes, so byte 10 always lies inside it, and a single flipped bit must
    // be refused.
    changedSignature[10] ^= 0x01;
    EXPECT_EQ(errorText(Verify(key, message, changedSignature)),
              "manifest: signature does not match");
    // One appended byte must break the match, which shows the whole message is covered, even the
    // empty one of TEST 1.
    EXPECT_EQ(errorText(Verify(key, message + "x", signature)),
              "manifest: signature does not match");
    std::string changedKey = key;
    // The changed key still has 32 bytes, so Verify gets past the length check and reports a
    // mismatch. "bad public key" is kept for a key of the wrong length.
    changedKey[0] ^= 0x01;
    EXPECT_EQ(errorText(Verify(changedKey, message, signature)),
              "manifest: signature does not match");
  }
}

// A key made here, signing the way the publishing side does.
class GeneratedKey : public ::testing::Test {
 protected:
  // Makes a fresh Ed25519 key for each test and takes its 32-byte raw public key, the form Verify
  // takes. A fatal assertion here stops the test before its body runs.
  void SetUp() override {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key_);
    // size is in and out: it passes the buffer length in and receives the number of bytes written.
    size_t size = 32;
    publicKey_.resize(size);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(
                  key_.get(), reinterpret_cast<unsigned char*>(publicKey_.data()), &size),
              1);
  }

  // Ed25519 in OpenSSL takes a null digest and a single EVP_DigestSign over the whole message, not
  // streamed updates. The 64 raw bytes returned are what Verify checks.
  std::string Sign(std::string_view document) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(document.data()), document.size()),
        1);
    EXPECT_EQ(size, 64u);
    return signature;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::string publicKey_;
};

TEST_F(GeneratedKey, SignatureChecksAgainstTheExactBytes) {
  // The signature covers the raw JSON bytes, not a parsed form, so any byte added afterwards, such
  // as a line ending, must break it.
  const std::string document = R"({"format":1,"build":7,"created":"2024-05-01T10:00:00Z"})";
  const std::string signature = Sign(document);
  EXPECT_EQ(errorText(Verify(publicKey_, document, signature)), "");

  struct Case {
    const char* name;
    std::string key, document, signature, want;
  };
  // The cases split the two messages. A key that is not exactly 32 bytes is refused as a bad
  // public key even when the signature is also empty, so key length is checked first. A signature
  // of 63 or 65 bytes, an empty one, or a good signature checked with another valid key all give a
  // mismatch.
  const Case cases[] = {
      {"signature plus a line ending (65 bytes)", publicKey_, document, signature + "\n",
       "manifest: signature does not match"},
      {"63 bytes", publicKey_, document, signature.substr(0, 63),
       "manifest: signature does not match"},
      {"empty signature", publicKey_, document, "", "manifest: signature does not match"},
      {"document with a line ending added", publicKey_, document + "\n", signature,
       "manifest: signature does not match"},
      {"31-byte key", publicKey_.substr(0, 31), document, signature, "manifest: bad public key"},
      {"33-byte key", publicKey_ + "x", document, signature, "manifest: bad public key"},
      {"empty key, bad signature", "", document, "", "manifest: bad public key"},
      {"another key", fromHex(rfc8032Vectors[1].publicKey), document, signature,
       "manifest: signature does not match"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(Verify(c.key, c.document, c.signature)), c.want) << c.name;
  }
}

TEST(ParsePublicKey, DecodesSixtyFourHexDigits) {
  const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string bytes = fromHex(hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Leading and trailing spaces, tabs and CR/LF are trimmed and upper-case digits are accepted.
  // Each form must decode to the same 32 bytes.
  for (const std::string& text : {hex, "  " + hex + "  ", hex + "\n", "\t" + upper + "\r\n"}) {
    auto key = ParsePublicKey(text);
    ASSERT_TRUE(key) << text << ": " << key.error().Message();
    EXPECT_EQ(std::string(key->begin(), key->end()), bytes);
  }
}

TEST(ParsePublicKey, RefusesAnythingButThirtyTwoBytes) {
  const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // Too short, too long, odd length, a non-hex digit, a blank inside, or a 0x prefix: all are
  // refused with the same message.
  const std::string cases[] = {
      "",
      hex.substr(0, 62),
      hex + "00",
      hex.substr(0, 63),  // odd
      hex + "0",          // odd
      hex.substr(0, 63) + "g",
      hex.substr(0, 32) + " " + hex.substr(32),  // a blank inside
      "0x" + hex.substr(2),
  };
  for (const std::string& text : cases) {
    auto key = ParsePublicKey(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().Message(), "manifest: public key must be 32 hex bytes") << text;
  }
}

}  // namespace
}  // namespace talmora::manifest
