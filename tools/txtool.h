// The pieces txtool's commands share. Each command is one function taking the arguments
// after its name and answering the exit code: 0 success, 1 the input could not be read or
// converted (the message is on standard error), 2 usage error.
//
// A command reads its command line with ParseCommand over a table of options
// (cli/Tidal.Cli.Options.h); the tables of the options several commands share are here. A
// command with subcommands (record, bson, cert) hands its arguments to RunSubcommand with a
// table of them. Usage texts come from the usage table (txtool.usage.md), never from the
// commands. Everything a command prints goes through WriteOutput / WriteResult (standard
// output, checked) and tcli::WriteErr (standard error).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bson/Tarnix.Bson.IO.h"
#include "cli/Tidal.Cli.Options.h"
#include "cli/Tidal.Cli.Output.h"

namespace tz {
class TZMQProtocol;
}

namespace txtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitInputError = 1;
inline constexpr int kExitUsage = 2;

using tcli::TArgs;

// --- Usage, help and errors ----------------------------------------------------------------

// The usage forms of command ACommand as --help lists them, joined by " | ":
// "record encode [FILE|-] | record decode [HEX|-]".
std::string UsageOf(std::string_view ACommand);
// Writes "usage: txtool <forms of ACommand>" on standard error and answers kExitUsage.
int UsageError(std::string_view ACommand);
// What a command line asks for other than running ACommand: its usage forms on standard
// output for --help (kExitOk), or a usage error (kExitUsage).
int Finish(std::string_view ACommand, const tcli::TParseResult& AResult);

// Reads AArgs into AOptions by ALine: nothing when ACommand should run, else the exit code
// once the help or the usage error is written.
template <class TOptions>
std::optional<int> ParseCommand(std::string_view ACommand, TArgs AArgs,
                                const tcli::TCommandLine<TOptions>& ALine, TOptions& AOptions) {
  const tcli::TParseResult Result = tcli::Parse(AArgs, ALine, AOptions);
  if (Result.ShouldRun()) return std::nullopt;
  return Finish(ACommand, Result);
}

// Runs the subcommand of ACommand that AArgs[0] names ("record encode ...") with the
// arguments after it. "--help" or "-h" first prints the usage forms; no subcommand or an
// unknown one is a usage error.
int RunSubcommand(std::string_view ACommand, TArgs AArgs, std::span<const tcli::TSubcommand> ATable);

// Writes the message of the error being handled on standard error and answers
// kExitInputError. Call it from a catch block.
int InputError();

// --- Output ------------------------------------------------------------------------------

// Writes AText on standard output: kExitOk, or kExitInputError when it cannot be written.
int WriteOutput(std::string_view AText);
// WriteOutput of AText and a line feed.
int WriteResult(std::string AText);

// --- [--shell] [--pretty] [FILE|-] ---------------------------------------------------------

// The options of the commands that write JSON (json, bson decode) and read one file.
struct TJsonFileOptions {
  bool Shell = false;
  bool Pretty = false;
  std::optional<std::string> File;  // none or "-": standard input
};

inline constexpr std::array<tcli::TOption<TJsonFileOptions>, 2> kJsonFileOptions = {{
    {"--shell", tcli::TValue::None, tcli::TSet<&TJsonFileOptions::Shell>::Flag},
    {"--pretty", tcli::TValue::None, tcli::TSet<&TJsonFileOptions::Pretty>::Flag},
}};

// Takes the one FILE operand of a command.
template <class TOptions>
bool TakeFileOperand(TOptions& AOptions, std::string_view AOperand) {
  if (AOptions.File) return false;
  AOptions.File = std::string(AOperand);
  return true;
}

inline constexpr tcli::TCommandLine<TJsonFileOptions> kJsonFileCommandLine{kJsonFileOptions,
                                                                           TakeFileOperand<TJsonFileOptions>};

// Whether a FILE operand names standard input.
inline bool IsStandardInput(const std::optional<std::string>& AFile) {
  return !AFile || *AFile == "-";
}

// The JSON writer's settings of the --shell and --pretty options.
tx::TtxJsonWriterSettings JsonSettings(const TJsonFileOptions& AOptions);

// --- The broker --------------------------------------------------------------------------

// Where the commands that talk to the broker connect, and the options that say so.
inline constexpr std::string_view kDefaultEndpoint = "tcp://127.0.0.1:7337";
inline constexpr std::string_view kDefaultService = "log";
struct TBrokerOptions {
  std::string Endpoint{kDefaultEndpoint};
  std::string Service{kDefaultService};
  std::string CurveKey;         // the broker's public key (Z85); empty: in the clear
  std::string CertificatePath;  // the tool's own certificate; empty: a fresh key pair
};

// --endpoint, --service, --curve-key and --cert (none may be empty), for a command whose
// options hold a TBrokerOptions named Broker.
template <class TOptions, std::string TBrokerOptions::*AField>
bool SetBrokerText(TOptions& AOptions, std::string_view AValue) {
  return tcli::TSet<AField>::Text(AOptions.Broker, AValue);
}

template <class TOptions>
constexpr std::array<tcli::TOption<TOptions>, 4> BrokerOptions() {
  return {{
      {"--endpoint", tcli::TValue::Required, SetBrokerText<TOptions, &TBrokerOptions::Endpoint>},
      {"--service", tcli::TValue::Required, SetBrokerText<TOptions, &TBrokerOptions::Service>},
      {"--curve-key", tcli::TValue::Required, SetBrokerText<TOptions, &TBrokerOptions::CurveKey>},
      {"--cert", tcli::TValue::Required, SetBrokerText<TOptions, &TBrokerOptions::CertificatePath>},
  }};
}

// Connects AEngine to the broker AOptions name: with CurveZMQ when they give the broker's
// key, with the tool's own certificate when they name one. False (its message written on
// standard error, prefixed with "txtool ACommand: ") when the certificate cannot be used
// or the engine cannot connect.
bool ConnectToBroker(tz::TZMQProtocol& AEngine, const TBrokerOptions& AOptions, std::string_view ACommand);

// Loads the ZeroMQ library for the commands that need it. False (its message written)
// when it cannot be loaded.
bool LoadZeroMQForCommand();

// --- Stored records ------------------------------------------------------------------------

// Sets ATime to the time AValue gives, ISO 8601 or a span back from now
// (tstore::ParseQueryTime); false when it gives none. The setter of --since and --until.
bool SetQueryTime(std::optional<std::int64_t>& ATime, std::string_view AValue);

// --- The commands ------------------------------------------------------------------------

int CmdJson(TArgs AArgs);
int CmdRecord(TArgs AArgs);
int CmdLog(TArgs AArgs);
int CmdTail(TArgs AArgs);
int CmdBson(TArgs AArgs);
int CmdCert(TArgs AArgs);
int CmdStore(TArgs AArgs);
int CmdQuery(TArgs AArgs);
int CmdCheck(TArgs AArgs);

}  // namespace txtool
