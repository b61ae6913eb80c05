// Running a program through the shell from a test: its exit code and what it wrote on
// standard output and standard error, with a given standard input. Each test case runs in
// a process of its own (ctest), so the files in between carry the process id.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ptest {

struct TShellRun {
  int ExitCode;  // -1 when the shell did not exit normally
  std::string Out, Err;
};

// The whole content of the file APath; empty when it cannot be read.
inline std::string ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// A file name of this test process's own in the test temporary folder.
inline std::string TempFile(const std::string& AName) {
  return ::testing::TempDir() + std::to_string(::getpid()) + "_" + AName;
}

// Runs ACommand (shell words, already quoted) with AInput on standard input.
inline TShellRun RunShell(const std::string& ACommand, const std::string& AInput = "") {
  const std::string In = TempFile("shell_in"), Out = TempFile("shell_out"), Err = TempFile("shell_err");
  std::ofstream(In, std::ios::binary) << AInput;
  const int Status = std::system((ACommand + " <" + In + " >" + Out + " 2>" + Err).c_str());
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ReadFile(Out), ReadFile(Err)};
}

}  // namespace ptest
