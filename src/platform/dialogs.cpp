#include "platform/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#ifdef TALMORA_HAVE_GTK
#include <gtk/gtk.h>

#include <condition_variable>
#endif

namespace talmora::platform {
namespace {

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

void toStandardError(std::string_view title, std::string_view message) {
  std::string line;
  line.append(title).append(": ").append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

#ifdef TALMORA_HAVE_GTK

// Guards the one-time GTK initialisation and serialises boxes shown outside a main loop.
std::mutex gtkMu;
int gtkState = 0;  // 0 not tried, 1 usable, -1 no display could be opened

struct Box {
  std::string title, message;
  unsigned flags = 0;
  // Guards `done` while the box is shown on the thread that runs the main loop.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void runBox(Box& box) {
  const GtkMessageType type = box.flags == mbIconError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

gboolean runBoxOnLoop(gpointer data) {
  auto* box = static_cast<Box*>(data);
  runBox(*box);
  std::lock_guard lock(box->mu);
  box->done = true;
  box->cv.notify_all();
  return G_SOURCE_REMOVE;
}

// True when the box was shown by GTK.
bool showWithGtk(std::string_view title, std::string_view message, unsigned flags) {
  Box box{std::string(title), std::string(message), flags};
  GMainContext* loop = g_main_context_default();
  if (!g_main_context_acquire(loop)) {
    // Another thread runs the GTK main loop (the window): GTK may only be used there,
    // so the box is shown on that thread and this one waits for its dismissal.
    g_main_context_invoke(loop, runBoxOnLoop, &box);
    std::unique_lock lock(box.mu);
    box.cv.wait(lock, [&] { return box.done; });
    return true;
  }
  g_main_context_release(loop);
  std::lock_guard lock(gtkMu);
  if (gtkState == 0) gtkState = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  if (gtkState < 0) return false;
  runBox(box);
  return true;
}

#endif

}  // namespace

void ShowError(std::string_view title, std::string_view message) {
  messageBox(title, message, mbIconError);
}

void ShowInfo(std::string_view title, std::string_view message) {
  messageBox(title, message, mbIconInformation);
}

void messageBox(std::string_view title, std::string_view message, unsigned flags) {
  if (title.find('\0') != std::string_view::npos || message.find('\0') != std::string_view::npos) {
    return;
  }
#ifdef TALMORA_HAVE_GTK
  if (displayNamed() && showWithGtk(title, message, flags)) return;
#else
  (void)flags;
  (void)displayNamed;
#endif
  toStandardError(title, message);
}

}  // namespace talmora::platform
