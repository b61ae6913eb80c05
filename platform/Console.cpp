#include "platform/Console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/Thread.h"

namespace plat {

std::atomic<bool> Control_C{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

namespace {
std::mutex GConsoleLock;  // keeps long lines (beyond one atomic pipe write) whole

void OnCtrlC(int) { Control_C.store(true); }
}  // namespace

void WriteLine(std::string_view ALine) {
  std::string Text;
  Text.reserve(ALine.size() + 1);
  Text.append(ALine);
  Text.push_back('\n');
  (void)WriteWhole(STDOUT_FILENO, Text);
}

bool WriteWhole(int AFile, std::string_view AText) {
  std::lock_guard<std::mutex> Guard(GConsoleLock);
  const char* P = AText.data();
  size_t Left = AText.size();
  while (Left > 0) {
    const ssize_t N = ::write(AFile, P, Left);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    P += N;
    Left -= static_cast<size_t>(N);
  }
  return true;
}

void InstallCtrlCHandler() {
  struct sigaction Action {};
  Action.sa_handler = OnCtrlC;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

void WaitForCtrlC() {
  while (!Control_C.load()) TThread::Sleep(25);
}

}  // namespace plat
