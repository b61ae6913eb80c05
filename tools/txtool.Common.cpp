// What txtool's commands share (txtool.h).
#include <exception>
#include <memory>
#include <string>

#include "foundation/Tarnix.DateUtils.h"
#include "platform/Exceptions.h"
#include "protocol/ZMQ.Protocol.h"
#include "store/Tidal.Store.Filter.h"
#include "tools/txtool.h"
#include "usage/txtool.usage.h"
#include "zmq/ZMQ.API.h"

namespace txtool {

// --- Usage, help and errors ----------------------------------------------------------------

std::string UsageOf(std::string_view ACommand) {
  std::string Result;
  for (const usage::TUsageRow& R : usage::kRows) {
    // Compares only the first word of a row's name: a name "x new" matches the command "x".
    // Without a space, find gives npos and substr keeps the whole name.
    if (R.Section != "Commands" || R.Name.substr(0, R.Name.find(' ')) != ACommand) continue;
    // Rows of one command become alternatives on one line: names "x a" and "x b", both with
    // argument P, give "x a P | x b P".
    if (!Result.empty()) Result += " | ";
    Result += R.Name;
    if (!R.Argument.empty()) (Result += ' ') += R.Argument;
  }
  return Result;
}

int UsageError(std::string_view ACommand) {
  tcli::WriteErr("usage: txtool " + UsageOf(ACommand) + "\n");
  return kExitUsage;
}

int Finish(std::string_view ACommand, const tcli::TParseResult& AResult) {
  // Only a usage error goes to standard error with the usage exit code; any other kind counts as
  // help, whose exit code is that of the write.
  if (AResult.Kind == tcli::TParseResult::TKind::UsageError) return UsageError(ACommand);
  return WriteOutput("usage: txtool " + UsageOf(ACommand) + "\n");
}

int RunSubcommand(std::string_view ACommand, TArgs AArgs, std::span<const tcli::TSubcommand> ATable) {
  // Help is recognised only as the first argument and before the table is searched; later on, it
  // is left to the subcommand's own parsing.
  if (!AArgs.empty() && (AArgs[0] == "--help" || AArgs[0] == "-h"))
    return Finish(ACommand, {tcli::TParseResult::TKind::Help, {}});
  const tcli::TSubcommand* Sub = AArgs.empty() ? nullptr : tcli::FindSubcommand(ATable, AArgs[0]);
  // The subcommand's name is cut off, so its handler sees only its own arguments. No arguments and
  // an unknown name both end in the usage error.
  return Sub ? Sub->Run(AArgs.subspan(1)) : UsageError(ACommand);
}

int InputError() {
  // Call this only inside a catch block: elsewhere std::current_exception() is null and there is
  // no error to describe.
  tcli::WriteErr(plat::DescribeError(std::current_exception()).Message + "\n");
  return kExitInputError;
}

// --- Stored records ------------------------------------------------------------------------

bool SetQueryTime(std::optional<std::int64_t>& ATime, std::string_view AValue) {
  // Assigned even when parsing fails, so a refused value also clears a time set earlier.
  ATime = tstore::ParseQueryTime(AValue, tx::txNowMillisecondsSinceEpoch());
  return ATime.has_value();
}

// --- Output ------------------------------------------------------------------------------

int WriteOutput(std::string_view AText) {
  return tcli::WriteOut(AText) ? kExitOk : kExitInputError;
}

int WriteResult(std::string AText) {
  AText += '\n';
  return WriteOutput(AText);
}

tx::TtxJsonWriterSettings JsonSettings(const TJsonFileOptions& AOptions) {
  const tx::TtxJsonOutputMode Mode =
      AOptions.Shell ? tx::TtxJsonOutputMode::Shell : tx::TtxJsonOutputMode::Strict;
  // The pretty form's indent and line break are passed on singly so that they can be combined with
  // Mode; --pretty and --shell thus work together.
  return AOptions.Pretty ? tx::TtxJsonWriterSettings(tx::TtxJsonWriterSettings::Pretty().Indent(),
                                                     tx::TtxJsonWriterSettings::Pretty().LineBreak(), Mode)
                         : tx::TtxJsonWriterSettings(Mode);
}

// --- The broker --------------------------------------------------------------------------

bool ConnectToBroker(tz::TZMQProtocol& AEngine, const TBrokerOptions& AOptions, std::string_view ACommand) {
  const std::string Prefix = "txtool " + std::string(ACommand) + ": ";
  if (!AOptions.CertificatePath.empty()) {
    std::shared_ptr<const tz::TZCertificate> Certificate;
    try {
      Certificate = std::make_shared<const tz::TZCertificate>(AOptions.CertificatePath);
    } catch (const std::exception& E) {
      tcli::WriteErr(Prefix + E.what() + "\n");
      return false;
    }
    // A certificate must hold both keys to speak for the tool; the secret key is never shown.
    if (const std::string Problem = Certificate->Problem(); !Problem.empty()) {
      tcli::WriteErr(Prefix + AOptions.CertificatePath + ": " + Problem + "\n");
      return false;
    }
    // Must come before Connect: libzmq applies CURVE keys only to connections made after they are
    // set.
    AEngine.SetCertificate(std::move(Certificate));
  }
  if (AEngine.Connect(AOptions.Endpoint, AOptions.CurveKey)) return true;
  tcli::WriteErr(Prefix + "cannot connect to " + AOptions.Endpoint + "\n");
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

}  // namespace txtool
