// Console output and the Ctrl-C flag.
//
// WriteLine writes a whole line to standard output in one call, so that lines from
// different threads never interleave and reach a pipe or a file at once (no buffering).
#pragma once

#include <atomic>
#include <string_view>

namespace plat {

// Writes ALine and a line feed to standard output. Any thread. Write errors (a closed
// pipe, a full disk) are ignored: console output must never stop the program.
void WriteLine(std::string_view ALine);

// Writes all of AText to the file descriptor AFile under the console's lock (texts of
// different threads never interleave), in as many write calls as it takes, retrying those
// a signal interrupts. False when not all of it could be written. Any thread.
bool WriteWhole(int AFile, std::string_view AText);

// Set (never cleared) when the process receives SIGINT or SIGTERM, once
// InstallCtrlCHandler() has run.
extern std::atomic<bool> Control_C;

// Installs the handlers that set Control_C for SIGINT and SIGTERM. Idempotent.
void InstallCtrlCHandler();

// Returns once Control_C is set, testing it every 25 ms.
void WaitForCtrlC();

}  // namespace plat
