// Downloads and installs by `apply` against the tools people reach for, all fetching from one
// nginx on loopback into folders on disk, interleaved round by round:
//   many files: 2,000 files of 64 KiB; peers curl -Z --parallel-max 32 and aria2c -j32
//   big file:   one 512 MiB file;       peer  curl -o FILE
// Prints the median times, the speed ratios (peer time / our time) and our peak memory.
// Usage: bench_apply [--rounds N] [--dir FOLDER]
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "patcher/internal/apply.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/http_client.h"
#include "patcher/internal/plan.h"

namespace fs = std::filesystem;
using namespace talmora;
using Clock = std::chrono::steady_clock;

// Declared so that posix_spawnp can hand this process's environment to nginx.
extern char** environ;

namespace {

constexpr int manyFiles = 2000;
constexpr size_t smallSize = 64 * 1024;
// The size_t operand keeps the shift in 64 bits: 512 << 20 is 536,870,912 bytes.
constexpr size_t bigSize = size_t{512} << 20;

// Turns a 32-byte SHA-256 digest into 64 lowercase hex characters, high nibble first, so the byte
// 0x3a becomes "3a".
std::string hex(const unsigned char* digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xF];
  }
  return out;
}

// Writes `size` pseudo-random bytes under site/files/<sha256>, one block at a time.
manifest::File makeFile(const fs::path& site, const std::string& rel, size_t size,
                        std::mt19937_64& rng) {
  // Every call writes the same "incoming" name and then renames it to the digest, so calls must
  // run one after another; nginx then serves each file as /files/<sha256>.
  const fs::path tmp = site / "files" / "incoming";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The buffer holds up to 1 MiB of 64-bit words: 8,192 words for a 64 KiB file, or 512 refills of
  // 131,072 words for the 512 MiB file.
  std::vector<uint64_t> block(std::min<size_t>(size, 1 << 20) / 8);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(size - done, block.size() * 8);
    for (auto& word : block) word = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    // Hashing the bytes as they are written gives the digest without reading the file back.
    EVP_DigestUpdate(md, block.data(), n);
    done += n;
  }
  unsigned char digest[32];
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  // Closing before the rename flushes every byte into the file that gets the digest's name.
  out.close();
  manifest::File f{.Path = rel, .Size = static_cast<int64_t>(size), .SHA256 = hex(digest)};
  fs::rename(tmp, site / "files" / f.SHA256);
  return f;
}

