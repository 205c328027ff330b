/*
 * Runs the game's relay on a thread owned by RelayHost and tells Ensure's caller whether it came
 * up. Ensure starts a jthread that runs the relay under the host's long-lived context. The relay's
 * OnReady callback and the thread's end both signal a shared startup record, and Ensure blocks on
 * it until one of them arrives. A relay that opens its listeners marks the host owned for good.
 * One that ends first is joined, and an address-in-use failure counts as success. Stop cancels the
 * context, ending a running relay.
 */
#include "app/relay_host.h"

#include <condition_variable>
#include <optional>

#include "core/build_settings.h"
#include "core/host_port.h"

namespace talmora::app {

namespace {

constexpr std::string_view listenHost = "127.77.7.1";
constexpr std::string_view gamePorts[] = {"5999", "13333"};

// The relay task's news for a waiting Ensure. The task may outlive that Ensure, so both
// share it.
struct startup {
  // Guards ready and result.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<core::Status> result;
};

}  // namespace

std::vector<relay::Route> GameRoutes(std::string_view serverHost) {
  std::vector<relay::Route> routes;
  for (std::string_view port : gamePorts) {
    routes.push_back({core::JoinHostPort(listenHost, port), core::JoinHostPort(serverHost, port)});
  }
  return routes;
}

RelayHost::RelayHost(core::Logger log, std::vector<relay::Route> routes, RunFunc run)
    : RelayHost(std::move(log), std::move(routes), std::move(run),
                core::WithCancel(core::Context::Background())) {}

RelayHost::RelayHost(core::Logger log, std::vector<relay::Route> routes, RunFunc run,
                     std::pair<core::Context, core::CancelFunc> ctx)
    : Log(std::move(log)),
      routes(std::move(routes)),
      run(run ? std::move(run) : RunFunc(relay::Run)),
      ctx(std::move(ctx.first)),
      cancel(std::move(ctx.second)) {}

RelayHost::~RelayHost() { Stop(); }

core::Status RelayHost::Ensure() {
  std::lock_guard lock(mu);
  if (owned) return {};
  // A previous thread can only be here if it has already ended with a failure; it is joined before
  // a new thread replaces it.
  if (relayTask.joinable()) relayTask.join();  // an earlier attempt that has failed

  // Held through a shared_ptr because the relay thread keeps running, and later stores its result,
  // after a successful Ensure has returned.
  auto news = std::make_shared<startup>();
  relay::Config cfg{.Routes = routes,
                    .Logger = Log,
                    .Active = &active,
                    .OnReady = [news](const std::vector<std::string>&) {
                      std::lock_guard lock(news->mu);
                      news->ready = true;
                      news->cv.notify_all();
                    }};
  relayTask = std::jthread([news, run = run, ctx = ctx, cfg = std::move(cfg)]() mutable {
    core::Status result = run(ctx, std::move(cfg));
    std::lock_guard lock(news->mu);
    news->result = std::move(result);
    news->cv.notify_all();
  });

  std::unique_lock wait(news->mu);
  // The predicate covers both outcomes and guards against spurious wakeups; neither side has a
  // time limit.
  news->cv.wait(wait, [&] { return news->ready || news->result; });
  if (news->ready) {
    owned = true;
    Log.Info("relay started in-process");
    return {};
  }
  core::Status result = std::move(*news->result);
  // By now the thread has stored its result and only has to return, so the join after unlocking is
  // brief.
  wait.unlock();
  relayTask.join();
  // Taken ports are assumed to belong to another relay. owned stays false, so the next Ensure
  // tries to start one again.
  if (!result && relay::IsAddrInUse(result.error())) {
    Log.Info("relay ports in use, assuming another relay is serving",
             {core::Attr("err", result.error())});
    return {};
  }
  return result;
}

void RelayHost::Stop() { cancel(); }

std::unique_ptr<RelayHost> NewRelayHost(core::Logger log) {
  return NewRelayHost(std::move(log), GameRoutes(build::GameServerHost));
}

std::unique_ptr<RelayHost> NewRelayHost(core::Logger log, std::vector<relay::Route> routes,
                                        RelayHost::RunFunc run) {
  return std::make_unique<RelayHost>(std::move(log), std::move(routes), std::move(run));
}

}  // namespace talmora::app
