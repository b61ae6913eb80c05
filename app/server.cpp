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
// Options come first or last, as "--name VALUE" or "--name=VALUE". The arguments that are
// not options keep their meaning: exactly one is the port (when it is not a number:
// "ignored cmdline port: ..." and 7337), more than one are ignored.
//
// Exit codes: 0 once it has started, also when the bind fails or an error escapes; 1 when
// the ZeroMQ library cannot be loaded (its line says why); 2 for options it cannot use
// (--cert or --allow without their value or without --curve, an allow list that cannot be
// read), after one line that says why. --help and --version print and exit 0 without
// loading the library; the command line is described in server.usage.md, from which the
// help text and the manual page are made.
#include <malloc.h>

#include <cstdio>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Server.Broker.h"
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

// The options: name, whether a value follows, where it goes, and whether a missing value
// is an error (otherwise it is taken as empty and judged by the option's own check).
struct TOption {
  std::string_view Name;
  void (*Set)(TServerOptions& AOptions, std::string AValue);
  bool TakesValue;
  bool ValueRequired = true;
};

constexpr TOption kOptions[] = {
    {"--max-message-size", [](TServerOptions& O, std::string V) { O.MaxMessageSize = std::move(V); }, true,
     false},
    {"--curve", [](TServerOptions& O, std::string) { O.Curve = true; }, false},
    {"--cert", [](TServerOptions& O, std::string V) { O.CertificatePath = std::move(V); }, true},
    {"--allow", [](TServerOptions& O, std::string V) { O.AllowFile = std::move(V); }, true},
};

// Ends the program before anything has started.
[[noreturn]] void UsageError(const std::string& AWhy) {
  plat::WriteLine(
      "Error! " + AWhy +
      " (usage: server [--max-message-size BYTES] [--curve [--cert PATH] [--allow FILE]] [port])");
  std::exit(kExitUsage);
}

// The option AArg names, and in AInlineValue the value of its "--name=VALUE" form.
const TOption* FindOption(std::string_view AArg, std::optional<std::string>& AInlineValue) {
  for (const TOption& O : kOptions) {
    if (AArg == O.Name) return &O;
    if (O.TakesValue && AArg.starts_with(O.Name) && AArg.size() > O.Name.size() &&
        AArg[O.Name.size()] == '=') {
      AInlineValue = std::string(AArg.substr(O.Name.size() + 1));
      return &O;
    }
  }
  return nullptr;
}

TServerOptions ParseOptions(int argc, char** argv) {
  TServerOptions Result;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    std::optional<std::string> Value;
    const TOption* Option = FindOption(Arg, Value);
    if (!Option) {
      Result.Arguments.emplace_back(Arg);
    } else if (!Option->TakesValue || Value) {
      Option->Set(Result, Value.value_or(""));
    } else if (I + 1 < argc) {
      Option->Set(Result, argv[++I]);
    } else if (!Option->ValueRequired) {
      Option->Set(Result, "");
    } else {
      UsageError(std::string(Arg) + " needs a value");
    }
  }
  if (!Result.Curve && (!Result.CertificatePath.empty() || !Result.AllowFile.empty()))
    UsageError("--cert and --allow need --curve");
  return Result;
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
  plat::InstallCtrlCHandler();
  plat::IgnoreBrokenPipe();
  KeepFreedMemoryForReuse();

  const TServerOptions Options = ParseOptions(argc, argv);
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
