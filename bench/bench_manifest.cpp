// Parse of a 100,000-file manifest against nlohmann's plain parse of the same bytes, the
// floor that any reading of the document pays. The ratio shows what the reading rules
// and the validation (path rules, lower-casing, duplicate and folder checks) cost.
// Runs interleaved (A B A B ...) so drift in the machine's speed hits both alike.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "manifest/manifest.h"

namespace {

constexpr int fileCount = 100000;
constexpr int rounds = 9;

std::string makeManifest() {
  std::mt19937_64 random(42);
  std::string doc = R"({"format":1,"build":1234,"created":"2024-05-01T10:00:00Z","files":[)";
  for (int i = 0; i < fileCount; ++i) {
    if (i > 0) doc += ',';
    std::string hash;
    for (int j = 0; j < 4; ++j) hash += fmt::format("{:016x}", random());
    doc += fmt::format(
        R"({{"path":"Data/Pack{:03}/Sub{:02}/file_{:06}.pak","size":{},"sha256":"{}"}})", i % 400,
        i % 37, i, random() % 50000000, hash);
  }
  doc += R"(],"delete":[)";
  for (int i = 0; i < 1000; ++i)
    doc += fmt::format(R"({}"Old/removed_{:04}.pak")", i ? "," : "", i);
  doc += "]}\n";
  return doc;
}

double millisecondsOf(auto&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::string doc = makeManifest();
  std::vector<double> parse, floor, ratio;
  for (int round = 0; round < rounds; ++round) {
    parse.push_back(millisecondsOf([&] {
      auto m = talmora::manifest::Parse(doc);
      if (!m || m->Files.size() != fileCount) {
        std::fprintf(stderr, "Parse failed: %s\n", m ? "wrong count" : m.error().Message().c_str());
        std::exit(1);
      }
    }));
    floor.push_back(millisecondsOf([&] {
      auto json = nlohmann::json::parse(doc);
      if (json["files"].size() != fileCount) std::exit(1);
    }));
    ratio.push_back(parse.back() / floor.back());
  }
  fmt::print("manifest: {} files, {:.1f} MiB, {} rounds interleaved\n", fileCount,
             doc.size() / 1048576.0, rounds);
  fmt::print("  Parse            median {:7.1f} ms  min {:7.1f} ms\n", median(parse),
             std::ranges::min(parse));
  fmt::print("  nlohmann::parse  median {:7.1f} ms  min {:7.1f} ms\n", median(floor),
             std::ranges::min(floor));
  fmt::print("  ratio Parse/nlohmann  median {:.2f}  min {:.2f}\n", median(ratio),
             std::ranges::min(ratio));
}