// Binds port 0 on loopback so the kernel picks a free port, reads that port back, and closes the
// socket so nginx can bind the port itself.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// True once a TCP connect to the loopback port succeeds; the constructor polls it to wait until
// nginx is listening.
bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// nginx serving `site` on a loopback port, from a config in `work`; stopped on destruction.
class Nginx {
 public:
  // "daemon off" keeps nginx in the foreground, so pid_ is the master process the destructor waits
  // on; all temp paths go under `work`, and doubled braces are literal braces for fmt.
  Nginx(const fs::path& work, const fs::path& site) : port_(freePort()) {
    const fs::path conf = work / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "{}daemon off;\nworker_processes 2;\npid {}/nginx.pid;\nerror_log {}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        "  keepalive_requests 100000;\n  client_body_temp_path {}/body;\n"
        "  proxy_temp_path {}/proxy;\n  fastcgi_temp_path {}/fastcgi;\n"
        "  uwsgi_temp_path {}/uwsgi;\n  scgi_temp_path {}/scgi;\n"
        "  server {{ listen 127.0.0.1:{}; root {}; }}\n}}\n",
        getuid() == 0 ? "user root;\n" : "", work.string(), work.string(), work.string(),
        work.string(), work.string(), work.string(), work.string(), port_, site.string());
    // "-e" points the error log into `work` before the config is even read.
    std::vector<std::string> args = {"nginx", "-e", (work / "error.log").string(), "-c",
                                     conf.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends nginx's stdout and stderr to /dev/null so they stay out of the printed results.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "nginx", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      throw std::runtime_error("cannot start nginx");
    }
    // Polls for at most 500 × 10 ms = 5 s, then returns without throwing even if the port never
    // answered.
    for (int i = 0; i < 500 && !accepting(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Nginx() {
    // SIGQUIT asks nginx to shut down gracefully, and waitpid reaps the master so it does not
    // outlive the benchmark.
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int port_;
  pid_t pid_ = 0;
};

struct Contender {
  std::string name;
  std::function<void(const fs::path& dest)> run;
  // One wall-clock time per round, filled in by race.
  std::vector<double> seconds;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Works on a sorted copy: for an odd count it takes the middle value, and for an even count the
  // mean of the two middle ones, so {1, 2, 3, 4} gives 2.5.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Failures unwind, so that nginx is stopped on the way out.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Contender ours(const std::string& url, const std::vector<manifest::File>& files) {
  // Captures url and files by value so the closure keeps working after ours returns. Each run
  // plans every file as a download, with Bytes as their sum, and starts from an empty hashCache.
  return {"apply", [url, files](const fs::path& dest) {
            patcher::Updater u;
            u.BaseURL = url;
            u.GameDir = dest.string();
            u.HTTP = patcher::NewHTTPClient();
            patcher::Plan plan;
            plan.Downloads = files;
            for (const auto& f : files) plan.Bytes += f.Size;
            patcher::hashCache cache;
            patcher::Result result;
            auto done = patcher::apply(u, core::Context::Background(), plan, cache, {}, result);
            if (!done) throw std::runtime_error("apply: " + done.error().Message());
          }};
}

// Runs every contender once per round, in turn, each into a fresh folder.
void race(const std::string& title, std::vector<Contender>& contenders, const fs::path& runs,
          int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (auto& c : contenders) {
      std::string folder = c.name;
      // Folder names come from contender names, so "curl -Z" becomes runs/curl_-Z.
      std::ranges::replace(folder, ' ', '_');
      const fs::path dest = runs / folder;
      fs::remove_all(dest);
      fs::create_directories(dest);
      // Flushes dirty pages from earlier runs before the clock starts, so no contender pays for
      // another's writeback.
      shell("sync");
      const auto start = Clock::now();
      c.run(dest);
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      fs::remove_all(dest);
    }
  }
  fmt::print("{}\n", title);
  // The base is the first contender's median, so the first row prints 1.00x; if ours takes 2 s and
  // curl takes 3 s, curl's row prints 1.50x.
  const double base = median(contenders[0].seconds);
  for (const auto& c : contenders) {
    fmt::print("  {:8} median {:7.3f} s   our speed / theirs: {:.2f}x\n", c.name, median(c.seconds),
               median(c.seconds) / base);
  }
}

}  // namespace

int run(int argc, char** argv) {
  int rounds = 5;
  fs::path root = fs::temp_directory_path() / "talmora-bench-apply";
  // Arguments are read in pairs; a trailing flag with no value is ignored, and unknown flags are
  // skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") root = argv[i + 1];
  }
  const fs::path site = root / "site", runs = root / "runs", work = root / "nginx";
  fs::remove_all(root);
  for (const auto& d : {site / "files", runs, work}) fs::create_directories(d);
  // Opens root to group and others for reading and traversal, so nginx workers running as another
  // user can reach the files.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  // The fixed seed gives the same content, and so the same digests, on every run.
  std::mt19937_64 rng(42);
  std::vector<manifest::File> small;
  for (int i = 0; i < manyFiles; ++i) {
    // Files spread over 50 folders by i % 50, so i = 123 becomes data/23/file0123.bin.
    small.push_back(
        makeFile(site, fmt::format("data/{:02}/file{:04}.bin", i % 50, i), smallSize, rng));
  }
  const std::vector<manifest::File> big = {makeFile(site, "data/big.pak", bigSize, rng)};
  // Declared after the data is written; its destructor stops nginx when run returns or throws.
  Nginx nginx(work, site);
  const std::string url = nginx.URL();

  // Peer input lists: one output per URL, flat in the destination folder.
  {
    std::ofstream curlList(root / "curl.cfg"), ariaList(root / "aria2.txt");
    for (const auto& f : small) {
      // Each peer saves a file under its digest, flat in the destination; curl resolves that name
      // against its working directory, which is why its command starts with cd.
      curlList << fmt::format("url = \"{}/files/{}\"\noutput = \"{}\"\n", url, f.SHA256, f.SHA256);
      ariaList << fmt::format("{}/files/{}\n  out={}\n", url, f.SHA256, f.SHA256);
    }
  }
  const std::string rootText = root.string();
  std::vector<Contender> many = {
      ours(url, small),
      {"curl -Z",
       [rootText](const fs::path& dest) {
         shell(fmt::format("cd {} && curl -s -Z --parallel-max 32 -K {}/curl.cfg >/dev/null 2>&1",
                           dest.string(), rootText));
       }},
      {"aria2c",
       [rootText](const fs::path& dest) {
         shell(fmt::format("aria2c -q -j32 -d {} -i {}/aria2.txt", dest.string(), rootText));
       }},
  };
  race(fmt::format("{} files of {} KiB, {} rounds", manyFiles, smallSize / 1024, rounds), many,
       runs, rounds);

  const std::string bigURL = fmt::format("{}/files/{}", url, big[0].SHA256);
  std::vector<Contender> one = {
      ours(url, big),
      {"curl -o",
       [bigURL](const fs::path& dest) {
         shell(fmt::format("curl -s -o {}/big.pak {}", dest.string(), bigURL));
       }},
  };
  race(fmt::format("one file of {} MiB, {} rounds", bigSize >> 20, rounds), one, runs, rounds);

  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB. RUSAGE_SELF leaves out the curl
  // and aria2c children, and the peak covers the whole process, including data-set generation.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("peak memory of this process (apply): {:.1f} MiB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(root);
  return 0;
}

int main(int argc, char** argv) {
  // An exception from run unwinds through Nginx's destructor before it is printed here, and the
  // process then exits with status 1.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
