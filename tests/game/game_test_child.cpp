// Stand-in game for the tracker tests:
//   exit N              ends with exit code N
//   wait FILE           ends once FILE exists
//   report FILE NAME..  writes its working folder and each variable's value, one a line
// Started with no arguments, as the launcher starts a game, it waits for the file named by
// TALMORA_TEST_CHILD_WAIT when that is set, and otherwise ends with exit code 100.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void waitFor(const char* file) {
  while (!std::filesystem::exists(file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    const char* file = std::getenv("TALMORA_TEST_CHILD_WAIT");
    if (!file) return 100;
    waitFor(file);
    return 0;
  }
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "wait") {
    waitFor(argv[2]);
    return 0;
  }
  if (mode == "report") {
    std::ofstream out(std::string(argv[2]) + ".part");
    out << std::filesystem::current_path().string() << "\n";
    for (int i = 3; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      out << (value ? value : "<unset>") << "\n";
    }
    out.close();
    // Whole or not at all for the reader.
    std::filesystem::rename(std::string(argv[2]) + ".part", argv[2]);
    return 0;
  }
  return 101;
}
