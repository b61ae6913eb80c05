// txtool store and txtool query: keep the log records that clients send through the
// broker in a database, and find them again.
//
//   txtool store [--endpoint URL] [--service NAME] --db TARGET [--batch N] [--batch-ms MS]
//                [--buffer N] [--keep-days N]
//       registers as a worker for the service and writes every record it receives, in
//       batched transactions, until Ctrl-C (or SIGTERM); then writes what it holds.
//   txtool query --db TARGET [--since T] [--until T] [--level MIN] [--app NAME]
//                [--class NAME] [--grep WORDS] [--limit N] [--json]
//       prints the matching records oldest first, as txtool tail prints them.
//
// TARGET is an SQLite file or a "postgresql://" connection string. Times are ISO 8601 (UTC
// when no zone is given) or a span back from now ("10m", "2h", "3d") and select on the
// time the store received the record.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Tarnix.DateUtils.h"
#include "platform/Console.h"
#include "platform/MessageManager.h"
#include "protocol/ZMQ.Shared.h"
#include "store/Tidal.Store.Database.h"
#include "store/Tidal.Store.Worker.h"
#include "store/Tidal.Store.Writer.h"
#include "tools/txtool.RecordFormat.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

template <class T>
std::optional<T> PositiveNumber(std::string_view AText) {
  T Value{};
  const auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (Error != std::errc() || End != AText.data() + AText.size() || Value <= 0) return std::nullopt;
  return Value;
}

void ErrorLine(const std::string& ALine) {
  const std::string Line = ALine + "\n";
  std::fwrite(Line.data(), 1, Line.size(), stderr);
}

// --- store -------------------------------------------------------------------------------

// Records the broker may hold for the store while it writes: the broker drops what a
// worker's buffers cannot take, and the store takes records off the socket as fast as it
// can queue them, so this only bridges the moments its engine thread is late.
constexpr std::int32_t kStoreReceiveHighWaterMark = 100000;

struct TStoreOptions {
  TBrokerOptions Broker;
  std::string Target;
  tstore::TWriterSettings Writer;
};

// False on a usage error; raises EMissingOptionValue.
bool ParseStoreOptions(TArgs AArgs, TStoreOptions& AOptions) {
  for (std::size_t I = 0; I < AArgs.size(); ++I) {
    std::string_view V;
    if (TakeBrokerOption(AArgs, I, AOptions.Broker)) continue;
    if (TakeOption(AArgs, I, "--db", V)) {
      AOptions.Target = V;
    } else if (TakeOption(AArgs, I, "--batch", V)) {
      const auto N = PositiveNumber<std::size_t>(V);
      if (!N) return false;
      AOptions.Writer.BatchRecords = *N;
    } else if (TakeOption(AArgs, I, "--batch-ms", V)) {
      const auto N = PositiveNumber<int>(V);
      if (!N) return false;
      AOptions.Writer.BatchMilliseconds = *N;
    } else if (TakeOption(AArgs, I, "--buffer", V)) {
      const auto N = PositiveNumber<std::size_t>(V);
      if (!N) return false;
      AOptions.Writer.BufferRecords = *N;
    } else if (TakeOption(AArgs, I, "--keep-days", V)) {
      const auto N = PositiveNumber<int>(V);
      if (!N || *N > 100000) return false;
      AOptions.Writer.KeepDays = *N;
    } else {
      return false;
    }
  }
  return !AOptions.Target.empty();
}

// --- query -------------------------------------------------------------------------------

struct TQueryOptions {
  std::string Target;
  tstore::TRecordFilter Filter;
  bool Json = false;
};

// The Level values that "--level AMin" leaves out: those that rank below it.
std::vector<std::int32_t> LevelsBelow(std::int32_t AMin) {
  std::vector<std::int32_t> Levels;
  for (const TLevelName& L : kLevelNames)
    if (!LevelAtLeast(L.Value, AMin)) Levels.push_back(L.Value);
  return Levels;
}

// False on a usage error; raises EMissingOptionValue.
bool ParseQueryOptions(TArgs AArgs, TQueryOptions& AOptions) {
  const std::int64_t Now = tx::txNowMillisecondsSinceEpoch();
  tstore::TRecordFilter& F = AOptions.Filter;
  for (std::size_t I = 0; I < AArgs.size(); ++I) {
    std::string_view V;
    if (AArgs[I] == "--json") {
      AOptions.Json = true;
    } else if (TakeOption(AArgs, I, "--db", V)) {
      AOptions.Target = V;
    } else if (TakeOption(AArgs, I, "--since", V)) {
      if (!(F.SinceMs = tstore::ParseQueryTime(V, Now))) return false;
    } else if (TakeOption(AArgs, I, "--until", V)) {
      if (!(F.UntilMs = tstore::ParseQueryTime(V, Now))) return false;
    } else if (TakeOption(AArgs, I, "--level", V)) {
      const std::optional<std::int32_t> Min = ParseLevel(V);
      if (!Min) return false;
      F.ExcludedLevels = LevelsBelow(*Min);
    } else if (TakeOption(AArgs, I, "--app", V)) {
      F.AppName = std::string(V);
    } else if (TakeOption(AArgs, I, "--class", V)) {
      F.LogClass = std::string(V);
    } else if (TakeOption(AArgs, I, "--grep", V)) {
      const std::vector<std::string> Words = tstore::SearchWords(V);
      if (Words.empty()) return false;
      F.Words.insert(F.Words.end(), Words.begin(), Words.end());
    } else if (TakeOption(AArgs, I, "--limit", V)) {
      const auto N = PositiveNumber<std::int64_t>(V);
      if (!N) return false;
      F.Limit = *N;
    } else {
      return false;
    }
  }
  return !AOptions.Target.empty();
}

