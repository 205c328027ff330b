/*
 * Starts a child with posix_spawn, with stdin read from /dev/null and stdout and stderr both
 * written to one file, then waits for it and reads that file back. The destructor kills and reaps
 * a child that was never waited for, so the process does not outlive the object. RunProcess gives
 * each run its own numbered output file in the scratch folder.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace talmora::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath)
    : outputPath_(outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Descriptor 2 is duplicated from the file just opened on 1, so both streams share one open file
  // and one offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. The environment is
  // passed on unchanged.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void ChildProcess::Signal(int signal) const { kill(pid_, signal); }

int ChildProcess::Wait() {
  if (!waited_) {
    // waitpid is retried when a signal interrupts it. waited_ keeps the status, so later calls
    // return the same code. For example, a child ended by SIGTERM (15) gives 143.
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : WEXITSTATUS(status_);
}

std::string ChildProcess::Output() const {
  std::ifstream in(outputPath_);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int RunProcess(const std::vector<std::string>& argv, std::string& output,
               const std::string& scratchFolder) {
  // The counter is atomic so concurrent calls pick distinct output files.
  static std::atomic<int> counter{0};
  ChildProcess child(argv, scratchFolder + "/output-" + std::to_string(++counter) + ".txt");
  const int code = child.Wait();
  output = child.Output();
  return code;
}

}  // namespace talmora::testing
