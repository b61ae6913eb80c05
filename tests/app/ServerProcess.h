// The `server` program as a child process, for end-to-end tests: started with arguments
// and extra environment, its standard output read line by line through a pipe (or
// written to a file, or to a pipe nobody reads), signalled, and waited for with a limit.
// TProgramFolder gives a copy of the program a temporary folder of its own, for what the
// program keeps next to itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TcpPorts.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace ptest {

// Where the server's standard output goes.
enum class TOutput {
  Pipe,       // read line by line (Lines(), WaitForLine())
  File,       // the file OutputFile() names
  BrokenPipe  // a pipe whose reading end is closed once the server has started
};

class TServerProcess {
 public:
  TServerProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                 const std::vector<std::string>& AExtraEnv = {}, TOutput AOutput = TOutput::Pipe)
      : FOutput(AOutput) {
    int Fds[2] = {-1, -1};
    int Out = -1;
    if (AOutput == TOutput::File) {
      char Name[] = "/tmp/server-output-XXXXXX";
      Out = ::mkostemp(Name, O_CLOEXEC);
      FOutputFile = Name;
    } else if (::pipe2(Fds, O_CLOEXEC) == 0) {
      Out = Fds[1];
    }
    if (Out < 0) {
      ADD_FAILURE() << "no output channel for the server: " << std::strerror(errno);
      return;
    }

    std::vector<std::string> Argv = {AProgram};
    Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> ArgvPtrs;
    for (std::string& A : Argv) ArgvPtrs.push_back(A.data());
    ArgvPtrs.push_back(nullptr);
    std::vector<std::string> Env;
    for (char** E = environ; *E; ++E) Env.emplace_back(*E);
    Env.insert(Env.end(), AExtraEnv.begin(), AExtraEnv.end());
    std::vector<char*> EnvPtrs;
    for (std::string& E : Env) EnvPtrs.push_back(E.data());
    EnvPtrs.push_back(nullptr);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Out, STDOUT_FILENO);
    if (::posix_spawn(&FPid, AProgram.c_str(), &Actions, nullptr, ArgvPtrs.data(), EnvPtrs.data()) != 0) {
      ADD_FAILURE() << "cannot start " << AProgram;
      FPid = -1;
    }
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Out);
    if (Fds[0] >= 0) {
      if (AOutput == TOutput::BrokenPipe || FPid < 0)
        ::close(Fds[0]);
      else
        FReader = std::thread([this, Fd = Fds[0]] { ReadLines(Fd); });
    }
  }

  ~TServerProcess() {
    ResumeReading();
    if (FPid > 0 && !FExitCode) {
      ::kill(FPid, SIGKILL);
      int Status;
      ::waitpid(FPid, &Status, 0);
    }
    if (FReader.joinable()) FReader.join();  // the pipe ends with the process
    if (!FOutputFile.empty()) ::unlink(FOutputFile.c_str());
  }

  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  pid_t Pid() const { return FPid; }
  const std::string& OutputFile() const { return FOutputFile; }

  // The complete lines written so far (pipe output), or found in the file (file output).
  std::vector<std::string> Lines() {
    if (FOutput == TOutput::File) return FileLines();
    std::lock_guard<std::mutex> Guard(FLock);
    return FLines;
  }

  // Waits at most ATimeout ms until the output holds a line equal to ALine.
  bool WaitForLine(const std::string& ALine, int ATimeout = 10000) {
    return WaitUntil(
        [&](const std::vector<std::string>& L) { return std::count(L.begin(), L.end(), ALine) > 0; },
        ATimeout);
  }
  // Waits at most ATimeout ms until the output holds ACount lines.
  bool WaitForLineCount(std::size_t ACount, int ATimeout = 10000) {
    return WaitUntil([&](const std::vector<std::string>& L) { return L.size() >= ACount; }, ATimeout);
  }
  // Waits until the output holds a line beginning with APrefix; that line, or nothing.
  std::optional<std::string> WaitForLineStartingWith(const std::string& APrefix, int ATimeout = 10000) {
    std::optional<std::string> Found;
    WaitUntil(
        [&](const std::vector<std::string>& L) {
          for (const std::string& Line : L)
            if (Line.starts_with(APrefix)) {
              Found = Line;
              return true;
            }
          return false;
        },
        ATimeout);
    return Found;
  }

  // Pipe output: stops reading the server's output, so that once the pipe is full the
  // server's next write waits (as it would on a console that is not read), until
  // ResumeReading.
  void PauseReading() {
    std::lock_guard<std::mutex> Guard(FLock);
    FPaused = true;
  }
  void ResumeReading() {
    std::lock_guard<std::mutex> Guard(FLock);
    FPaused = false;
    FChanged.notify_all();
  }

  void Signal(int ASignal) {
    if (FPid > 0 && !FExitCode) ::kill(FPid, ASignal);
  }

  // The exit code once the process has ended within ATimeout ms (a negative value: the
  // signal that killed it); nothing when it is still running then.
  std::optional<int> WaitExit(int ATimeout) {
    if (FExitCode || FPid <= 0) return FExitCode;
    ptest::Eventually(
        [&] {
          int Status = 0;
          if (::waitpid(FPid, &Status, WNOHANG) != FPid) return false;
          FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -WTERMSIG(Status);
          return true;
        },
        ATimeout);
    if (FExitCode && FReader.joinable()) FReader.join();  // every line is in now
    return FExitCode;
  }

 private:
  void ReadLines(int AFd) {
    std::string Pending;
    char Buffer[4096];
    for (;;) {
      {
        std::unique_lock<std::mutex> Lock(FLock);
        FChanged.wait(Lock, [&] { return !FPaused; });
      }
      const ssize_t N = ::read(AFd, Buffer, sizeof(Buffer));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      Pending.append(Buffer, static_cast<std::size_t>(N));
      std::size_t Start = 0;
      std::vector<std::string> Complete;
      for (std::size_t End; (End = Pending.find('\n', Start)) != std::string::npos; Start = End + 1)
        Complete.push_back(Pending.substr(Start, End - Start));
      Pending.erase(0, Start);
      if (Complete.empty()) continue;
      std::lock_guard<std::mutex> Guard(FLock);
      FLines.insert(FLines.end(), Complete.begin(), Complete.end());
      FChanged.notify_all();
    }
    ::close(AFd);
  }

  std::vector<std::string> FileLines() const {
    std::vector<std::string> Result;
    FILE* F = std::fopen(FOutputFile.c_str(), "r");
    if (!F) return Result;
    std::string Line;
    for (int C; (C = std::fgetc(F)) != EOF;) {
      if (C == '\n') {
        Result.push_back(Line);
        Line.clear();
      } else {
        Line.push_back(static_cast<char>(C));
      }
    }
    std::fclose(F);
    return Result;
  }

  template <class TPredicate>
  bool WaitUntil(TPredicate APredicate, int ATimeout) {
    if (FOutput == TOutput::File) return ptest::Eventually([&] { return APredicate(FileLines()); }, ATimeout);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_until(Lock, Deadline, [&] { return APredicate(FLines); });
  }

  const TOutput FOutput;
  pid_t FPid = -1;
  std::optional<int> FExitCode;
  std::string FOutputFile;
  std::thread FReader;
  std::mutex FLock;  // guards FLines and FPaused
  std::condition_variable FChanged;
  std::vector<std::string> FLines;
  bool FPaused = false;
};

