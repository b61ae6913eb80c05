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
//   txtool store / query                      keeps records in a database, finds them again
//   txtool check --db TARGET [OPTIONS]        which numbered records the database lacks
//
// Each command is one function taking its arguments (txtool.h), in a file of its own; add a
// command by writing its function, one row of the table below and one row of the Commands
// table in txtool.usage.md, from which --help and the manual page are made (the build
// checks that the two tables name the same commands). Exit codes: 0 success, 1 the input
// could not be read (bson decode: after writing the documents before the damaged one), 2
// usage error.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/txtool.h"
#include "usage/txtool.usage.h"

namespace {

using namespace txtool;

constexpr tcli::TSubcommand kCommands[] = {
    {"json", CmdJson}, {"record", CmdRecord}, {"bson", CmdBson},   {"cert", CmdCert},   {"log", CmdLog},
    {"tail", CmdTail}, {"store", CmdStore},   {"query", CmdQuery}, {"check", CmdCheck},
};

constexpr std::string_view FirstWord(std::string_view AText) {
  return AText.substr(0, AText.find(' '));
}

// A row of the Commands table that names a command rather than an option.
constexpr bool IsCommandRow(const usage::TUsageRow& ARow) {
  return ARow.Section == "Commands" && !ARow.Name.starts_with('-');
}

constexpr bool HasFunction(std::string_view ACommand) {
  for (const tcli::TSubcommand& C : kCommands)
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
  for (const tcli::TSubcommand& C : kCommands)
    if (!HasRow(C.Name)) return false;
  return true;
}

static_assert(EveryRowHasAFunction(), "a command in txtool.usage.md has no function in kCommands");
static_assert(EveryFunctionHasARow(), "a command in kCommands has no row in txtool.usage.md");

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> Args(argv + 1, argv + argc);
  if (Args.empty()) {
    tcli::WriteErr(usage::kHelp);
    return kExitUsage;
  }
  if (Args[0] == "--help" || Args[0] == "-h" || Args[0] == "help") return WriteOutput(usage::kHelp);
  if (Args[0] == "--version") return WriteResult(std::string(usage::kVersionLine));
  if (const tcli::TSubcommand* Command = tcli::FindSubcommand(kCommands, Args[0]))
    return Command->Run(std::span(Args).subspan(1));
  tcli::WriteErr("txtool: unknown command \"" + std::string(Args[0]) + "\"\n" + std::string(usage::kHelp));
  return kExitUsage;
}
