// The headless updater, through its update session, against a hostile update server and
// hostile base packages. For each case: the final phase and message the session gives,
// nothing wrong installed, and, for packages, no byte written outside the game folder (the
// whole test folder around it is compared before and after) and a run that still reaches
// the exact build file by file. The peak memory of the updater over all cases is measured.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "e2e/site.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace talmora {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::ZipItem;

// The address sanitizer keeps freed memory in quarantine and adds shadow memory: bounds on
// a child's peak are that much wider in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memoryFactor = 4;
#else
constexpr long memoryFactor = 1;
#endif

// Largest resident size of any waited-for child so far, in KiB.
long childrenPeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

Tree snapshot(const fs::path& root, const fs::path& skip) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      tree[rel + "/"] = "";
    }
  }
  return tree;
}

uint32_t get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
void set16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void set32(std::string& b, size_t at, uint32_t v) {
  set16(b, at, v & 0xffff);
  set16(b, at + 2, v >> 16);
}

// An archive whose central directory lists `copies` entries that all point at one local
// entry of 200 KB: unpacked, a small package would fill the drive.
void writeOverlapping(const std::string& zipPath, int copies) {
  testing::WriteZip(zipPath,
                    {{"data/b000.pak", std::string(200000, 'z'), 3, 0100644u << 16, true}});
  std::ifstream in(zipPath, std::ios::binary);
  std::string zip(std::istreambuf_iterator<char>(in), {});
  in.close();
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  const uint32_t cdSize = get32(zip, end + 12), cdOffset = get32(zip, end + 16);
  const std::string record = zip.substr(cdOffset, cdSize);
  std::string directory = record;
  for (int i = 1; i < copies; ++i) {
    std::string copy = record;
    const std::string name = fmt::format("data/b{:03}.pak", i);
    copy.replace(46, name.size(), name);
    directory += copy;
  }
  std::string eocd = zip.substr(end);
  set16(eocd, 8, static_cast<uint32_t>(copies));
  set16(eocd, 10, static_cast<uint32_t>(copies));
  set32(eocd, 12, static_cast<uint32_t>(directory.size()));
  std::ofstream(zipPath, std::ios::binary | std::ios::trunc)
      << zip.substr(0, cdOffset) << directory << eocd;
}

// A server that breaks HTTP itself, which the test server cannot: every request is answered
// with a redirect to itself, a header of 1 MB, or a body that never ends.
class RawServer {
 public:
  enum class Mode { redirectLoop, hugeHeader, endlessBody };

  explicit RawServer(Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RawServer() {
    thread_.request_stop();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  [[nodiscard]] std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      answer(client, stop);
      close(client);
    }
  }
  // Answers requests on one connection until the client leaves.
  void answer(int client, const std::stop_token& stop) {
    std::string request;
    char buffer[4096];
    while (!stop.stop_requested()) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      request.clear();
      switch (mode_) {
        case Mode::redirectLoop:
          if (!send(client,
                    "HTTP/1.1 302 Found\r\nLocation: /manifest.json\r\n"
                    "Content-Length: 0\r\n\r\n")) {
            return;
          }
          break;
        case Mode::hugeHeader:
          send(client, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1 << 20, 'h') +
                           "\r\nContent-Length: 2\r\n\r\n{}");
          return;
        case Mode::endlessBody: {
          if (!send(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) return;
          const std::string block(64 * 1024, ' ');
          while (!stop.stop_requested() && send(client, block)) {
          }
          return;
        }
      }
    }
  }
  static bool send(int client, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() { fs::create_directories(game()); }

  [[nodiscard]] fs::path game() const { return dir.Path() / "game"; }
  int update(std::string& output) {
    testing::ChildProcess child({TALMORA_UPDATE_BIN, "-game-dir", game().string(), "-cdn",
                                 server.URL() + "/", "-pubkey", key.PublicHex()},
                                (dir.Path() / "out.txt").string());
    const int status = child.Wait();
    output = child.Output();
    fs::remove(dir.Path() / "out.txt");
    return status;
  }
  // The last line the updater printed: "<phase> (build N)" or "<phase>: <message>".
  static std::string outcome(const std::string& output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }
  Tree installed() const {
    Tree tree = snapshot(game(), game() / ".talmora");
    std::erase_if(tree, [](const auto& item) { return item.first.ends_with("/"); });
    return tree;
  }
  void publish(int build, const Tree& files, const testing::TestKey& signer) {
    std::string json =
        fmt::format(R"({{"format":1,"build":{},"created":"2026-12-01T10:00:00Z","files":[)", build);
    bool first = true;
    for (const auto& [path, data] : files) {
      json += fmt::format(R"({}{{"path":"{}","size":{},"sha256":"{}"}})", first ? "" : ",", path,
                          data.size(), server.PutFile(data));
      first = false;
    }
    json += R"(],"delete":[]})";
    server.PublishManifest(signer, json);
  }
  void publishBase(int build, const std::string& zipBytes) {
    const std::string path = fmt::format("base/base-{}.zip", build);
    server.Put(path, zipBytes);
    const std::string doc =
        fmt::format(R"({{"format":1,"build":{},"key":"{}","size":{},"sha256":"{}"}})", build, path,
                    zipBytes.size(), testing::Sha256Hex(zipBytes));
    server.Put("base.json", doc);
    server.Put("base.json.sig", key.Sign(doc));
  }

  testing::TempDir dir;
  testing::TestKey key;
  testing::HttpTestServer server;
};

