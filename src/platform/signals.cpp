#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace talmora::platform {
namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, read by the watcher thread. Never closed.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls here: one write of one byte.
void onSignalArrived(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void HandleStopSignals(std::function<void(int signal)> onSignal) {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
  // A full pipe drops a signal rather than blocking inside the handler.
  fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  std::thread([onSignal = std::move(onSignal)] {
    while (true) {
      unsigned char byte = 0;
      const ssize_t n = read(signalPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (onSignal) onSignal(byte);
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = onSignalArrived;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : stopSignals) sigaction(signal, &action, nullptr);
}

void DieBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace talmora::platform
