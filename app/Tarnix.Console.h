// The program's console: Ctrl-C turned into a flag the main thread waits for.
//
// InitConsole() installs the handler: SIGINT (Ctrl-C) and SIGTERM (what service managers
// send) only set the flag, so the program ends through its orderly shutdown instead of
// being killed mid-way; SIGPIPE is ignored, so that a reader of the output that goes
// away does not end the program. WaitForCtrlC() returns once the flag is set, testing it every
// 25 ms (at once when it is set already).
#pragma once

#include <functional>

namespace tz {

// Installs the handler. Call once, from the main thread, before any other thread starts.
void InitConsole();

// True once Ctrl-C (or SIGTERM) has arrived; never false again.
bool ControlC();

// Returns once ControlC() is true, testing it every 25 ms.
void WaitForCtrlC();

// As WaitForCtrlC, and once SIGHUP has arrived (one or more times) since the last test,
// calls AOnReload on the calling thread. Installs the SIGHUP handler first (before, SIGHUP
// ends the program as by default).
void WaitForCtrlC(const std::function<void()>& AOnReload);

}  // namespace tz
