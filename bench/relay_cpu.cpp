// CPU cost of relaying bulk data. Pushes a fixed volume through our relay, nginx's stream
// proxy (one worker, no master, 32 KiB buffers), socat (-b 32768) and the floor forwarder
// (a blocking thread per direction, bench/floor_forwarder.h), each in a process of its
// own, and reports the proxy's CPU seconds (user + system, from wait4) per GiB moved.
// CPU time per byte, unlike throughput, holds up while other work shares the cores; on a
// machine whose cores the load generators share too, it is what decides the throughput.
//
//   relay_cpu [--gib N] [--rounds N] [--streams 1,4] [--peers relay,nginx,socat,floor]
//             [--directions fwd,rev] [--syscalls] [--record FILE]
//     --rounds 0   skips the CPU table (with --syscalls: only the counts)
//     --syscalls   also counts the proxy's system calls per GiB (perf stat on tracepoints,
//                  in separate runs so that the tracing does not touch the CPU figures)
//     --build NAME=P  adds the peer NAME: our relay as built into the program P (another
//                  build of this one, such as the one before a change), measured interleaved
//                  with the others; may be repeated
//     --pin        the proxy runs on the last core and the load on the others, which
//                  steadies the figures at the price of a less natural schedule
//     --record     perf record -g of each proxy, one run per stream count and direction
//                  (FILE gets "-<peer>-<streams>-<direction>" appended)
//   relay_cpu --serve LISTEN UPSTREAM
//     runs our relay in this process until SIGTERM or SIGINT (how the measurement starts it)
//   relay_cpu --floor LISTEN UPSTREAM
//     runs the floor forwarder in this process until SIGTERM or SIGINT
//
// The load is generated in this process: per stream, one thread writes 128 KiB blocks (as
// iperf3 does) and one reads; every received byte is counted and checked.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "floor_forwarder.h"
#include "serve_relay.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t gib = uint64_t{1} << 30;
constexpr size_t loadBlock = 128 * 1024;

struct Options {
  double gibs = 4;
  int rounds = 3;
  std::vector<int> streams = {1, 4};
  std::vector<std::string> peers = {"relay", "nginx", "socat", "floor"};
  std::vector<bool> reverse = {false, true};
  bool syscalls = false;
  bool pin = false;  // the proxy on the last core, the load on the others
  std::string record;
  std::map<std::string, std::string> builds;  // other builds of this program, by peer name
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string addr(unsigned short port) { return fmt::format("127.0.0.1:{}", port); }

// With --pin, the core the proxies run on (the load keeps the others).
std::string proxyCore;

pid_t spawn(std::vector<std::string> args, const std::string& output = "/dev/null") {
  const pid_t pid = talmora::bench::Spawn(args, output);
  if (pid < 0) {
    fmt::print(stderr, "cannot start {}\n", args[0]);
    std::exit(1);
  }
  return pid;
}

struct Usage {
  double user = 0;
  double sys = 0;
  double switches = 0;  // context switches, voluntary and involuntary
  double Total() const { return user + sys; }
  Usage& operator+=(const Usage& u) {
    user += u.user;
    sys += u.sys;
    switches += u.switches;
    return *this;
  }
  Usage operator-(const Usage& u) const {
    return {user - u.user, sys - u.sys, switches - u.switches};
  }
  Usage operator/(double d) const { return {user / d, sys / d, switches / d}; }
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

Usage usage(const rusage& ru) {
  return {seconds(ru.ru_utime), seconds(ru.ru_stime),
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// This process's own CPU: the load generator's threads.
Usage selfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return usage(ru);
}

Usage reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    fmt::print(stderr, "wait4 {} failed\n", pid);
    std::exit(1);
  }
  return usage(ru);
}

// Whether something listens on 127.0.0.1:port. Read from the kernel's table rather than by
// connecting: a probe connection would be relayed, and socat serves only one.
bool listening(unsigned short port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remote, state;
    fields >> slot >> localAddr >> remote >> state;
    if (localAddr == local && state == "0A") return true;  // 0A: listening
  }
  return false;
}

