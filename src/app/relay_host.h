// The owner of the relay that the launcher runs in its own process. Ensure runs on the
// caller's thread (the window's, when the player presses Play); Owned, Active and Stop may
// be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "relay/relay.h"

namespace talmora::app {

// What the façade needs of the relay host.
class RelayEnsurer {
 public:
  virtual ~RelayEnsurer() = default;
  // No error once a relay serves the game's ports: this process's, or another's.
  [[nodiscard]] virtual core::Status Ensure() = 0;
};

class RelayHost final : public RelayEnsurer {
 public:
  // Runs one relay with the contract of relay::Run.
  using RunFunc = std::function<core::Status(const core::Context&, relay::Config)>;

  // `run` empty means relay::Run.
  RelayHost(core::Logger log, std::vector<relay::Route> routes, RunFunc run);
  // Stops the relay and waits for its thread.
  ~RelayHost() override;
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // Starts the relay unless it already runs here and waits, without a time limit, until
  // its listeners are open or it has failed. Taken ports are no error: another relay is
  // assumed to serve them, and the next call tries again. Concurrent calls run one at a
  // time and start one relay.
  [[nodiscard]] core::Status Ensure() override;
  // Whether a relay started by this host has opened its listeners; never goes back.
  [[nodiscard]] bool Owned() const { return owned.load(); }
  // Ends the relay's context without waiting; the relay closes every listener and
  // connection. Repeating it, or calling it before any Ensure, does nothing more.
  void Stop();
  // The live-connection count of this host's relay; 0 while none runs.
  [[nodiscard]] relay::Active& Active() { return active; }
  [[nodiscard]] const std::vector<relay::Route>& Routes() const { return routes; }

 private:
  RelayHost(core::Logger log, std::vector<relay::Route> routes, RunFunc run,
            std::pair<core::Context, core::CancelFunc> ctx);

  core::Logger Log;
  relay::Active active;
  const std::vector<relay::Route> routes;
  const RunFunc run;
  const core::Context ctx;  // the relay runs under it for its whole life
  const core::CancelFunc cancel;
  std::atomic<bool> owned{false};
  // Held for the whole of each Ensure call; guards relayTask.
  std::mutex mu;
  std::jthread relayTask;  // last, so that it is joined before the members it uses go
};

// The game's two routes: 127.77.7.1 ports 5999 and 13333 to the same ports of `serverHost`.
[[nodiscard]] std::vector<relay::Route> GameRoutes(std::string_view serverHost);

// The launcher's host: the game's routes to the game server host set at build time.
[[nodiscard]] std::unique_ptr<RelayHost> NewRelayHost(core::Logger log);
// A host with other routes and, when given, another run function.
[[nodiscard]] std::unique_ptr<RelayHost> NewRelayHost(core::Logger log,
                                                      std::vector<relay::Route> routes,
                                                      RelayHost::RunFunc run = {});

}  // namespace talmora::app
