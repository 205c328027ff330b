// The local relay against its peers: bulk throughput (iperf3, 1 and 4 streams, both
// directions), 64-byte ping-pong round trips, and connect + round trip + close, each through
// our relay, nginx's stream proxy (32 KiB buffers), socat (-b 32768, no-delay), the floor
// forwarder (bench/floor_forwarder.h) and direct. Paths take turns within every round
// (A B C D, B C D A, ...); figures are medians, throughput also with its min and max.
//
//   bench_relay                          the whole comparison
//   bench_relay --serve LISTEN UPSTREAM [LISTEN UPSTREAM...]
//                                        our relay (how the comparison starts it: each
//                                        contender is a process of its own)
//   bench_relay --floor LISTEN UPSTREAM  the floor forwarder
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "floor_forwarder.h"
#include "relay/relay.h"
#include "serve_relay.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each round runs every path once, so each throughput row gets up to this many iperf3 samples per
// path.
constexpr int throughputRounds = 5;
constexpr int latencyRounds = 5;
constexpr int roundTripsPerRound = 2000;
constexpr int connectsPerRound = 300;
// A string because it goes straight onto the iperf3 command line as the -t value and into the
// heading.
constexpr const char* iperfSeconds = "2";

// Binding port 0 lets the kernel pick a free port, which is released when the acceptor closes; it
// is only free at that moment, and the child binds it later.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

tcp::endpoint local(unsigned short port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// The "ip:port" form that the --serve and --floor modes take as arguments.
std::string addr(unsigned short port) { return fmt::format("127.0.0.1:{}", port); }

// A child process, stopped and reaped when it goes out of scope.
class Child {
 public:
  // Spawn gives -1 when the program cannot start, and the destructor then does nothing.
  explicit Child(std::vector<std::string> args, const std::string& output = "/dev/null")
      : pid(talmora::bench::Spawn(std::move(args), output)) {}
  // SIGTERM then waitpid, so no contender outlives the benchmark and none is left unreaped.
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // For a child that ends by itself (an iperf3 client); pid becomes -1 so the destructor does not
  // signal an already reaped process.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

 private:
  pid_t pid = -1;
};

// Up to 500 connect attempts 10 ms apart, about five seconds; each successful probe is a real
// connection that the path carries to its server.
bool waitListening(unsigned short port) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(local(port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Echoes every byte, with no-delay, on its own thread.
class EchoServer {
 public:
  // The acceptor binds port 0 on loopback; the accept coroutine is queued before the thread starts
  // running io.
  EchoServer() : acceptor(io, local(0)) {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::jthread([this] { io.run(); });
  }
  // Stops the loop and joins its thread; connections still open are abandoned with the context.
  ~EchoServer() {
    io.stop();
    thread.join();
  }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }

 private:
  // Accepts until the first accept error, spawning one echo coroutine per connection.
  asio::awaitable<void> accept() {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    while (true) {
      auto [ec, s] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      // No-delay so each 64-byte reply leaves at once instead of waiting on Nagle's algorithm,
      // which would inflate the round trips.
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    }
  }
  // Writes back exactly what each read returned (up to 4,096 bytes) before reading again; ends on
  // end of stream or any error, dropping the socket.
  static asio::awaitable<void> echo(tcp::socket s) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), tuple);
      if (wec) co_return;
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::jthread thread;
};

// One contender; "direct" uses the servers' own ports.
struct Path {
  std::string name;
  unsigned short bulkPort;  // forwards to the iperf3 server
  unsigned short echoPort;  // forwards to the echo server
};

// An even count averages the two middle values: {1, 2, 3, 4} gives 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Gbit/s received, or 0 when iperf3 failed.
double iperf(unsigned short port, int streams, bool reverse, const fs::path& out) {
  // -J makes iperf3 write a JSON report to standard output, which Child sends into `out` for
  // parsing after Wait.
  std::vector<std::string> args = {"iperf3",
                                   "-c",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-t",
                                   iperfSeconds,
                                   "-P",
                                   std::to_string(streams),
                                   "-J"};
  // -R makes the server send and the client receive.
  if (reverse) args.push_back("-R");
  Child c(args, out.string());
  c.Wait();
  std::ifstream in(out);
  // With exceptions off, an empty or broken report gives a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return 0;
  // operator[] on a non-const json inserts missing keys as null, so a report without this field
  // yields a non-number and 0; 25e9 bits/s gives 25.0.
  const auto bps = doc["end"]["sum_received"]["bits_per_second"];
  return bps.is_number() ? bps.get<double>() / 1e9 : 0;
}