std::string RecordText(const tstore::TStoredRecord& R, bool AJson) {
  if (R.Undecodable())
    return AJson ? FormatInvalidPayloadJson(R.Raw, *R.DecodeError, R.RoutingId)
                 : FormatInvalidPayloadLine(R.Raw, *R.DecodeError);
  return AJson ? FormatRecordJson(R.Record, R.RoutingId) : FormatRecordLine(R.Record);
}

// Where a store writes: the file, or no more than "PostgreSQL" (a connection string may
// hold a password).
std::string TargetName(const std::string& ATarget) {
  return tstore::IsPostgresTarget(ATarget) ? std::string("a PostgreSQL database") : "\"" + ATarget + "\"";
}

// Answers the usage of ACommand for --help, a usage error for options it does not take,
// or nothing when AParse accepted the options.
template <class TOptions, class TParse>
std::optional<int> ParseCommand(TArgs AArgs, std::string_view AUsage, TParse AParse, TOptions& AOptions) {
  if (!AArgs.empty() && (AArgs[0] == "--help" || AArgs[0] == "-h")) {
    std::cout << "usage: txtool " << AUsage << "\n";
    return kExitOk;
  }
  try {
    if (!AParse(AArgs, AOptions)) return UsageError(AUsage);
  } catch (const EMissingOptionValue&) {
    return UsageError(AUsage);
  }
  return std::nullopt;
}

}  // namespace

int CmdStore(TArgs AArgs) {
  TStoreOptions Options;
  if (const auto Done = ParseCommand(AArgs, UsageOf("store"), ParseStoreOptions, Options)) return *Done;
  if (!LoadZeroMQForCommand()) return kExitInputError;
  std::unique_ptr<tstore::TLogDatabase> First;
  try {
    First = tstore::OpenLogDatabase(Options.Target, tstore::TOpenMode::Write);
  } catch (const std::exception&) {
    return InputError();
  }
  plat::InstallCtrlCHandler();
  // The engine's own lines (connecting, reconnecting) go to standard error with the
  // writer's reports; standard output says what the store does.
  plat::TMessageManager& Manager = plat::TMessageManager::DefaultManager();
  const auto Subscription = Manager.SubscribeToMessage<tz::TZMQLogMessage>(
      [](const void*, const tz::TZMQLogMessage& AMessage) { ErrorLine("txtool store: " + AMessage.Text()); });
  const std::string Target = Options.Target;
  tstore::TBatchWriter Writer(
      [&First, Target] {
        return First ? std::move(First) : tstore::OpenLogDatabase(Target, tstore::TOpenMode::Write);
      },
      Options.Writer, [](const std::string& ALine) { ErrorLine("txtool store: " + ALine); });
  int ExitCode = kExitOk;
  {
    auto Worker = tz::TZMQProtocol::Create<tstore::TStoreWorker>(Options.Broker.Service, Writer);
    Worker->SetSocketLimits({.HighWaterMark = kStoreReceiveHighWaterMark});
    if (ConnectToBroker(*Worker, Options.Broker, "store")) {
      plat::WriteLine("Storing the records of service " + Options.Broker.Service + " from " +
                      Options.Broker.Endpoint + " in " + TargetName(Options.Target));
      plat::WaitForCtrlC();
    } else {
      ExitCode = kExitInputError;
    }
  }  // no more records arrive once the worker is gone
  Writer.Stop();
  ErrorLine("txtool store: " + std::to_string(Writer.Stored()) + " records stored, " +
            std::to_string(Writer.Dropped()) + " dropped");
  return ExitCode;
}

int CmdQuery(TArgs AArgs) {
  TQueryOptions Options;
  if (const auto Done = ParseCommand(AArgs, UsageOf("query"), ParseQueryOptions, Options)) return *Done;
  bool WriteFailed = false;
  try {
    const std::unique_ptr<tstore::TLogDatabase> Db =
        tstore::OpenLogDatabase(Options.Target, tstore::TOpenMode::Read);
    std::string Out;
    const auto Flush = [&] {
      if (std::fwrite(Out.data(), 1, Out.size(), stdout) != Out.size()) WriteFailed = true;
      Out.clear();
    };
    Db->Find(Options.Filter, [&](const tstore::TStoredRecord& R) {
      Out += RecordText(R, Options.Json);
      Out += '\n';
      if (Out.size() >= 1 << 16) Flush();
    });
    Flush();
  } catch (const std::exception&) {
    return InputError();
  }
  return std::fflush(stdout) == 0 && !WriteFailed ? kExitOk : kExitInputError;
}

}  // namespace txtool
