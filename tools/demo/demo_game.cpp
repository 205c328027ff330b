// The demo's game client, released as Talmora.exe. Like the real client it reads the
// server address from the [SERVER] section of config.ini (keys IP and PORT), which the
// launcher points at its relay before every start. It says hello with the build text of
// data/version.txt, exchanges a few lines, prints them, and then stays running a while so
// that the launcher counts it as a running game.
//
//   Talmora.exe            (config.ini and data/ are read from the working folder)
//   TALMORA_DEMO_STAY=N    seconds to stay running after the exchange (default 20)

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace talmora::demo {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto exchangeTimeout = 10s;
constexpr int defaultStaySeconds = 20;

void say(const std::string& text) {
  fmt::print("game: {}\n", text);
  std::fflush(stdout);
}

std::string trim(std::string s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The value of `key` in `section`, as a game's INI reader finds it: names in any case,
// blanks around names and values ignored, ";" and "#" lines are comments.
std::optional<std::string> iniValue(const std::string& path, const std::string& section,
                                    const std::string& key) {
  std::ifstream in(path);
  std::string line, current;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = upper(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos && current == upper(section) &&
        upper(trim(line.substr(0, eq))) == upper(key)) {
      return trim(line.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string buildText() {
  std::ifstream in("data/version.txt");
  std::string text;
  std::getline(in, text);
  return text.empty() ? "unknown build" : trim(text);
}

asio::awaitable<void> exchange(std::string host, std::string port, bool& ok) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, port, awaitable);
  if (resolveErr) {
    say(fmt::format("cannot resolve {}: {}", host, resolveErr.message()));
    co_return;
  }
  tcp::socket socket(executor);
  auto [connectErr, endpoint] = co_await asio::async_connect(socket, endpoints, awaitable);
  if (connectErr) {
    say(fmt::format("cannot connect to {}:{}: {}", host, port, connectErr.message()));
    co_return;
  }
  say(fmt::format("connected to {}:{}", host, port));
  std::string buffer;
  for (const std::string& line :
       {"HELLO " + buildText(), std::string("PING 1"), std::string("PING 2"), std::string("BYE")}) {
    auto [writeErr, w] = co_await asio::async_write(socket, asio::buffer(line + "\n"), awaitable);
    if (writeErr) co_return;
    say("> " + line);
    auto [readErr, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', awaitable);
    if (readErr) {
      say(fmt::format("connection lost: {}", readErr.message()));
      co_return;
    }
    say("< " + trim(buffer.substr(0, n - 1)));
    buffer.erase(0, n);
  }
  ok = true;
}

int staySeconds() {
  const char* text = std::getenv("TALMORA_DEMO_STAY");
  return text != nullptr ? std::atoi(text) : defaultStaySeconds;
}

int run() {
  const auto ip = iniValue("config.ini", "SERVER", "IP");
  const auto port = iniValue("config.ini", "SERVER", "PORT");
  if (!ip || !port) {
    say("config.ini has no [SERVER] IP and PORT; start the game from the launcher");
    return 1;
  }
  say(fmt::format("Talmora demo client, {}", buildText()));
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, exchange(*ip, *port, ok), asio::detached);
  io.run_for(exchangeTimeout);
  if (!ok) {
    say("the exchange with the server did not finish");
    return 1;
  }
  const int stay = staySeconds();
  say(fmt::format("playing for {} s", stay));
  std::this_thread::sleep_for(std::chrono::seconds(stay));
  say("game closed");
  return 0;
}

}  // namespace
}  // namespace talmora::demo

int main() { return talmora::demo::run(); }