Tree build(unsigned seed) {
  return {{"Talmora.exe", "client"},
          {"data/a.pak", randomBytes(100000, seed)},
          {"data/b.pak", randomBytes(3000, 2)}};
}

const Tree target = build(1);

// Each case installs build 1 on a fresh folder; its file data/a.pak has content of its own,
// so that the answers queued for one case never reach another.
TEST_F(Hostile, ServerFaultsEndInTheSessionsPhaseAndInstallNothingWrong) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;  // gets "files/<sha256>" of a.pak
    std::string outcome;                                   // the updater's last line
  };
  testing::TestKey stranger;
  const std::vector<Case> cases = {
      {"connection dropped mid-body, then served",
       [&](const std::string& p) { server.Queue(p, Answer::CutAfter(5000), 2); },
       "uptodate (build 1)"},
      {"503 twice, then served",
       [&](const std::string& p) { server.Queue(p, Answer::Status(503), 2); },
       "uptodate (build 1)"},
      {"Range ignored after a cut",
       [&](const std::string& p) {
         server.Queue(p, Answer::CutAfter(5000));
         server.Queue(p, Answer::IgnoreRange());
       },
       "uptodate (build 1)"},
      {"416 after a cut",
       [&](const std::string& p) {
         server.Queue(p, Answer::CutAfter(5000));
         server.Queue(p, Answer::Status(416));
       },
       "uptodate (build 1)"},
      {"wrong Content-Range after a cut",
       [&](const std::string& p) {
         server.Queue(p, Answer::CutAfter(5000));
         server.Queue(p, Answer::RangeFrom(0));
       },
       "uptodate (build 1)"},
      {"wrong bytes every time",
       [&](const std::string& p) { server.Queue(p, Answer::WrongBytes(), -1); },
       "invalid: Update rejected: downloaded file does not match its signed hash: data/a.pak"},
      {"404 for a file", [&](const std::string& p) { server.Remove(p); },
       "offline: Could not check for updates"},
      {"500 for ever", [&](const std::string& p) { server.Queue(p, Answer::Status(500), -1); },
       "offline: Could not check for updates"},
  };
  long peak = 0;
  int installedWrong = 0;
  unsigned seed = 10;
  auto checkFolder = [&](const Tree& want) {
    // Whatever is in the folder is right: every file there has its signed content.
    for (const auto& [path, data] : installed()) {
      if (!want.contains(path) || want.at(path) != data) ++installedWrong;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree want = build(++seed);
    fs::remove_all(game());
    fs::create_directories(game());
    publish(1, want, key);
    c.arrange("files/" + testing::Sha256Hex(want.at("data/a.pak")));
    std::string out;
    const int status = update(out);
    const std::string last = outcome(out);
    EXPECT_EQ(last, c.outcome) << out;
    EXPECT_EQ(status, last.starts_with("uptodate") ? 0 : 1) << out;
    fmt::print("reliability: hostile case \"{}\" gives \"{}\"\n", c.name, last);
    checkFolder(want);
    if (last.starts_with("uptodate")) {
      EXPECT_EQ(installed(), want);
    }
    peak = std::max(peak, childrenPeakKiB());
  }

  // A manifest signed by a key other than ours.
  fs::remove_all(game());
  fs::create_directories(game());
  publish(1, target, stranger);
  std::string out;
  EXPECT_EQ(update(out), 1);
  EXPECT_EQ(outcome(out),
            "invalid: Update rejected: invalid update manifest: manifest: signature does not match")
      << out;
  EXPECT_EQ(installed(), Tree{});

  // An older manifest replayed after a newer build was installed.
  Tree v2 = target;
  v2["data/a.pak"] = randomBytes(120000, 3);
  publish(2, v2, key);
  ASSERT_EQ(update(out), 0) << out;
  publish(1, target, key);
  EXPECT_EQ(update(out), 1);
  EXPECT_EQ(outcome(out),
            "invalid: Update rejected: update manifest is older than the installed build")
      << out;
  EXPECT_EQ(installed(), v2);

  // A base package whose bytes differ from its signed digest: refused, then file by file.
  fs::remove_all(game());
  fs::create_directories(game());
  std::vector<ZipItem> items;
  for (const auto& [path, data] : target) items.push_back({path, data});
  testing::WriteZip((dir.Path() / "package.zip").string(), items);
  std::ifstream in(dir.Path() / "package.zip", std::ios::binary);
  publishBase(1, std::string(std::istreambuf_iterator<char>(in), {}));
  server.Queue("base/base-1.zip", Answer::WrongBytes(), -1);
  publish(1, target, key);
  EXPECT_EQ(update(out), 0) << out;
  EXPECT_EQ(outcome(out), "uptodate (build 1)") << out;
  EXPECT_NE(out.find("base package not used, installing file by file"), std::string::npos) << out;
  EXPECT_EQ(installed(), target);
  checkFolder(target);

  EXPECT_EQ(installedWrong, 0);
  fmt::print("reliability: hostile server cases={} installed_wrong={} peak_rss_kib={}\n",
             cases.size() + 3, installedWrong, std::max(peak, childrenPeakKiB()));
}