void waitListening(const std::vector<unsigned short>& ports) {
  for (int i = 0; i < 1000; ++i) {
    if (std::all_of(ports.begin(), ports.end(), listening)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fmt::print(stderr, "proxy not listening\n");
  std::exit(1);
}

// One proxy under measurement: its processes and the ports its streams connect to.
struct Proxy {
  std::vector<pid_t> pids;
  std::vector<unsigned short> ports;  // one per stream
  bool exitsByItself = false;         // socat ends with its one connection
};

// The proxy's command line, on its own core with --pin.
std::vector<std::string> proxyCommand(std::vector<std::string> args) {
  if (!proxyCore.empty()) args.insert(args.begin(), {"taskset", "-c", proxyCore});
  return args;
}

Proxy startRelay(const std::string& program, unsigned short upstream, int streams,
                 const std::string& mode = "--serve") {
  const unsigned short port = freePort();
  Proxy p{{spawn(proxyCommand({program, mode, addr(port), addr(upstream)}))},
          std::vector<unsigned short>(streams, port)};
  waitListening({port});
  return p;
}

Proxy startNginx(const fs::path& dir, unsigned short upstream, int streams) {
  const unsigned short port = freePort();
  std::ofstream conf(dir / "nginx.conf");
  talmora::bench::NginxStreamHead(conf, dir, 1024);
  conf << "  server { listen 127.0.0.1:" << port << "; proxy_pass 127.0.0.1:" << upstream
       << "; }\n}\n";
  conf.close();
  Proxy p{{spawn(proxyCommand({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}))},
          std::vector<unsigned short>(streams, port)};
  waitListening({port});
  return p;
}

Proxy startSocat(unsigned short upstream, int streams) {
  Proxy p;
  p.exitsByItself = true;
  for (int i = 0; i < streams; ++i) {
    const unsigned short port = freePort();
    p.pids.push_back(
        spawn(proxyCommand({"socat", "-b", "32768",
                            fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,nodelay", port),
                            fmt::format("TCP:127.0.0.1:{},nodelay", upstream)})));
    p.ports.push_back(port);
  }
  waitListening(p.ports);
  return p;
}

Usage stop(const Proxy& p) {
  Usage sum;
  for (pid_t pid : p.pids) {
    if (!p.exitsByItself) kill(pid, SIGTERM);
    sum += reap(pid);
  }
  return sum;
}

// Writes `bytes` in blocks, then ends the sending side.
bool sendAll(tcp::socket& s, uint64_t bytes) {
  static const std::string block(loadBlock, 'x');
  asio::error_code ec;
  while (bytes > 0) {
    const size_t n = std::min<uint64_t>(bytes, block.size());
    asio::write(s, asio::buffer(block.data(), n), ec);
    if (ec) return false;
    bytes -= n;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

uint64_t receiveAll(tcp::socket& s) {
  std::vector<char> buf(loadBlock);
  uint64_t got = 0;
  asio::error_code ec;
  while (true) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    got += n;
    if (ec) return got;
  }
}

// One side of one stream: the sender writes `bytes` and reads to the end; the receiver
// reads to the end and then closes. Gives whether the receiver got exactly `bytes`.
bool side(tcp::socket& s, bool sends, uint64_t bytes) {
  if (sends) return sendAll(s, bytes) && receiveAll(s) == 0;
  return receiveAll(s) == bytes;
}

// Moves `bytes` over each stream through the proxy; "forward" is client to upstream.
bool transfer(tcp::acceptor& upstream, const std::vector<unsigned short>& ports, bool reverse,
              uint64_t bytes) {
  asio::io_context io;
  std::atomic<int> ok{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    std::vector<std::jthread> servers;
    for (size_t i = 0; i < ports.size(); ++i) {
      auto s = std::make_shared<tcp::socket>(upstream.accept());
      servers.emplace_back([&, s] { ok += side(*s, reverse, bytes); });
    }
  });
  for (unsigned short port : ports) {
    threads.emplace_back([&, port] {
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ok += side(s, !reverse, bytes);
    });
  }
  threads.clear();
  return ok == static_cast<int>(2 * ports.size());
}

struct Sample {
  Usage cpu;   // the proxy's, per GiB
  Usage load;  // the load generator's, per GiB
  double wall = 0;
  std::map<std::string, double> calls;  // per GiB, with --syscalls
};

const std::vector<std::string> countedCalls = {
    "raw_syscalls:sys_enter",        "syscalls:sys_enter_read",
    "syscalls:sys_enter_write",      "syscalls:sys_enter_readv",
    "syscalls:sys_enter_writev",     "syscalls:sys_enter_recvfrom",
    "syscalls:sys_enter_sendto",     "syscalls:sys_enter_recvmsg",
    "syscalls:sys_enter_sendmsg",    "syscalls:sys_enter_splice",
    "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_epoll_pwait",
    "syscalls:sys_enter_epoll_ctl",  "syscalls:sys_enter_pselect6",
    "syscalls:sys_enter_select",     "syscalls:sys_enter_poll",
    "syscalls:sys_enter_ppoll",      "syscalls:sys_enter_futex"};

std::map<std::string, double> readPerfCounts(const fs::path& file, double gibs) {
  std::map<std::string, double> counts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto f = split(line);
    if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) {
      continue;
    }
    std::string name = f[2];
    if (auto pos = name.rfind("sys_enter_"); pos != std::string::npos) name = name.substr(pos + 10);
    if (name == "raw_syscalls:sys_enter") name = "all";
    counts[name] = std::stod(f[0]) / gibs;
  }
  return counts;
}

