// txtool: command-line tools over the foundation library.
//
//   txtool --help                             lists the commands
//   txtool json [--shell] [--pretty] [FILE|-] reads one JSON value and writes it back
//   txtool record encode [FILE|-]             a log record from JSON to protocol-buffer hex
//   txtool record decode [HEX|-]              and back
//   txtool bson decode [--shell] [--pretty] [FILE|-]   BSON documents to JSON lines
//   txtool bson encode [FILE|-]               JSON documents to BSON bytes
//   txtool cert new PATH | cert show PATH     CurveZMQ certificates (PATH and PATH_secret)
//   txtool log [OPTIONS] [TEXT...]            sends log records to the broker
//   txtool tail [OPTIONS]                     prints the log records the broker forwards
//
// Each command is one function taking its arguments (txtool.h); add a command by writing
// its function, one row of the dispatch table below and one row of the Commands table in
// txtool.usage.md, from which --help and the manual page are made (the build checks that
// the two tables name the same commands). Exit codes: 0 success, 1 the input could not be
// read (bson decode: after writing the documents before the damaged one), 2 usage error.
#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.TextDecoding.h"
#include "platform/Exceptions.h"
#include "protocol/ZMQ.Protocol.h"
#include "tools/txtool.h"
#include "usage/txtool.usage.h"
#include "zmq/ZMQ.API.h"

