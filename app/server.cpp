// The broker program: `server [--max-message-size BYTES] [--curve [--cert PATH] [--allow
// FILE]] [port]` binds a ROUTER socket at tcp://*:<port> (7337 by default) and brokers
// between clients and workers until Ctrl-C (or SIGTERM).
//
//   --max-message-size BYTES  the most bytes a received message holds in all its frames
//                  (1 to 2147483647; a value that is not is ignored with a line)
//   --curve        bind as a CurveZMQ server; the certificate is "cert" and "cert_secret"
//                  in the folder of the program file (made on first start), and the
//                  broker's public key is printed as "Broker public key: <key>"
//   --cert PATH    the certificate is PATH and PATH_secret instead
//   --allow FILE   admit only peers whose public key FILE lists (one Z85 key a line, '#'
//                  comments); FILE is read again on SIGHUP
//
// Options come anywhere, as "--name VALUE" or "--name=VALUE" (cli/Tidal.Cli.Options.h). The
// arguments that are not options keep their meaning: exactly one is the port (when it is not
// a number: "ignored cmdline port: ..." and 7337), more than one are ignored.
//
// Exit codes: 0 once it has started, also when the bind fails or an error escapes; 1 when
// the ZeroMQ library cannot be loaded (its line says why); 2 for options it cannot use
// (--cert or --allow without their value or without --curve, an allow list that cannot be
// read), after one line that says why. --help (-h) and --version print and exit 0 without
// loading the library; the command line is described in server.usage.md, from which the
// help text, the usage form of that line and the manual page are made.
#include <malloc.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Server.Broker.h"
#include "cli/Tidal.Cli.Options.h"
#include "cli/Tidal.Cli.Output.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Console.h"
#include "platform/Exceptions.h"
#include "protocol/ZMQ.Authenticator.h"
#include "usage/server.usage.h"
#include "zmq/ZMQ.API.h"

