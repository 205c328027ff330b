#include "status/check.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/host_port.h"
#include "platform/process.h"

namespace talmora::status {

using asio::ip::tcp;

namespace {

// A name lookup shared between the waiting probe and the thread that performs it.
struct lookup {
  // Guards every field below.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the probe's context ended first
  std::vector<tcp::endpoint> endpoints;
};

std::optional<tcp::endpoint> literal(const core::HostPort& hp) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(hp.Host, ec);
  if (ec || hp.Port.empty() || hp.Port.size() > 5 ||
      hp.Port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(hp.Port);
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::vector<tcp::endpoint> resolve(const core::Context& ctx, const core::HostPort& hp) {
  if (auto ep = literal(hp)) return {*ep};
  // A lookup cannot be interrupted, so it runs on a thread of its own that the probe can
  // leave behind when its context ends; the late answer is dropped with the shared state.
  auto l = std::make_shared<lookup>();
  std::thread([l, hp] {
    asio::io_context io;
    tcp::resolver resolver(io);
    asio::error_code ec;
    auto results = resolver.resolve(hp.Host, hp.Port, ec);
    std::lock_guard lock(l->mu);
    if (!ec) {
      for (const auto& entry : results) l->endpoints.push_back(entry.endpoint());
    }
    l->done = true;
    l->cv.notify_all();
  }).detach();
  core::Context::Registration onDone = ctx.OnDone([l] {
    std::lock_guard lock(l->mu);
    l->abandoned = true;
    l->cv.notify_all();
  });
  std::unique_lock lock(l->mu);
  l->cv.wait(lock, [&] { return l->done || l->abandoned; });
  if (l->abandoned) return {};
  return l->endpoints;
}

// Tries the endpoints in order until one accepts. Each socket is opened here, not by
// Asio's connect over a range, so that it is close-on-exec before it connects.
bool connects(const core::Context& ctx, const std::vector<tcp::endpoint>& endpoints) {
  asio::io_context io(1);
  tcp::socket socket(io);
  // Registered before any connect, so that an ended context closes the socket under a
  // connect in progress; a later connect then meets the ended context below.
  core::Context::Registration onDone = ctx.OnDone([&] {
    asio::post(io, [&] {
      asio::error_code ignored;
      socket.close(ignored);
    });
  });
  for (const tcp::endpoint& endpoint : endpoints) {
    if (ctx.Done()) break;
    asio::error_code ec;
    socket.close(ec);
    if (socket.open(endpoint.protocol(), ec); ec) continue;
    if (!platform::SetCloseOnExec(socket.native_handle())) continue;
    asio::error_code result = asio::error::operation_aborted;
    socket.async_connect(endpoint, [&](const asio::error_code& e) { result = e; });
    io.restart();
    io.run();
    if (!result && !ctx.Done()) return true;
  }
  return false;
}

}  // namespace

State Check(const core::Context& ctx, std::string_view addr, std::chrono::nanoseconds timeout) {
  auto [attempt, cancel] = timeout > std::chrono::nanoseconds::zero()
                               ? core::WithTimeout(ctx, timeout)
                               : core::WithCancel(ctx);
  bool up = false;
  if (auto hp = core::SplitHostPort(addr)) up = connects(attempt, resolve(attempt, *hp));
  cancel();
  return up ? Online : Offline;
}

}  // namespace talmora::status
