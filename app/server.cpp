// The broker program: `server [port]` binds a ROUTER socket at tcp://*:<port> (7337 by
// default) and brokers between clients and workers until Ctrl-C (or SIGTERM). It ends
// with exit code 0 once it has started, also when the bind fails or an error escapes;
// it ends with 1 only when the ZeroMQ library cannot be loaded (its line says why).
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
#include "zmq/ZMQ.API.h"

namespace {

constexpr std::int32_t kDefaultPort = 7337;

// A whole argument as a decimal 32-bit integer, with an optional sign; nothing else.
bool TryParsePort(std::string_view AText, std::int32_t& APort) {
  return tx::txTryParseNumber(AText, APort);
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
