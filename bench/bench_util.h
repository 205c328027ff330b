// Side-by-side timing for benchmarks: every contender runs once per round, in the same
// order (A B C A B C ...), and results are reported as ratios against the first one, since
// absolute times on shared machines drift.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>  // environ

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace talmora::bench {

// Starts `args` (the program found on PATH) with its standard output going to `output` and
// its standard error discarded. Gives its process id, or -1 when it cannot start.
inline pid_t Spawn(std::vector<std::string> args, const std::string& output = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The start of an nginx configuration for a stream proxy as the relay benchmarks run it:
// one worker, no master, 32 KiB buffers and no-delay, its files in `dir`. The caller adds
// its servers and closes the stream block.
inline void NginxStreamHead(std::ostream& conf, const std::filesystem::path& dir, int connections) {
  conf << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
       << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << " error;\n"
       << "events { worker_connections " << connections << "; }\n"
       << "stream {\n  proxy_buffer_size 32k;\n  tcp_nodelay on;\n";
}

struct Contender {
  std::string name;
  std::function<void()> run;
  std::function<void()> before = [] {};  // untimed preparation for each run
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs every contender `rounds` times, interleaved; prints the median seconds of each and
// the median, minimum and maximum of (its time / ours) per round, "ours" being contenders[0].
// A ratio above 1 means ours was faster.
inline void Interleave(const std::string& title, int rounds, const std::vector<Contender>& cs) {
  std::vector<std::vector<double>> secs(cs.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < cs.size(); ++i) {
      cs[i].before();
      const auto start = std::chrono::steady_clock::now();
      cs[i].run();
      secs[i].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  fmt::print("{}\n", title);
  for (size_t i = 0; i < cs.size(); ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(secs[i][r] / secs[0][r]);
    fmt::print("  {:<40} median {:8.3f} s", cs[i].name, median(secs[i]));
    if (i > 0) {
      fmt::print("   speed ours/peer: median {:5.2f}x  min {:5.2f}x  max {:5.2f}x", median(ratios),
                 *std::min_element(ratios.begin(), ratios.end()),
                 *std::max_element(ratios.begin(), ratios.end()));
    }
    fmt::print("\n");
  }
}

// Runs a shell command; aborts the benchmark when it fails.
inline void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::exit(1);
  }
}

}  // namespace talmora::bench
