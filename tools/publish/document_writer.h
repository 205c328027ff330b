// The bytes of the site's signed documents, written with the field names and number forms
// the launcher reads. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "manifest/manifest.h"

namespace talmora::publish {

// One file entry per line, so that two builds' manifests compare well with a text diff.
[[nodiscard]] std::string ManifestDocument(const manifest::Manifest& m);
[[nodiscard]] std::string BaseDocument(const manifest::Base& b);
// "2026-03-01T14:05:09Z": the time in UTC to the second.
[[nodiscard]] std::string FormatCreated(std::chrono::system_clock::time_point time);

}  // namespace talmora::publish