namespace {

constexpr std::int32_t kDefaultPort = 7337;
constexpr int kExitUsage = 2;

struct TServerOptions {
  bool Curve = false;
  std::string CertificatePath;                // empty: next to the program
  std::string AllowFile;                      // empty: every peer that knows the key
  std::optional<std::string> MaxMessageSize;  // as typed; checked by MaxMessageSizeOf
  std::vector<std::string> Arguments;         // what is not an option
};

// A missing value of --max-message-size is the empty one, which MaxMessageSizeOf ignores with
// a line; every argument that is not an option is kept for PortOf to judge.
constexpr tcli::TOption<TServerOptions> kOptions[] = {
    {"--max-message-size", tcli::TValue::Optional,
     [](TServerOptions& O, std::string_view V) {
       O.MaxMessageSize = std::string(V);
       return true;
     }},
    {"--curve", tcli::TValue::None, tcli::TSet<&TServerOptions::Curve>::Flag},
    {"--cert", tcli::TValue::Required, tcli::TSet<&TServerOptions::CertificatePath>::AnyText},
    {"--allow", tcli::TValue::Required, tcli::TSet<&TServerOptions::AllowFile>::AnyText},
};

constexpr tcli::TCommandLine<TServerOptions> kCommandLine{
    .Options = kOptions,
    .Operand =
        [](TServerOptions& O, std::string_view AArgument) {
          O.Arguments.emplace_back(AArgument);
          return true;
        },
    .UnknownOptionsAreOperands = true,
    .HasVersion = true,
};

// Ends the program before anything has started.
[[noreturn]] void UsageError(const std::string& AWhy) {
  plat::WriteLine("Error! " + AWhy + " (usage: " + std::string(usage::kSynopsis[0]) + ")");
  std::exit(kExitUsage);
}

// The options' own rules, beyond what the parser checks.
void CheckOptions(const TServerOptions& AOptions) {
  if (!AOptions.Curve && (!AOptions.CertificatePath.empty() || !AOptions.AllowFile.empty()))
    UsageError("--cert and --allow need --curve");
}

// A whole argument as a decimal 32-bit integer, with an optional sign; nothing else.
bool TryParsePort(std::string_view AText, std::int32_t& APort) {
  return tx::txTryParseNumber(AText, APort);
}

std::int32_t PortOf(const std::vector<std::string>& AArguments) {
  std::int32_t Port = kDefaultPort;
  if (AArguments.size() != 1) return Port;
  if (TryParsePort(AArguments[0], Port)) {
    plat::WriteLine("Got port from cmdline: " + std::to_string(Port));
    return Port;
  }
  plat::WriteLine("ignored cmdline port: " + AArguments[0]);
  return kDefaultPort;
}

// The size the command line names, if it names a valid one.
std::optional<std::int32_t> MaxMessageSizeOf(const TServerOptions& AOptions) {
  if (!AOptions.MaxMessageSize) return std::nullopt;
  const std::string& S = *AOptions.MaxMessageSize;
  std::int32_t Size = 0;
  if (!tx::txTryParseNumber(S, Size) || Size < 1) {
    plat::WriteLine("ignored cmdline max message size: " + S);
    return std::nullopt;
  }
  plat::WriteLine("Got max message size from cmdline: " + std::to_string(Size));
  return Size;
}

// The allow list of AFileName; null with an error line when it cannot be read.
std::shared_ptr<const tz::TZMQAllowList> LoadAllowList(const std::string& AFileName) {
  try {
    auto List = std::make_shared<const tz::TZMQAllowList>(tz::TZMQAllowList::LoadFromFile(AFileName));
    plat::WriteLine("Allow list " + AFileName + ": " + std::to_string(List->Count()) + " keys");
    return List;
  } catch (const std::exception& E) {
    plat::WriteLine(std::string("Error! ") + E.what());
    return nullptr;
  }
}

void Run(const TServerOptions& AOptions, std::int32_t APort, std::optional<std::int32_t> AMaxMessageSize,
         std::shared_ptr<const tz::TZMQAllowList> AAllowList) {
  std::unique_ptr<tz::TTarnixBroker> Broker = tz::TZMQProtocol::Create<tz::TTarnixBroker>();
  if (AMaxMessageSize) Broker->SetMaxMessageSize(*AMaxMessageSize);
  if (AOptions.Curve) {
    Broker->SetCertificatePath(AOptions.CertificatePath);
    Broker->SetAllowList(std::move(AAllowList));
  }
  // A failed bind has been logged by the engine: no wait then.
  if (!Broker->Bind("tcp://*:" + std::to_string(APort), tz::TZSocketType::Router, AOptions.Curve)) return;
  if (AOptions.AllowFile.empty()) {
    plat::WaitForCtrlC();
    return;
  }
  // SIGHUP: the allow list is read again; a list that cannot be read leaves the old one.
  plat::WaitForCtrlC([&] {
    if (auto List = LoadAllowList(AOptions.AllowFile)) Broker->SetAllowList(std::move(List));
  });
}

// The library frees each batch of received bytes on one thread and allocates the next on
// another; with the allocator's default, every such free that leaves more than 128 KiB at
// the top of a thread's heap hands the pages back to the system (a system call, and a TLB
// flush that interrupts the other processors) only for the next batch to fault them in
// again. Keeping up to this much free memory per heap for reuse removes that churn; a heap
// still shrinks once more than this is free at its top.
constexpr int kAllocatorTrimThreshold = 16 << 20;

void KeepFreedMemoryForReuse() {
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> Args(argv + 1, argv + argc);
  TServerOptions Options;
  const tcli::TParseResult Parsed = tcli::Parse(Args, kCommandLine, Options);
  // Answered before anything else, so that they work where the ZeroMQ library is missing.
  if (Parsed.Kind == tcli::TParseResult::TKind::Help) return tcli::WriteOut(usage::kHelp) ? 0 : 1;
  if (Parsed.Kind == tcli::TParseResult::TKind::Version)
    return tcli::WriteOut(std::string(usage::kVersionLine) + "\n") ? 0 : 1;
  // First of all, so that a missing library is the first and only thing reported.
  try {
    tz::LoadZeroMQ();
  } catch (...) {
    return 1;  // the binding has written its line
  }
  plat::InstallCtrlCHandler();
  plat::IgnoreBrokenPipe();
  KeepFreedMemoryForReuse();

  if (!Parsed.ShouldRun()) UsageError(Parsed.Reason);
  CheckOptions(Options);
  const std::int32_t Port = PortOf(Options.Arguments);
  const std::optional<std::int32_t> MaxMessageSize = MaxMessageSizeOf(Options);
  std::shared_ptr<const tz::TZMQAllowList> AllowList;
  if (!Options.AllowFile.empty() && !(AllowList = LoadAllowList(Options.AllowFile))) return kExitUsage;
  try {
    Run(Options, Port, MaxMessageSize, std::move(AllowList));
  } catch (...) {
    const plat::TErrorDescription Error = plat::DescribeError(std::current_exception());
    plat::WriteLine(Error.ClassName + ": " + Error.Message);
  }
  return 0;
}
