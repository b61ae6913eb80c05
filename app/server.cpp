// The broker program: `server [--max-message-size BYTES] [port]` binds a ROUTER socket at
// tcp://*:<port> (7337 by default) and brokers between clients and workers until Ctrl-C
// (or SIGTERM). It ends with exit code 0 once it has started, also when the bind fails or
// an error escapes; it ends with 1 only when the ZeroMQ library cannot be loaded (its line
// says why).
//
// Command line: options first or last, in either form "--max-message-size BYTES" or
// "--max-message-size=BYTES"; of the other arguments, exactly one is taken as the port
// (none, or two or more, leave 7337). A port that is not a 32-bit integer, and a size
// that is not a whole number of bytes from 1 to 2147483647, are ignored with a line.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Server.Broker.h"
#include "app/Tarnix.Console.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Console.h"
#include "platform/Exceptions.h"
#include "zmq/ZMQ.API.h"

namespace {

constexpr std::int32_t kDefaultPort = 7337;
constexpr std::string_view kMaxMessageSizeOption = "--max-message-size";

struct TCommandLine {
  std::vector<std::string> Arguments;          // everything that is not an option
  std::optional<std::string> MaxMessageSize;   // the option's value as typed
};

TCommandLine ParseCommandLine(int argc, char** argv) {
  TCommandLine Result;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    if (Arg == kMaxMessageSizeOption)
      Result.MaxMessageSize = I + 1 < argc ? argv[++I] : "";
    else if (Arg.starts_with(kMaxMessageSizeOption) && Arg[kMaxMessageSizeOption.size()] == '=')
      Result.MaxMessageSize = std::string(Arg.substr(kMaxMessageSizeOption.size() + 1));
    else
      Result.Arguments.emplace_back(Arg);
  }
  return Result;
}

// A whole argument as a decimal 32-bit integer, with an optional sign; nothing else.
bool TryParsePort(std::string_view AText, std::int32_t& APort) {
  return tx::txTryParseNumber(AText, APort);
}

std::int32_t PortOf(const TCommandLine& ACommandLine) {
  std::int32_t Port = kDefaultPort;
  if (ACommandLine.Arguments.size() != 1) return Port;
  const std::string& S = ACommandLine.Arguments[0];
  if (TryParsePort(S, Port))
    plat::WriteLine("Got port from cmdline: " + std::to_string(Port));
  else
    plat::WriteLine("ignored cmdline port: " + S);
  return Port;
}

// The size the command line names, if it names a valid one.
std::optional<std::int32_t> MaxMessageSizeOf(const TCommandLine& ACommandLine) {
  if (!ACommandLine.MaxMessageSize) return std::nullopt;
  const std::string& S = *ACommandLine.MaxMessageSize;
  std::int32_t Size = 0;
  if (!tx::txTryParseNumber(S, Size) || Size < 1) {
    plat::WriteLine("ignored cmdline max message size: " + S);
    return std::nullopt;
  }
  plat::WriteLine("Got max message size from cmdline: " + std::to_string(Size));
  return Size;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that a missing library is the first and only thing reported.
  try {
    tz::LoadZeroMQ();
  } catch (...) {
    return 1;  // the binding has written its line
  }
  tz::InitConsole();

  const TCommandLine CommandLine = ParseCommandLine(argc, argv);
  const std::int32_t Port = PortOf(CommandLine);
  const std::optional<std::int32_t> MaxMessageSize = MaxMessageSizeOf(CommandLine);

  try {
    std::unique_ptr<tz::TTarnixBroker> Broker = tz::TZMQProtocol::Create<tz::TTarnixBroker>();
    if (MaxMessageSize) Broker->SetMaxMessageSize(*MaxMessageSize);
    // A failed bind has been logged by the engine: no wait then.
    if (Broker->Bind("tcp://*:" + std::to_string(Port), tz::TZSocketType::Router, false)) tz::WaitForCtrlC();
  } catch (...) {
    const plat::TErrorDescription Error = plat::DescribeError(std::current_exception());
    plat::WriteLine(Error.ClassName + ": " + Error.Message);
  }
  return 0;
}
