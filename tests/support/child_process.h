// A child process for tests, with its standard output and error captured in a file.
#pragma once

#include <string>
#include <vector>

namespace talmora::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; output (both streams) goes to `outputPath`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal) const;
  // Waits for the child; its exit code, or 128 + signal when a signal ended it.
  int Wait();
  [[nodiscard]] std::string Output() const;

 private:
  int pid_ = 0;
  bool waited_ = false;
  int status_ = 0;
  std::string outputPath_;
};

// Runs to the end; returns the exit code and sets `output`.
int RunProcess(const std::vector<std::string>& argv, std::string& output,
               const std::string& scratchFolder);

}  // namespace talmora::testing