// Answers no HTTP client should follow for ever or keep in memory: the run ends offline (or
// refuses an oversized document), installs nothing, and the updater's memory stays far below what
// the server sent.
TEST_F(Hostile, BrokenHttpEndsOfflineWithBoundedMemory) {
  struct Case {
    const char* name;
    RawServer::Mode mode;
    std::string outcome;
  };
  const Case cases[] = {
      {"redirect loop", RawServer::Mode::redirectLoop, "offline: Could not check for updates"},
      {"huge header", RawServer::Mode::hugeHeader, "offline: Could not check for updates"},
      {"endless body", RawServer::Mode::endlessBody,
       "invalid: Update rejected: invalid update manifest: manifest.json too large"},
  };
  for (const auto& [name, mode, want] : cases) {
    SCOPED_TRACE(name);
    RawServer raw(mode);
    testing::ChildProcess child({TALMORA_UPDATE_BIN, "-game-dir", game().string(), "-cdn",
                                 raw.URL() + "/", "-pubkey", key.PublicHex()},
                                (dir.Path() / "out.txt").string());
    EXPECT_EQ(child.Wait(), 1);
    const std::string out = child.Output();
    EXPECT_EQ(outcome(out), want) << out.substr(0, 2000);
    EXPECT_EQ(installed(), Tree{});
    const long peak = childrenPeakKiB();
    // The endless body stops at the 64 MiB limit of a signed document; far below a copy of
    // everything sent, which only ends when the client gives up.
    EXPECT_LT(peak, memoryFactor * 256 * 1024) << "KiB";
    fmt::print("reliability: hostile case \"{}\" gives \"{}\" peak_rss_kib={}\n", name,
               outcome(out), peak);
  }
}

