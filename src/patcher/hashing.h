// Content hashes of installed and downloaded files. Safe from any number of threads.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// The file's SHA-256 as 64 lower-case hex digits, through the Hash setting when it is set.
[[nodiscard]] core::Expected<std::string> hashFile(const Updater& u, const std::string& path);

// Streams the file through SHA-256 with a buffer reused per thread, so memory stays flat
// whatever the file's size. A file that changes while it is read yields some digest or a
// read error, never a crash.
[[nodiscard]] core::Expected<std::string> sha256File(const std::string& path);
// The same, asking `ctx` before every read: a cancelled context ends it with its error.
[[nodiscard]] core::Expected<std::string> sha256File(const std::string& path,
                                                     const core::Context& ctx);
// Digest bytes as lower-case hex digits.
[[nodiscard]] std::string hexDigest(const unsigned char* digest, size_t length);

}  // namespace talmora::patcher