Sample measure(const Options& o, const fs::path& dir, const std::string& peer, int streams,
               bool reverse, bool countCalls, const std::string& record) {
  asio::io_context io;
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short upstreamPort = upstream.local_endpoint().port();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Proxy p = peer == "relay"            ? startRelay(self, upstreamPort, streams)
            : peer == "floor"          ? startRelay(self, upstreamPort, streams, "--floor")
            : o.builds.count(peer) ? startRelay(o.builds.at(peer), upstreamPort, streams)
            : peer == "nginx"      ? startNginx(dir, upstreamPort, streams)
                                   : startSocat(upstreamPort, streams);
  std::string pids;
  for (pid_t pid : p.pids) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
  pid_t perf = -1;
  const fs::path perfOut = dir / "perf.txt";
  if (countCalls) {
    std::string events;
    for (const auto& e : countedCalls) events += (events.empty() ? "" : ",") + e;
    perf = spawn({"perf", "stat", "-x", ",", "-o", perfOut.string(), "-e", events, "-p", pids});
  } else if (!record.empty()) {
    perf = spawn({"perf", "record", "-g", "-q", "-o", record, "-p", pids});
  }
  // perf needs a moment to attach before the load starts.
  if (perf > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const uint64_t perStream = static_cast<uint64_t>(o.gibs * gib) / streams;
  const auto start = Clock::now();
  const Usage loadBefore = selfUsage();
  const bool ok = transfer(upstream, p.ports, reverse, perStream);
  Sample s;
  s.load = selfUsage() - loadBefore;
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (perf > 0) {
    kill(perf, SIGINT);
    reap(perf);
  }
  s.cpu = stop(p);
  if (!ok) {
    fmt::print(stderr, "{}: a stream lost or gained bytes\n", peer);
    std::exit(1);
  }
  const double moved = static_cast<double>(perStream * streams) / gib;
  s.cpu = s.cpu / moved;
  s.load = s.load / moved;
  if (countCalls) s.calls = readPerfCounts(perfOut, moved);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string rowName(int streams, bool reverse) {
  return fmt::format("{} stream{} {}", streams, streams > 1 ? "s" : "", reverse ? "rev" : "fwd");
}

void cpuTable(const Options& o, const fs::path& dir) {
  fmt::print(
      "proxy CPU seconds per GiB (user+sys; median of {} x {} GiB; min-max); context switches\n"
      "per GiB; \"with load\": plus the load generator's CPU; wall time is not evidence\n",
      o.rounds, o.gibs);
  for (int streams : o.streams) {
    for (bool reverse : o.reverse) {
      std::map<std::string, std::vector<double>> total, user, sys, switches, all, wall;
      for (int r = 0; r < o.rounds; ++r) {
        for (size_t i = 0; i < o.peers.size(); ++i) {
          const std::string& peer = o.peers[(i + r) % o.peers.size()];
          Sample s = measure(o, dir, peer, streams, reverse, false, "");
          total[peer].push_back(s.cpu.Total());
          user[peer].push_back(s.cpu.user);
          sys[peer].push_back(s.cpu.sys);
          switches[peer].push_back(s.cpu.switches);
          all[peer].push_back(s.cpu.Total() + s.load.Total());
          wall[peer].push_back(s.wall);
        }
      }
      fmt::print("{}\n", rowName(streams, reverse));
      const double ours = total.count("relay") ? median(total["relay"]) : 0;
      const double oursAll = all.count("relay") ? median(all["relay"]) : 0;
      for (const std::string& peer : o.peers) {
        auto& t = total[peer];
        fmt::print(
            "  {:<6} {:6.3f} s/GiB ({:.3f}-{:.3f})  user {:.3f}  sys {:.3f}  switches {:5.0f}",
            peer, median(t), *std::min_element(t.begin(), t.end()),
            *std::max_element(t.begin(), t.end()), median(user[peer]), median(sys[peer]),
            median(switches[peer]));
        fmt::print("  with load {:.3f}", median(all[peer]));
        if (ours > 0 && peer != "relay") {
          fmt::print("  peer/ours {:.2f}x (with load {:.2f}x)", median(t) / ours,
                     median(all[peer]) / oursAll);
        }
        fmt::print("  [wall {:.2f} s]\n", median(wall[peer]));
      }
    }
  }
}

void syscallTable(const Options& o, const fs::path& dir) {
  fmt::print("\nproxy system calls per GiB (one run each, perf stat on tracepoints)\n");
  for (int streams : o.streams) {
    for (bool reverse : o.reverse) {
      fmt::print("{}\n", rowName(streams, reverse));
      for (const std::string& peer : o.peers) {
        Sample s = measure(o, dir, peer, streams, reverse, true, "");
        fmt::print("  {:<6}", peer);
        for (const auto& [name, n] : s.calls) {
          if (n >= 0.5) fmt::print(" {} {:.0f}", name, n);
        }
        fmt::print("\n");
      }
    }
  }
}

void records(const Options& o, const fs::path& dir) {
  for (const std::string& peer : o.peers) {
    for (int streams : o.streams) {
      for (bool reverse : o.reverse) {
        const std::string file =
            fmt::format("{}-{}-{}-{}", o.record, peer, streams, reverse ? "rev" : "fwd");
        measure(o, dir, peer, streams, reverse, false, file);
        fmt::print("perf record of {}: {}\n", peer, file);
      }
    }
  }
}

// Our relay in this process, stopped by SIGTERM or SIGINT.
// Keeps this process (the load) off the last core, which the proxies get.
void pinLoad() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 2) {
    fmt::print(stderr, "--pin needs two cores\n");
    std::exit(2);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long c = 0; c + 1 < cores; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
  proxyCore = std::to_string(cores - 1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--gib" && hasValue) {
      o.gibs = std::stod(argv[++i]);
    } else if (arg == "--rounds" && hasValue) {
      o.rounds = std::stoi(argv[++i]);
    } else if (arg == "--streams" && hasValue) {
      o.streams.clear();
      for (const auto& s : split(argv[++i])) o.streams.push_back(std::stoi(s));
    } else if (arg == "--peers" && hasValue) {
      o.peers = split(argv[++i]);
    } else if (arg == "--directions" && hasValue) {
      o.reverse.clear();
      for (const auto& d : split(argv[++i])) o.reverse.push_back(d == "rev");
    } else if (arg == "--syscalls") {
      o.syscalls = true;
    } else if (arg == "--build" && hasValue) {
      const std::string build = argv[++i];
      const size_t eq = build.find('=');
      if (eq == std::string::npos) {
        fmt::print(stderr, "--build wants NAME=PROGRAM\n");
        std::exit(2);
      }
      o.builds[build.substr(0, eq)] = build.substr(eq + 1);
    } else if (arg == "--pin") {
      o.pin = true;
    } else if (arg == "--record" && hasValue) {
      o.record = argv[++i];
    } else {
      fmt::print(stderr, "unknown argument {}\n", arg);
      std::exit(2);
    }
  }
  for (const auto& [name, program] : o.builds) {
    if (std::find(o.peers.begin(), o.peers.end(), name) == o.peers.end()) {
      o.peers.insert(o.peers.begin() + 1, name);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") {
    return talmora::bench::ServeRelay({{argv[2], argv[3]}});
  }
  if (argc == 4 && std::string(argv[1]) == "--floor") {
    return talmora::bench::ServeFloor(argv[2], argv[3]);
  }
  signal(SIGPIPE, SIG_IGN);
  const Options o = parse(argc, argv);
  if (o.pin) pinLoad();
  char tmpl[] = "/tmp/relay_cpu.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  if (!o.record.empty()) {
    records(o, dir);
  } else {
    if (o.rounds > 0) cpuTable(o, dir);
    if (o.syscalls) syscallTable(o, dir);
  }
  fs::remove_all(dir);
  return 0;
}