// One connection for all samples, so connect cost stays out; asio::read waits for all 64 bytes
// even when the echo arrives in pieces, and errors throw.
std::vector<double> roundTrips(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(local(port));
  s.set_option(tcp::no_delay(true));
  char out[64] = {}, in[64];
  std::vector<double> us;
  for (int i = 0; i < roundTripsPerRound; ++i) {
    const auto t0 = Clock::now();
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// Each sample covers connect, one 64-byte exchange and close, on a fresh socket every time.
std::vector<double> connects(unsigned short port) {
  asio::io_context io;
  char out[64] = {}, in[64];
  std::vector<double> us;
  for (int i = 0; i < connectsPerRound; ++i) {
    const auto t0 = Clock::now();
    tcp::socket s(io);
    s.connect(local(port));
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
    s.close();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// NginxStreamHead opens the stream block with 4,096 worker connections; one server line per port
// follows, and the last brace closes the block.
void writeNginxConfig(const fs::path& dir, const Path& nginx, unsigned short iperfPort,
                      unsigned short echoPort) {
  std::ofstream conf(dir / "nginx.conf");
  talmora::bench::NginxStreamHead(conf, dir, 4096);
  for (auto [from, to] : {std::pair{nginx.bulkPort, iperfPort}, {nginx.echoPort, echoPort}}) {
    conf << "  server { listen 127.0.0.1:" << from << "; proxy_pass 127.0.0.1:" << to << "; }\n";
  }
  conf << "}\n";
}

// fork lets socat serve each connection in a child of its own and keep listening, so
// waitListening's probe does not use up the listener.
std::vector<std::string> socatArgs(unsigned short from, unsigned short to) {
  return {"socat", "-b", "32768",
          fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,nodelay", from),
          fmt::format("TCP:127.0.0.1:{},nodelay", to)};
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

// The starting path rotates by round: with five paths, round 1 starts at index 1, round 2 at index
// 2, so each path takes each position once over five rounds. Samples from all rounds are pooled
// before the median.
template <class F>
std::map<std::string, Spread> interleaved(const std::vector<Path>& paths, int rounds, F measure) {
  std::map<std::string, std::vector<double>> samples;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path& p = paths[(i + r) % paths.size()];
      auto got = measure(p);
      // A measurement that returned nothing still creates an empty entry here; the loop below
      // skips it, so that path has no Spread.
      samples[p.name].insert(samples[p.name].end(), got.begin(), got.end());
    }
  }
  std::map<std::string, Spread> spreads;
  for (auto& [name, v] : samples) {
    if (v.empty()) continue;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    spreads[name] = {median(v), *lo, *hi};
  }
  return spreads;
}

}  // namespace

// The serve modes are checked first: the children started below are this same program and return
// from here without the benchmark setup.
int main(int argc, char** argv) {
  using namespace talmora;
  if (argc == 4 && std::string(argv[1]) == "--floor") return bench::ServeFloor(argv[2], argv[3]);
  // An even argc of at least 4 means LISTEN UPSTREAM pairs: argc 4 is one route, 6 is two.
  if (argc >= 4 && argc % 2 == 0 && std::string(argv[1]) == "--serve") {
    std::vector<relay::Route> routes;
    for (int i = 2; i + 1 < argc; i += 2) routes.push_back({argv[i], argv[i + 1]});
    return bench::ServeRelay(std::move(routes));
  }
  // A write to a closed socket then fails with an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp fills in the X's in place; the folder holds the nginx configuration, its pid and log
  // files, and the iperf3 reports.
  char tmpl[] = "/tmp/bench_relay.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);

  EchoServer echo;
  const unsigned short iperfPort = freePort();
  // One iperf3 server for the whole run, shared by every path's bulk tests in turn.
  Child iperfServer({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperfPort)});

  const Path direct{"direct", iperfPort, echo.Port()};
  const Path ours{"relay", freePort(), freePort()};
  const Path nginx{"nginx", freePort(), freePort()};
  const Path socat{"socat", freePort(), freePort()};
  const Path floor{"floor", freePort(), freePort()};

  // The relay and floor contenders are this program itself, started in its --serve and --floor
  // modes.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // One relay process carries both routes; the floor forwarder runs one process per route.
  Child relayProcess({self, "--serve", addr(ours.bulkPort), addr(iperfPort), addr(ours.echoPort),
                      addr(echo.Port())});
  writeNginxConfig(dir, nginx, iperfPort, echo.Port());
  Child nginxProcess({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  Child socatBulk(socatArgs(socat.bulkPort, iperfPort));
  Child socatEcho(socatArgs(socat.echoPort, echo.Port()));
  Child floorBulk({self, "--floor", addr(floor.bulkPort), addr(iperfPort)});
  Child floorEcho({self, "--floor", addr(floor.echoPort), addr(echo.Port())});

  std::vector<Path> paths;
  // A path that does not listen on both ports is dropped; its medians below read as 0 from a
  // default Spread.
  for (const Path& p : {direct, ours, nginx, socat, floor}) {
    if (waitListening(p.bulkPort) && waitListening(p.echoPort)) {
      paths.push_back(p);
    } else {
      fmt::print("{}: not listening, left out\n", p.name);
    }
  }

  // The medians first, then each path's min-max; "floor/socat" is what a forwarder of the
  // relay's shape reaches against socat on these cores.
  fmt::print("bulk throughput, Gbit/s (median of {} x {} s)\n", throughputRounds, iperfSeconds);
  fmt::print("{:<14}{:>9}{:>9}{:>9}{:>9}{:>9}{:>13}{:>13}{:>13}{:>13}{:>13}\n", "", "direct",
             "relay", "nginx", "socat", "floor", "relay/nginx", "relay/socat", "relay/floor",
             "floor/socat", "relay/direct");
  std::vector<std::pair<std::string, std::map<std::string, Spread>>> rows;
  for (int streams : {1, 4}) {
    for (bool reverse : {false, true}) {
      // Each run yields one sample; after five failed attempts 200 ms apart the path gets no
      // sample that round.
      auto m = interleaved(paths, throughputRounds, [&](const Path& p) {
        // The server may still be finishing the previous test; a refused run is repeated.
        for (int attempt = 0; attempt < 5; ++attempt) {
          if (double g = iperf(p.bulkPort, streams, reverse, dir / "iperf.json"); g > 0) {
            return std::vector<double>{g};
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::vector<double>{};
      });
      // m[name] inserts a zero Spread for a path without samples.
      auto med = [&](const char* name) { return m[name].median; };
      const std::string row =
          fmt::format("{} stream{} {}", streams, streams > 1 ? "s" : "", reverse ? "rev" : "fwd");
      // Each ratio divides the first path's median by the second's; relay/nginx above 1 means the
      // relay moved more data per second.
      fmt::print("{:<14}{:>9.2f}{:>9.2f}{:>9.2f}{:>9.2f}{:>9.2f}{:>13.2f}{:>13.2f}{:>13.2f}{:>13.2f}"
                 "{:>13.2f}\n",
                 row, med("direct"), med("relay"), med("nginx"), med("socat"), med("floor"),
                 med("relay") / med("nginx"), med("relay") / med("socat"),
                 med("relay") / med("floor"), med("floor") / med("socat"),
                 med("relay") / med("direct"));
      // Kept for the min-max table, which reads the same runs.
      rows.emplace_back(row, std::move(m));
    }
  }
  fmt::print("\nbulk throughput, Gbit/s, min-max of the same runs\n");
  for (auto& [row, m] : rows) {
    fmt::print("{:<14}", row);
    for (const char* name : {"direct", "relay", "nginx", "socat", "floor"}) {
      fmt::print("  {} {:.2f}-{:.2f}", name, m[name].min, m[name].max);
    }
    fmt::print("\n");
  }

  // Five rounds of 2,000 round trips give 10,000 pooled samples per path.
  auto rtt =
      interleaved(paths, latencyRounds, [](const Path& p) { return roundTrips(p.echoPort); });
  fmt::print("\n64-byte round trip, median µs ({} x {}): direct {:.1f}\n", latencyRounds,
             roundTripsPerRound, rtt["direct"].median);
  for (const char* name : {"relay", "nginx", "socat", "floor"}) {
    // "added" is what the path costs per round trip over going direct.
    fmt::print("  {:<6} {:6.1f}  added {:5.1f}\n", name, rtt[name].median,
               rtt[name].median - rtt["direct"].median);
  }

  // Here the ratio to direct is shown: x1.50 means the whole exchange took one and a half times as
  // long.
  auto conn = interleaved(paths, latencyRounds, [](const Path& p) { return connects(p.echoPort); });
  fmt::print("\nconnect + round trip + close, median µs ({} x {}): direct {:.1f}\n", latencyRounds,
             connectsPerRound, conn["direct"].median);
  for (const char* name : {"relay", "nginx", "socat", "floor"}) {
    fmt::print("  {:<6} {:6.1f}  x{:.2f} of direct\n", name, conn[name].median,
               conn[name].median / conn["direct"].median);
  }

  // The Child objects are destroyed after this as main returns, each stopped with SIGTERM and
  // reaped, the echo server last.
  fs::remove_all(dir);
  return 0;
}
