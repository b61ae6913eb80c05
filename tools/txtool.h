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

// Writes "usage: txtool <AUsage>" on standard error and answers kExitUsage.
int UsageError(std::string_view AUsage);
// Writes the message of the error being handled on standard error and answers
// kExitInputError. Call it from a catch block.
int InputError();
// Writes AText and a line feed on standard output; kExitOk, or kExitInputError when the
// output cannot be written.
int WriteResult(std::string AText);

// The command lines of the commands that keep and find log records.
inline constexpr std::string_view kStoreUsage =
    "store [--endpoint URL] [--service NAME] --db TARGET [--batch N] [--batch-ms MS] [--buffer N] "
    "[--keep-days N]";
inline constexpr std::string_view kQueryUsage =
    "query --db TARGET [--since T] [--until T] [--level MIN] [--app NAME] [--class NAME] [--grep WORDS] "
    "[--limit N] [--json]";

int CmdJson(TArgs AArgs);
int CmdRecord(TArgs AArgs);
int CmdStore(TArgs AArgs);
int CmdQuery(TArgs AArgs);

}  // namespace txtool