namespace txtool {

int UsageError(std::string_view AUsage) {
  std::cerr << "usage: txtool " << AUsage << "\n";
  return kExitUsage;
}

int InputError() {
  const plat::TErrorDescription E = plat::DescribeError(std::current_exception());
  std::cerr << E.Message << "\n";
  return kExitInputError;
}

std::string UsageOf(std::string_view ACommand) {
  std::string Result;
  for (const usage::TUsageRow& R : usage::kRows) {
    if (R.Section != "Commands" || R.Name.substr(0, R.Name.find(' ')) != ACommand) continue;
    if (!Result.empty()) Result += " | ";
    Result += R.Name;
    if (!R.Argument.empty()) (Result += ' ') += R.Argument;
  }
  return Result;
}

tx::TtxJsonWriterSettings JsonSettings(bool AShell, bool APretty) {
  const tx::TtxJsonOutputMode Mode = AShell ? tx::TtxJsonOutputMode::Shell : tx::TtxJsonOutputMode::Strict;
  return APretty ? tx::TtxJsonWriterSettings(tx::TtxJsonWriterSettings::Pretty().Indent(),
                                             tx::TtxJsonWriterSettings::Pretty().LineBreak(), Mode)
                 : tx::TtxJsonWriterSettings(Mode);
}

bool TakeOption(TArgs AArgs, std::size_t& AIndex, std::string_view AName, std::string_view& AValue) {
  const std::string_view A = AArgs[AIndex];
  if (!A.starts_with(AName)) return false;
  if (A.size() == AName.size()) {
    if (AIndex + 1 >= AArgs.size()) throw EMissingOptionValue();
    AValue = AArgs[++AIndex];
    return true;
  }
  if (A[AName.size()] != '=') return false;
  AValue = A.substr(AName.size() + 1);
  return true;
}

bool TakeBrokerOption(TArgs AArgs, std::size_t& AIndex, TBrokerOptions& AOptions) {
  std::string_view Value;
  std::string* Target = nullptr;
  if (TakeOption(AArgs, AIndex, "--endpoint", Value))
    Target = &AOptions.Endpoint;
  else if (TakeOption(AArgs, AIndex, "--service", Value))
    Target = &AOptions.Service;
  else if (TakeOption(AArgs, AIndex, "--curve-key", Value))
    Target = &AOptions.CurveKey;
  else if (TakeOption(AArgs, AIndex, "--cert", Value))
    Target = &AOptions.CertificatePath;
  else
    return false;
  if (Value.empty()) throw EMissingOptionValue();
  *Target = Value;
  return true;
}

bool ConnectToBroker(tz::TZMQProtocol& AEngine, const TBrokerOptions& AOptions, std::string_view ACommand) {
  const std::string Prefix = "txtool " + std::string(ACommand) + ": ";
  if (!AOptions.CertificatePath.empty()) {
    std::shared_ptr<const tz::TZCertificate> Certificate;
    try {
      Certificate = std::make_shared<const tz::TZCertificate>(AOptions.CertificatePath);
    } catch (const std::exception& E) {
      std::cerr << Prefix << E.what() << "\n";
      return false;
    }
    // A certificate must hold both keys to speak for the tool; the secret key is never shown.
    if (const std::string Problem = Certificate->Problem(); !Problem.empty()) {
      std::cerr << Prefix << AOptions.CertificatePath << ": " << Problem << "\n";
      return false;
    }
    AEngine.SetCertificate(std::move(Certificate));
  }
  if (AEngine.Connect(AOptions.Endpoint, AOptions.CurveKey)) return true;
  std::cerr << Prefix << "cannot connect to " << AOptions.Endpoint << "\n";
  return false;
}

bool LoadZeroMQForCommand() {
  try {
    tz::LoadZeroMQ();
    return true;
  } catch (const std::exception&) {
    return false;  // the binding has written its line
  }
}

int WriteResult(std::string AText) {
  AText += '\n';
  std::fwrite(AText.data(), 1, AText.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitInputError;
}

}  // namespace txtool

namespace {

using namespace txtool;

using TCommandFunc = int (*)(TArgs AArgs);

struct TCommand {
  std::string_view Name;  // the first word of its rows in txtool.usage.md
  TCommandFunc Run;
};

constexpr TCommand kCommands[] = {
    {"json", CmdJson}, {"record", CmdRecord}, {"bson", CmdBson},   {"cert", CmdCert},
    {"log", CmdLog},   {"tail", CmdTail},     {"store", CmdStore}, {"query", CmdQuery},
};

constexpr std::string_view FirstWord(std::string_view AText) {
  return AText.substr(0, AText.find(' '));
}

// A row of the Commands table that names a command rather than an option.
constexpr bool IsCommandRow(const usage::TUsageRow& ARow) {
  return ARow.Section == "Commands" && !ARow.Name.starts_with('-');
}

constexpr bool HasFunction(std::string_view ACommand) {
  for (const TCommand& C : kCommands)
    if (C.Name == ACommand) return true;
  return false;
}

constexpr bool HasRow(std::string_view ACommand) {
  for (const usage::TUsageRow& R : usage::kRows)
    if (IsCommandRow(R) && FirstWord(R.Name) == ACommand) return true;
  return false;
}

constexpr bool EveryRowHasAFunction() {
  for (const usage::TUsageRow& R : usage::kRows)
    if (IsCommandRow(R) && !HasFunction(FirstWord(R.Name))) return false;
  return true;
}

constexpr bool EveryFunctionHasARow() {
  for (const TCommand& C : kCommands)
    if (!HasRow(C.Name)) return false;
  return true;
}

static_assert(EveryRowHasAFunction(), "a command in txtool.usage.md has no function in kCommands");
static_assert(EveryFunctionHasARow(), "a command in kCommands has no row in txtool.usage.md");

}  // namespace

int txtool::CmdJson(TArgs AArgs) {
  bool Shell = false, Pretty = false;
  std::string_view File;
  bool HaveFile = false;
  for (std::string_view A : AArgs) {
    if (A == "--shell") {
      Shell = true;
    } else if (A == "--pretty") {
      Pretty = true;
    } else if (A == "--help" || A == "-h") {
      std::cout << "usage: txtool " << UsageOf("json") << "\n";
      return kExitOk;
    } else if ((A.starts_with("-") && A != "-") || HaveFile) {
      return UsageError(UsageOf("json"));
    } else {
      File = A;
      HaveFile = true;
    }
  }
  try {
    // Plain JSON goes from the text to the output without a tree of values; the writer
    // holds the text until the value is whole, so that input that fails writes nothing.
    tx::TtxJsonWriter Writer(JsonSettings(Shell, Pretty), std::cout);
    const tx::TtxFileText Text =
        (!HaveFile || File == "-") ? tx::TtxFileText::StandardInput() : tx::TtxFileText(std::string(File));
    if (!Writer.WriteJson(Text.Text())) {
      std::cerr << "No JSON value in the input\n";
      return kExitInputError;
    }
    Writer.Flush();
  } catch (const std::exception&) {
    return InputError();
  }
  std::cout << '\n';
  return std::cout.flush() ? kExitOk : kExitInputError;
}

namespace {

void PrintHelp(std::ostream& AOut) {
  AOut << usage::kHelp;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> Args(argv + 1, argv + argc);
  if (Args.empty()) {
    PrintHelp(std::cerr);
    return kExitUsage;
  }
  if (Args[0] == "--help" || Args[0] == "-h" || Args[0] == "help") {
    PrintHelp(std::cout);
    return std::cout.flush() ? kExitOk : kExitInputError;
  }
  if (Args[0] == "--version") return WriteResult(std::string(usage::kVersionLine));
  for (const TCommand& C : kCommands)
    if (C.Name == Args[0]) return C.Run(std::span(Args).subspan(1));
  std::cerr << "txtool: unknown command \"" << Args[0] << "\"\n";
  PrintHelp(std::cerr);
  return kExitUsage;
}
