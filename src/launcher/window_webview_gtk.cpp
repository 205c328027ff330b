// The window shell on GTK 3 and WebKitGTK: a GtkWindow holding one WebKitWebView with its
// own content manager and data folders.
//
// The bridge is an injected user script (top frame, document start) that defines each
// bound name as a function posting {name, args} to one script message handler; the
// handler answers through WebKit's message reply, which settles the promise that
// postMessage returned. Script messages carry no frame or origin, so calls are trusted
// only because the view can never show anything but the page's own origin: every other
// navigation, sub-frame load and new window is refused, and a message that arrives while
// the view is somewhere else is answered with a refusal before any native code runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <string>

#include "launcher/window_webview.h"
#include "platform/process.h"

namespace talmora::launcher {
namespace {

constexpr const char* handlerName = "talmora";

// Safe to call more than once; GTK may only be initialised on the main thread.
bool initGtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

std::string bindingScript(const std::string& name) {
  // The name is one of ours, a plain identifier; it is still written as a JSON-ish string
  // literal so that no text of it is ever code.
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "(function () {\n"
         "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  var handler = handlers && handlers." +
         std::string(handlerName) +
         ";\n"
         "  if (!handler) return;\n"
         "  var name = " +
         quoted +
         ";\n"
         "  Object.defineProperty(window, name, {\n"
         "    value: function () {\n"
         "      var args;\n"
         "      try { args = JSON.stringify(Array.prototype.slice.call(arguments)); }\n"
         "      catch (e) { return Promise.reject(e); }\n"
         "      return handler.postMessage({ name: name, args: args });\n"
         "    },\n"
         "    writable: false, configurable: false, enumerable: true });\n"
         "})();\n";
}

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

struct WebView::Impl {
  WebViewOptions options;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, BoundFunction> functions;
  std::function<bool()> keepOpen;
  // Lets Destroy, queued from another thread, find out whether the window still exists.
  std::weak_ptr<Impl> self;

  ~Impl() {
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (loop) g_main_loop_unref(loop);
  }

  [[nodiscard]] bool onOrigin(const char* uri) const {
    if (!uri) return false;
    const std::string_view u(uri);
    const std::string& o = options.Origin;
    return !o.empty() && u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/');
  }

  void openOutside(WebKitNavigationAction* action, const char* uri) const {
    if (!uri || !options.OpenExternal || !webkit_navigation_action_is_user_gesture(action)) return;
    const std::string_view u(uri);
    if (u.starts_with("https://") || u.starts_with("http://")) options.OpenExternal(uri);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->onOrigin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    self->openOutside(action, uri);
    return TRUE;
  }

  // No second view ever exists: new windows were refused by the policy already.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                WebKitHitTestResult*, gpointer data) {
    return static_cast<Impl*>(data)->options.Debug ? FALSE : TRUE;
  }

  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view) gtk_widget_grab_focus(GTK_WIDGET(self->view));
    return FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->keepOpen && self->keepOpen() ? TRUE : FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->loop) g_main_loop_quit(self->loop);
  }

  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    BoundReply answer;
  };

  // Settles the promise on a later turn of the loop, as a page expects of an async call.
  static gboolean deliver(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    if (pending->answer) {
      JSCValue* value = jsc_value_new_from_json(pending->context, pending->answer->c_str());
      if (value) {
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply,
                                                         "internal error: bad reply");
      }
    } else {
      webkit_script_message_reply_return_error_message(pending->reply,
                                                       pending->answer.error().c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
  }

  static std::string stringProperty(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s ? s : "";
      g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
  }

  BoundReply call(JSCValue* message) {
    if (!view || !onOrigin(webkit_web_view_get_uri(view))) {
      return std::unexpected(std::string("refused: the page is not the launcher's"));
    }
    if (!jsc_value_is_object(message)) return std::unexpected(std::string("bad call"));
    auto it = functions.find(stringProperty(message, "name"));
    if (it == functions.end()) return std::unexpected(std::string("unknown function"));
    // An exception must not unwind through the browser engine's C frames.
    try {
      return it->second(stringProperty(message, "args"));
    } catch (const std::exception& e) {
      return std::unexpected("internal error: " + std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("internal error: unknown exception"));
    }
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                     self->call(message)};
    g_idle_add(deliver, pending);
    return TRUE;
  }
};

void WebView::PrepareProcess() {
  // Both are read only from the environment, by us and by the engine's processes, which
  // inherit it. Without the dma-buf renderer our process never sets up EGL, and with it
  // a software GL and its LLVM; our one small page does not need the script JIT's memory
  // (nor its attack surface). Together about 9 MiB of the idle footprint.
  platform::SetOwnEnvironment({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"JSC_useJIT", "0"}});
}

WebView::WebView(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {
  this->impl->self = this->impl;
}

WebView::~WebView() = default;

core::Expected<std::unique_ptr<WebView>> WebView::Create(const WebViewOptions& options) {
  if (!initGtk()) return core::Fail(core::Error::New("cannot open the display"));
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebsiteDataManager* data = nullptr;
  if (!options.DataDir.empty()) {
    const std::string dataDir = options.DataDir + "/data";
    const std::string cacheDir = options.DataDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                           "base-cache-directory", cacheDir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  std::unique_ptr<WebKitWebContext, GObjectDeleter> context(
      webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  if (!context) return core::Fail(core::Error::New("cannot start the web engine"));
  // One small local page: no back-forward or page caches worth their memory.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  impl->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          impl->content, handlerName, nullptr)) {
    return core::Fail(core::Error::New("cannot register the script bridge"));
  }
  g_signal_connect(impl->content, "script-message-with-reply-received",
                   G_CALLBACK(Impl::onMessage), impl.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.Debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is text and a few boxes: the GPU path (with a software GL on machines without
  // one) costs more memory than it could ever save, and nothing on it plays media or 3D.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", impl->content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  if (!view) return core::Fail(core::Error::New("cannot create the web view"));
  impl->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::onDecidePolicy), impl.get());
  g_signal_connect(view, "create", G_CALLBACK(Impl::onCreate), impl.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(Impl::onContextMenu), impl.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.Width, options.Height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(Impl::onDelete), impl.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Impl::onDestroy), impl.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(Impl::onFocusIn), impl.get());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

void WebView::SetTitle(const std::string& title) {
  if (impl->window) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
}

void WebView::SetFixedSize(int width, int height) {
  if (!impl->window) return;
  gtk_widget_set_size_request(GTK_WIDGET(impl->view), width, height);
  gtk_window_resize(GTK_WINDOW(impl->window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(impl->window), FALSE);
}

void WebView::Bind(const std::string& name, BoundFunction function) {
  impl->functions[name] = std::move(function);
  WebKitUserScript* script =
      webkit_user_script_new(bindingScript(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);
}

void WebView::OnCloseRequest(std::function<bool()> keepOpen) {
  impl->keepOpen = std::move(keepOpen);
}

void WebView::Hide() {
  if (impl->window) gtk_widget_hide(impl->window);
}

void WebView::Navigate(const std::string& url) {
  if (impl->view) webkit_web_view_load_uri(impl->view, url.c_str());
}

void WebView::Run() {
  if (impl->window) g_main_loop_run(impl->loop);
}

void WebView::Destroy() {
  // Always queued, never run in place: g_main_context_invoke would run it on the calling
  // thread whenever the main loop is not running at that moment. The destroy happens on
  // the main thread, and only if this window still exists by then.
  auto* weak = new std::weak_ptr<Impl>(impl);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
          if (self->window) gtk_widget_destroy(self->window);
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
}

}  // namespace talmora::launcher
