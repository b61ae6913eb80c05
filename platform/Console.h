// Console output, and Ctrl-C turned into a flag the main thread waits for.
//
// WriteLine writes a whole line to standard output in one call, so that lines from
// different threads never interleave and reach a pipe or a file at once (no buffering).
//
// SIGINT (Ctrl-C) and SIGTERM (what service managers send) only set the flag, so that the
// program ends through its orderly shutdown instead of being killed mid-way.
#pragma once

#include <atomic>
#include <functional>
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

// Ignores SIGPIPE, so that a reader of the program's output that goes away (`server |
// head`) does not end the program: its lines are then lost, the program goes on.
void IgnoreBrokenPipe();

// Returns once Control_C is set, testing it every 25 ms (at once when it is set already).
// With AOnReload: installs a SIGHUP handler first (before, SIGHUP ends the program as by
// default), and whenever SIGHUP has arrived (one or more times) since the last test,
// calls AOnReload on the calling thread.
void WaitForCtrlC(const std::function<void()>& AOnReload = {});

}  // namespace plat
