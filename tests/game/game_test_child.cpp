// Stand-in game for the tracker tests:
//   exit N              ends with exit code N
//   wait FILE           ends once FILE exists
//   report FILE NAME..  writes its working folder and each variable's value, one a line
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "wait") {
    while (!std::filesystem::exists(argv[2])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
