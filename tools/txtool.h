// The pieces txtool's commands share. Each command is one function taking the arguments
// after its name and answering the exit code: 0 success, 1 the input could not be read or
// converted (the message is on standard error), 2 usage error.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

int CmdJson(TArgs AArgs);
int CmdRecord(TArgs AArgs);

}  // namespace txtool
