// The functions the page calls, bound to the App. Everything here runs on the main
// thread, inside the window's message loop.
#pragma once

#include <functional>

#include "app/app.h"
#include "core/context.h"
#include "launcher/window_webview.h"

namespace talmora::launcher {

// Binds getState, getUpdateState, checkUpdates, pauseUpdate, play, saveSettings,
// setDownloadLimit and openLink. A check
// started from the page runs under `mainCtx`, so shutdown cancels it like the first one.
void bindBridge(WebView& view, app::App& app, const core::Context& mainCtx);

// Runs a page action; an exception becomes a failed Result ("internal error: " and its
// text) and the ERROR record "bridge panic", so the window keeps answering.
[[nodiscard]] app::Result guard(const app::App& app, const std::function<app::Result()>& action);

}  // namespace talmora::launcher
