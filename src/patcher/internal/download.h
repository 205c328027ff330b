// Downloads one file content into the state folder's tmp, named by its SHA-256, resuming
// from the bytes already on disk. Safe from many threads as long as each downloads a
// different content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/hashing.h"
#include "patcher/server_access.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// Told each change of a file's progress as a byte delta (negative when a download restarts).
using addFunc = std::function<void(int64_t delta)>;
// Sets a file's progress to an absolute position: the bytes of it on disk.
using setFunc = std::function<void(int64_t position)>;

// The path of the complete temporary file, whose content hashes to f.SHA256; tried three
// times with back-off. Bytes already in tmp count as done and are not fetched again.
[[nodiscard]] core::Expected<std::string> download(const Updater& u, const core::Context& ctx,
                                                   const manifest::File& f, const addFunc& add);
// One attempt: resumes, fetches, hashes. A wrong hash deletes the temporary file.
[[nodiscard]] attemptResult downloadAttempt(const Updater& u, const core::Context& ctx,
                                            const manifest::File& f, const std::string& tmp,
                                            const setFunc& setPos);
// Transfers the content into `tmp` from `offset` on (a Range request when offset > 0). A
// 200 answer rewrites the file from its start (and starts `hash` over); a 416 deletes it.
// Every byte written also goes to `hash` when there is one.
[[nodiscard]] attemptResult fetchInto(const Updater& u, const core::Context& ctx,
                                      const manifest::File& f, const std::string& tmp,
                                      int64_t offset, const setFunc& setPos,
                                      sha256Stream* hash = nullptr);

}  // namespace talmora::patcher