// A copy of a program in a fresh temporary folder (removed with everything in it), so
// that the files the program keeps in its own folder land there.
class TProgramFolder {
 public:
  explicit TProgramFolder(const std::string& AProgram) {
    const std::string Name = std::filesystem::path(AProgram).filename().string();
    FProgram = FFolder / Name;
    std::error_code Error;
    std::filesystem::copy_file(AProgram, FProgram, Error);
    if (Error) ADD_FAILURE() << "cannot copy " << AProgram << ": " << Error.message();
  }

  const TTempFolder& Folder() const { return FFolder; }
  // The copy of the program.
  const std::string& Program() const { return FProgram; }

 private:
  TTempFolder FFolder;
  std::string FProgram;
};

// The server program started on a free port, APort set to it, once it says it is active;
// null when no port could be bound. Another program may take the free port between the
// look-up and the server's bind, so it tries again.
inline std::unique_ptr<TServerProcess> StartServerOnFreePort(const std::string& AProgram, int& APort) {
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    APort = FreeTcpPort();
    auto Server = std::make_unique<TServerProcess>(AProgram, std::vector<std::string>{std::to_string(APort)});
    if (Server->WaitForLineCount(2) &&
        Server->Lines()[1] == "Broker is active at tcp://*:" + std::to_string(APort))
      return Server;
  }
  return nullptr;
}

// A test fixture with the server program AProgram running on a free port, asked to stop
// with Ctrl-C at the end of each test, which must then end with exit code 0. A fixture that
// starts more processes stops its own first and then calls TServerFixture::TearDown.
class TServerFixture : public ::testing::Test {
 protected:
  explicit TServerFixture(std::string AProgram) : FProgram(std::move(AProgram)) {}

  void SetUp() override {
    Server = StartServerOnFreePort(FProgram, Port);
    ASSERT_NE(Server, nullptr) << "no free port could be bound";
    Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  }

  void TearDown() override {
    if (!Server) return;
    Server->Signal(SIGINT);
    EXPECT_EQ(Server->WaitExit(Patience), 0);
  }

  int Port = 0;
  std::string Endpoint;
  std::unique_ptr<TServerProcess> Server;

 private:
  std::string FProgram;
};

}  // namespace ptest
