#include "app/Tarnix.Console.h"

#include <signal.h>

#include <atomic>

#include "platform/Console.h"
#include "platform/Thread.h"

namespace tz {

namespace {

constexpr int kWaitStep = 25;

std::atomic<bool> GReload{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnHangUp(int) {
  GReload.store(true);
}

}  // namespace

void InitConsole() {
  plat::InstallCtrlCHandler();
  // A reader of the program's output that goes away (`server | head`) must not end the
  // broker: its lines are then lost, the service goes on.
  ::signal(SIGPIPE, SIG_IGN);
}

bool ControlC() {
  return plat::Control_C.load();
}

void WaitForCtrlC() {
  plat::WaitForCtrlC();
}

void WaitForCtrlC(const std::function<void()>& AOnReload) {
  struct sigaction Action {};
  Action.sa_handler = OnHangUp;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGHUP, &Action, nullptr);
  while (!ControlC()) {
    if (GReload.exchange(false)) AOnReload();
    plat::TThread::Sleep(kWaitStep);
  }
}

}  // namespace tz
