/*
 * Exposes the App to the page: each bound name decodes its JSON arguments, calls one App method
 * and replies with that method's result as JSON. A decoding failure is returned as the rejection
 * text. App calls that change state run inside guard, so an exception reaches the page as a failed
 * Result instead of escaping the binding.
 */
#include "launcher/bridge.h"

#include <exception>
#include <string>

#include "launcher/bridge_args.h"

namespace talmora::launcher {
namespace {

// Wraps the text as the error side of a BoundReply, the form a binding uses to reject the call.
BoundReply reject(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

app::Result guard(const app::App& app, const std::function<app::Result()>& action) {
  std::string fault;
  try {
    return action();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  app.Log.Error("bridge panic", {{"panic", fault}});
  return app::Result{.OK = false, .Error = "internal error: " + fault};
}

void bindBridge(WebView& view, app::App& app, const core::Context& mainCtx) {
  // first is a copy owned by this lambda, so "page ready" is logged once, on the binding's first
  // call.
  view.Bind("getState", [&app, first = true](std::string_view args) mutable -> BoundReply {
    if (first) {
      // The page's first call: from here on the player sees a working launcher.
      app.Log.Debug("page ready");
      first = false;
    }
    if (auto ok = decodeNoArguments(args); !ok) return reject(ok.error());
    return app::ToJSON(app.State());
  });
  view.Bind("getUpdateState", [&app](std::string_view args) -> BoundReply {
    if (auto ok = decodeNoArguments(args); !ok) return reject(ok.error());
    return app::ToJSON(app.UpdateState());
  });
  // mainCtx is copied into the binding, so the context it holds outlives bindBridge's reference
  // parameter.
  view.Bind("checkUpdates", [&app, mainCtx](std::string_view args) -> BoundReply {
    if (auto ok = decodeNoArguments(args); !ok) return reject(ok.error());
    return app::ToJSON(guard(app, [&] { return app.CheckUpdates(mainCtx); }));
  });
  view.Bind("pauseUpdate", [&app](std::string_view args) -> BoundReply {
    if (auto ok = decodeNoArguments(args); !ok) return reject(ok.error());
    return app::ToJSON(guard(app, [&] { return app.PauseUpdate(); }));
  });
  view.Bind("setDownloadLimit", [&app](std::string_view args) -> BoundReply {
    // Arguments are decoded outside guard: a bad rate rejects the call and never reaches
    // SetDownloadLimit.
    auto rate = decodeInt64(args);
    if (!rate) return reject(rate.error());
    return app::ToJSON(guard(app, [&] { return app.SetDownloadLimit(*rate); }));
  });
  view.Bind("play", [&app](std::string_view args) -> BoundReply {
    if (auto ok = decodeNoArguments(args); !ok) return reject(ok.error());
    return app::ToJSON(guard(app, [&] { return app.Play(); }));
  });
  view.Bind("saveSettings", [&app](std::string_view args) -> BoundReply {
    auto settings = decodeSettings(args);
    if (!settings) return reject(settings.error());
    return app::ToJSON(guard(app, [&] { return app.SaveSettings(*settings); }));
  });
  view.Bind("openLink", [&app](std::string_view args) -> BoundReply {
    auto name = decodeString(args);
    if (!name) return reject(name.error());
    return app::ToJSON(guard(app, [&] { return app.OpenLink(*name); }));
  });
}

}  // namespace talmora::launcher
