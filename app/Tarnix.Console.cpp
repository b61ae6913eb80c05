#include "app/Tarnix.Console.h"

#include <signal.h>

#include "platform/Console.h"

namespace tz {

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

}  // namespace tz
