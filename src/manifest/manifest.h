// The signed update documents: manifest.json (every file of one build) and base.json (the
// base package). This module is the gate between the network and the disk: nothing the
// update server names reaches the file system without passing it. Stateless; every
// function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talmora::manifest {

inline constexpr int Format = 1;
inline constexpr int BaseFormat = 1;
inline constexpr int64_t maxBaseSize = int64_t{1} << 36;  // 64 GiB

// One file of a build.
struct File {
  std::string Path;  // relative to the game folder, "/" between segments
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
};

struct Manifest {
  int Format = 0;
  int64_t Build = 0;
  std::string Created;  // RFC 3339; validated, not used otherwise
  std::vector<File> Files;
  std::vector<std::string> Delete;
};

struct Base {
  int Format = 0;
  int64_t Build = 0;
  std::string Key;  // "base/base-<digits>.zip", relative to the server's base URL
  int64_t Size = 0;
  std::string SHA256;
};

using PublicKey = std::array<unsigned char, 32>;

// Decode, then validate; a record is returned only when both pass.
[[nodiscard]] core::Expected<Manifest> Parse(std::string_view bytes);
// Decode only: the record still has to pass Validate before anything may use it. Parse is
// Decode then Validate, with the same errors.
[[nodiscard]] core::Expected<Manifest> Decode(std::string_view bytes);
[[nodiscard]] core::Expected<Base> ParseBase(std::string_view bytes);
[[nodiscard]] core::Status Validate(const Manifest& m);
[[nodiscard]] core::Status ValidateBase(const Base& b);
[[nodiscard]] bool IsBaseKey(std::string_view key);

// Plain Ed25519 (RFC 8032) over the exact document bytes.
[[nodiscard]] core::Status Verify(std::string_view publicKey, std::string_view document,
                                  std::string_view signature);
// 64 hex digits (either case, blanks around allowed) to the 32 key bytes.
[[nodiscard]] core::Expected<PublicKey> ParsePublicKey(std::string_view text);

// Install path rules: every path the server names must pass before it is used.
[[nodiscard]] core::Status ValidPath(std::string_view path);
[[nodiscard]] bool IsProtected(std::string_view path);

// True for exactly 64 characters from 0-9 and a-f.
[[nodiscard]] bool validHash(std::string_view text);

}  // namespace talmora::manifest