// A base package with one hostile entry among the build's files. The package is refused
// (before anything is written, or while unpacking for what only the data shows), the run
// goes on file by file and reaches the exact build; nothing appears outside the game folder.
TEST_F(Hostile, HostileBasePackagesWriteNothingOutsideAndTheRunReachesTheBuild) {
  struct Case {
    const char* name;
    std::function<void(const std::string& zipPath)> write;
  };
  std::vector<ZipItem> good;
  for (const auto& [path, data] : target) good.push_back({path, data});
  auto with = [&](std::vector<ZipItem> extra) {
    return [good, extra](const std::string& zipPath) {
      std::vector<ZipItem> items = extra;
      items.insert(items.end(), good.begin(), good.end());
      testing::WriteZip(zipPath, items);
    };
  };
  const std::vector<Case> cases = {
      {"zip-slip ../ chain", with({{"data/../../escape.txt", "x"}})},
      {"zip-slip ..\\ chain", with({{"..\\..\\escape.txt", "x"}})},
      {"absolute name", with({{"/tmp/talmora-escape.txt", "x"}})},
      {"drive letter", with({{"C:/escape.txt", "x"}})},
      {"drive-relative", with({{"C:escape.txt", "x"}})},
      {"symlink entry", with({ZipItem::Symlink("link", "../outside")})},
      {"symlink then a write through it",
       with({ZipItem::Symlink("data2", ".."), {"data2/escape.txt", "x"}})},
      {"names differing only in case", with({{"DATA/A.PAK", "shadow"}})},
      {"config.ini", with({{"config.ini", "SERVER=evil"}})},
      {"Log folder", with({{"Log/x.txt", "x"}})},
      {".talmora state", with({{".talmora/state.json", R"({"build":99})"}})},
      {"a shortcut", with({{"Game.lnk", "x"}})},
      {"size past 63 bits",
       [](const std::string& zipPath) {
         testing::WriteZip64Entry(zipPath, "huge.pak", "tiny", uint64_t{1} << 63);
       }},
      {"inflates past its declared size",
       [&](const std::string& zipPath) {
         with({{"data/big.pak", std::string(50000, 'z'), 3, 0100644u << 16, true}})(zipPath);
         testing::PatchRecordedSize(zipPath, "data/big.pak", 1000);
       }},
      {"overlapping entries (a zip bomb)",
       [&](const std::string& zipPath) { writeOverlapping(zipPath, 300); }},
      {"CRC mismatch",
       [&](const std::string& zipPath) {
         with({{"data/crc.pak", std::string(5000, 'c')}})(zipPath);
         std::fstream f(zipPath, std::ios::in | std::ios::out | std::ios::binary);
         std::string bytes(std::istreambuf_iterator<char>(f), {});
         const auto at = bytes.find(std::string(5000, 'c'));
         f.seekp(static_cast<std::streamoff>(at + 100));
         f.put('d');
       }},
  };
  fs::create_directories(dir.Path() / "outside");
  std::ofstream(dir.Path() / "outside" / "keep.txt") << "neighbour";
  const Tree before = snapshot(dir.Path(), game());
  int reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::create_directories(game());
    const std::string zipPath = (dir.Path() / "package.zip").string();
    c.write(zipPath);
    std::ifstream in(zipPath, std::ios::binary);
    publishBase(1, std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(zipPath);
    publish(1, target, key);
    std::string out;
    EXPECT_EQ(update(out), 0) << out;
    EXPECT_NE(out.find("base package not used, installing file by file"), std::string::npos) << out;
    EXPECT_EQ(installed(), target) << out;
    EXPECT_EQ(snapshot(dir.Path(), game()), before) << "a byte outside the game folder";
    EXPECT_FALSE(fs::exists("/tmp/talmora-escape.txt"));
    if (installed() == target) ++reached;
  }
  fmt::print("reliability: archives cases={} reached_build={} outside_changed={}\n", cases.size(),
             reached, snapshot(dir.Path(), game()) == before ? 0 : 1);
}

// A package of very many small entries (TALMORA_MANY_ENTRIES, 10,000 unless set; the long
// form of scripts/reliability.sh asks for 100,000) is unpacked, and the run ends on the exact
// build with the updater's peak memory measured.
TEST_F(Hostile, APackageOfVeryManyEntriesIsUnpackedWithinBoundedMemory) {
  const char* text = std::getenv("TALMORA_MANY_ENTRIES");
  const int count = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 10000;
  Tree many = target;
  for (int i = 0; i < count; ++i) many[fmt::format("many/{:03}/{}.dat", i % 500, i)] = "";
  std::vector<ZipItem> items;
  for (const auto& [path, data] : many) items.push_back({path, data});
  const std::string zipPath = (dir.Path() / "package.zip").string();
  testing::WriteZip(zipPath, items);
  std::ifstream in(zipPath, std::ios::binary);
  publishBase(1, std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(zipPath);
  publish(1, many, key);
  std::string out;
  EXPECT_EQ(update(out), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("base package installed"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(installed().size(), many.size());
  EXPECT_TRUE(installed() == many);
  // Generous: a few hundred bytes per entry, far from a copy of the package per worker.
  const long peak = childrenPeakKiB();
  EXPECT_LT(peak, memoryFactor * 512 * 1024) << "KiB";
  fmt::print("reliability: archives many_entries={} peak_rss_kib={}\n", count, peak);
}

}  // namespace
}  // namespace talmora
