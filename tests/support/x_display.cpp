#include "support/x_display.h"

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talmora::testing {

std::string XWindow(const std::vector<std::string>& args, int* status) {
  TempDir scratch;
  std::vector<std::string> argv{TALMORA_X_WINDOW};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int code = RunProcess(argv, out, scratch.Path().string());
  if (status) *status = code;
  return out;
}

std::string WindowState(const std::string& title) {
  int status = 0;
  const std::string out = XWindow({"geometry", title}, &status);
  if (status != 0 || out.size() < 2) return "";
  return out.substr(out.size() - 2, 1);
}

bool WaitWindowState(const std::string& title, const std::string& want) {
  for (int i = 0; i < 600; ++i) {
    if (WindowState(title) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace talmora::testing
