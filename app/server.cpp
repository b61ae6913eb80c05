// The broker program: `server [port]` binds a ROUTER socket at tcp://*:<port> (7337 by
// default) and brokers between clients and workers until Ctrl-C (or SIGTERM). It ends
// with exit code 0 once it has started, also when the bind fails or an error escapes;
// it ends with 1 only when the ZeroMQ library cannot be loaded (its line says why).
// --help and --version print and exit 0 without loading the library; the command line is
// described in server.usage.md, from which the help text and the manual page are made.
#include <cstdio>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/Server.Broker.h"
#include "app/Tarnix.Console.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Console.h"
#include "platform/Exceptions.h"
#include "usage/server.usage.h"
#include "zmq/ZMQ.API.h"

namespace {

constexpr std::int32_t kDefaultPort = 7337;

// A whole argument as a decimal 32-bit integer, with an optional sign; nothing else.
bool TryParsePort(std::string_view AText, std::int32_t& APort) {
  return tx::txTryParseNumber(AText, APort);
}

// Writes AText to standard output; answers the exit code (0, or 1 when it could not be written).
int Print(std::string_view AText) {
  std::fwrite(AText.data(), 1, AText.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else, so that they work where the ZeroMQ library is missing.
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    if (Arg == "--help") return Print(usage::kHelp);
    if (Arg == "--version") return Print(std::string(usage::kVersionLine) + "\n");
  }
  // First of all, so that a missing library is the first and only thing reported.
  try {
    tz::LoadZeroMQ();
  } catch (...) {
    return 1;  // the binding has written its line
  }
  tz::InitConsole();

  std::int32_t Port = kDefaultPort;
  if (argc == 2) {
    const std::string S = argv[1];
    if (TryParsePort(S, Port))
      plat::WriteLine("Got port from cmdline: " + std::to_string(Port));
    else
      plat::WriteLine("ignored cmdline port: " + S);
  }

  try {
    std::unique_ptr<tz::TTarnixBroker> Broker = tz::TZMQProtocol::Create<tz::TTarnixBroker>();
    // A failed bind has been logged by the engine: no wait then.
    if (Broker->Bind("tcp://*:" + std::to_string(Port), tz::TZSocketType::Router, false)) tz::WaitForCtrlC();
  } catch (...) {
    const plat::TErrorDescription Error = plat::DescribeError(std::current_exception());
    plat::WriteLine(Error.ClassName + ": " + Error.Message);
  }
  return 0;
}
