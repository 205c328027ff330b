// The player's hand on the test's X display, through the x-window helper: find a window
// by its title, close it as a window manager does, click into it.
#pragma once

#include <string>
#include <vector>

namespace talmora::testing {

// Runs x-window with `args`; its output, and its exit status in `status` when given.
std::string XWindow(const std::vector<std::string>& args, int* status = nullptr);

// "1" while the window titled `title` is shown, "0" while it exists hidden, "" when there
// is none.
std::string WindowState(const std::string& title);

// Polls until WindowState(title) is `want`; false after about 30 s.
bool WaitWindowState(const std::string& title, const std::string& want);

}  // namespace talmora::testing
