/*
 * Signals and the main thread meet in two atomic flags: the handlers only store true, and
 * WaitForCtrlC polls, so shutdown and reload work runs in ordinary thread context. Output goes
 * through WriteWhole, which holds one lock over its whole write loop; WriteLine joins the text and
 * its line feed first, so that both travel in the same call.
 */
#include "platform/Console.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace plat {

std::atomic<bool> Control_C{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

namespace {

constexpr int kWaitStep = 25;

TMutex GConsoleLock;  // keeps long lines (beyond one atomic pipe write) whole

// Set by SIGHUP, taken by WaitForCtrlC.
std::atomic<bool> GReload{false};

void OnCtrlC(int) {
  Control_C.store(true);
}

void OnHangUp(int) {
  GReload.store(true);
}

void InstallHangUpHandler() {
  struct sigaction Action {};
  Action.sa_handler = OnHangUp;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGHUP, &Action, nullptr);
}

}  // namespace

void WriteLine(std::string_view ALine) {
  std::string Text;
  Text.reserve(ALine.size() + 1);
  Text.append(ALine);
  Text.push_back('\n');
  (void)WriteWhole(STDOUT_FILENO, Text);
}

bool WriteWhole(int AFile, std::string_view AText) {
  TMutexLock Guard(GConsoleLock);
  const char* P = AText.data();
  size_t Left = AText.size();
  while (Left > 0) {
    const ssize_t N = ::write(AFile, P, Left);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the text: when 60 of 100 bytes went out, the next round starts
    // 60 further on with 40 left.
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

void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void WaitForCtrlC(const std::function<void()>& AOnReload) {
  if (AOnReload) InstallHangUpHandler();
  while (!Control_C.load()) {
    // Reads and clears the flag in one step: a SIGHUP that arrives while AOnReload runs sets it
    // again and gets a call of its own.
    if (AOnReload && GReload.exchange(false)) AOnReload();
    TThread::Sleep(kWaitStep);
  }
}

}  // namespace plat
