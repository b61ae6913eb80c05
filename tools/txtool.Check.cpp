// txtool check: which numbered records a database lacks, sender by sender.
//
//   txtool check --db TARGET [--since T] [--until T] [--sender ID]
//
// For each sender, in the order of their ids, one line and, when numbers are missing, a
// second one:
//
//   sender 9f86d081: records 7, lowest 3 (above 1), highest 12, missing 3, duplicates 0, conflicts 0
//     missing: 5-6, 9
//
// "(above 1)" flags a lowest number above 1: the records before it are not in the
// database. Without --since that counts as missing (the sender numbers from 1); with it,
// the window may begin after them. At most TSenderCheck::kListedRanges ranges are listed,
// then "... (N more ranges)". A database without numbered records in the range gives the
// line "no numbered records". Exit code 1 when anything is missing, 0 when nothing is.
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Tarnix.SysUtils.h"
#include "store/Tidal.Store.Database.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

struct TCheckOptions {
  std::string Target;
  tstore::TCheckFilter Filter;
};

bool SetSender(TCheckOptions& AOptions, std::string_view AValue) {
  if (AValue.empty()) return false;
  AOptions.Filter.SenderId = std::string(AValue);
  return true;
}

constexpr std::array<tcli::TOption<TCheckOptions>, 4> kCheckOptions = {{
    {"--db", tcli::TValue::Required, tcli::TSet<&TCheckOptions::Target>::AnyText},
    {"--since", tcli::TValue::Required,
     [](TCheckOptions& O, std::string_view V) { return SetQueryTime(O.Filter.SinceMs, V); }},
    {"--until", tcli::TValue::Required,
     [](TCheckOptions& O, std::string_view V) { return SetQueryTime(O.Filter.UntilMs, V); }},
    {"--sender", tcli::TValue::Required, SetSender},
}};

constexpr tcli::TCommandLine<TCheckOptions> kCheckCommandLine{kCheckOptions};

std::string Range(const std::pair<std::uint64_t, std::uint64_t>& ARange) {
  const std::string First = std::to_string(ARange.first);
  return ARange.first == ARange.second ? First : First + "-" + std::to_string(ARange.second);
}

// The line of the missing ranges: "  missing: 5-6, 9".
std::string MissingLine(const tstore::TSenderCheck& C) {
  std::string Line = "  missing: ";
  for (std::size_t I = 0; I < C.Listed.size(); ++I) Line += (I ? ", " : "") + Range(C.Listed[I]);
  if (C.MissingRanges > C.Listed.size())
    Line += ", ... (" + std::to_string(C.MissingRanges - C.Listed.size()) + " more ranges)";
  return Line + "\n";
}

// What check prints of one sender.
std::string SenderText(const tstore::TSenderCheck& C) {
  const auto N = [](std::uint64_t AValue) { return std::to_string(AValue); };
  std::string Text = "sender " + tx::txPrintableText(C.SenderId) + ": records " + N(C.Records);
  if (C.Records > 0)
    Text += ", lowest " + N(C.Lowest) + (C.Lowest > 1 ? " (above 1)" : "") + ", highest " + N(C.Highest);
  Text += ", missing " + N(C.Missing) + ", duplicates " + N(C.Duplicates) + ", conflicts " + N(C.Conflicts) +
          "\n";
  return C.MissingRanges > 0 ? Text + MissingLine(C) : Text;
}

// Whether C lacks records: numbers between its lowest and highest, or, unless the range
// starts at ASinceSet, before its lowest.
bool LacksRecords(const tstore::TSenderCheck& C, bool ASinceSet) {
  return C.Missing > 0 || (C.Lowest > 1 && !ASinceSet);
}

}  // namespace

int CmdCheck(TArgs AArgs) {
  TCheckOptions Options;
  if (const auto Done = ParseCommand("check", AArgs, kCheckCommandLine, Options)) return *Done;
  if (Options.Target.empty()) return UsageError("check");
  bool Lacking = false, Any = false, WriteFailed = false;
  try {
    const std::unique_ptr<tstore::TLogDatabase> Db =
        tstore::OpenLogDatabase(Options.Target, tstore::TOpenMode::Read);
    Db->CheckSenders(Options.Filter, [&](const tstore::TSenderCheck& C) {
      Any = true;
      Lacking = Lacking || LacksRecords(C, Options.Filter.SinceMs.has_value());
      WriteFailed = WriteFailed || WriteOutput(SenderText(C)) != kExitOk;
    });
  } catch (const std::exception&) {
    return InputError();
  }
  if (!Any) WriteFailed = WriteOutput("no numbered records\n") != kExitOk;
  if (WriteFailed) return kExitInputError;
  return Lacking ? kExitInputError : kExitOk;
}

}  // namespace txtool
