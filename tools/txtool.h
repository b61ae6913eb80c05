// The pieces txtool's commands share. Each command is one function taking the arguments
// after its name and answering the exit code: 0 success, 1 the input could not be read or
// converted (the message is on standard error), 2 usage error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "bson/Tarnix.Bson.h"

namespace tz {
class TZMQProtocol;
}

namespace txtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitInputError = 1;
inline constexpr int kExitUsage = 2;

using TArgs = std::span<const std::string_view>;

// The usage forms of command ACommand as --help lists them, joined by " | ":
// "record encode [FILE|-] | record decode [HEX|-]".
std::string UsageOf(std::string_view ACommand);
// Writes "usage: txtool <AUsage>" on standard error and answers kExitUsage.
int UsageError(std::string_view AUsage);
// Writes the message of the error being handled on standard error and answers
// kExitInputError. Call it from a catch block.
int InputError();
// Writes AText and a line feed on standard output; kExitOk, or kExitInputError when the
// output cannot be written.
int WriteResult(std::string AText);

// The JSON writer's settings of the --shell and --pretty options.
tx::TtxJsonWriterSettings JsonSettings(bool AShell, bool APretty);

// Raised by TakeOption for an option given without its value; a command answers it with
// UsageError.
struct EMissingOptionValue {};

// Whether AArgs[AIndex] is the option AName ("--name VALUE" or "--name=VALUE"). If so,
// AValue is its value and AIndex is left on the value's argument; an option without a
// value raises EMissingOptionValue.
bool TakeOption(TArgs AArgs, std::size_t& AIndex, std::string_view AName, std::string_view& AValue);

// Where the commands that talk to the broker connect, and the options that say so.
inline constexpr std::string_view kDefaultEndpoint = "tcp://127.0.0.1:7337";
inline constexpr std::string_view kDefaultService = "log";
struct TBrokerOptions {
  std::string Endpoint{kDefaultEndpoint};
  std::string Service{kDefaultService};
  std::string CurveKey;         // the broker's public key (Z85); empty: in the clear
  std::string CertificatePath;  // the tool's own certificate; empty: a fresh key pair
};
// TakeOption for --endpoint, --service, --curve-key and --cert; an empty value raises
// EMissingOptionValue.
bool TakeBrokerOption(TArgs AArgs, std::size_t& AIndex, TBrokerOptions& AOptions);

// Connects AEngine to the broker AOptions name: with CurveZMQ when they give the broker's
// key, with the tool's own certificate when they name one. False (its message written on
// standard error, prefixed with "txtool ACommand: ") when the certificate cannot be used
// or the engine cannot connect.
bool ConnectToBroker(tz::TZMQProtocol& AEngine, const TBrokerOptions& AOptions, std::string_view ACommand);

// Loads the ZeroMQ library for the commands that need it. False (its message written)
// when it cannot be loaded.
bool LoadZeroMQForCommand();

int CmdJson(TArgs AArgs);
int CmdRecord(TArgs AArgs);
int CmdLog(TArgs AArgs);
int CmdTail(TArgs AArgs);
int CmdBson(TArgs AArgs);
int CmdCert(TArgs AArgs);
int CmdStore(TArgs AArgs);
int CmdQuery(TArgs AArgs);

}  // namespace txtool
