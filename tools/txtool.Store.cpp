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
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Clock.h"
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
  if (!tx::txTryParseNumber(AText, Value) || Value <= 0) return std::nullopt;
  return Value;
}

void ErrorLine(const std::string& ALine) {
  tcli::WriteErr(ALine + "\n");
}

// --- store -------------------------------------------------------------------------------

// Records the broker may hold for the store while it writes: the broker drops what a
// worker's buffers cannot take, and the store takes records off the socket as fast as it
// can queue them, so this only bridges the moments its engine thread is late.
constexpr std::int32_t kStoreReceiveHighWaterMark = 100000;
// How long a stopping store waits for its last acknowledgements to leave, at each step.
constexpr std::int32_t kLastRepliesMs = 1000;

struct TStoreOptions {
  TBrokerOptions Broker;
  std::string Target;
  tstore::TWriterSettings Writer;
};

// A setter of a whole number above 0 (at most AMax) into the member the accessor names.
template <class TOptions, class T, T& (*AField)(TOptions&), T AMax = std::numeric_limits<T>::max()>
bool SetPositive(TOptions& AOptions, std::string_view AValue) {
  const std::optional<T> N = PositiveNumber<T>(AValue);
  if (!N || *N > AMax) return false;
  AField(AOptions) = *N;
  return true;
}

constexpr std::size_t& BatchRecords(TStoreOptions& O) {
  return O.Writer.BatchRecords;
}
constexpr int& BatchMilliseconds(TStoreOptions& O) {
  return O.Writer.BatchMilliseconds;
}
constexpr std::size_t& BufferRecords(TStoreOptions& O) {
  return O.Writer.BufferRecords;
}
constexpr int& KeepDays(TStoreOptions& O) {
  return O.Writer.KeepDays;
}

constexpr std::array<tcli::TOption<TStoreOptions>, 5> kWriterOptions = {{
    {"--db", tcli::TValue::Required, tcli::TSet<&TStoreOptions::Target>::AnyText},
    {"--batch", tcli::TValue::Required, SetPositive<TStoreOptions, std::size_t, BatchRecords>},
    {"--batch-ms", tcli::TValue::Required, SetPositive<TStoreOptions, int, BatchMilliseconds>},
    {"--buffer", tcli::TValue::Required, SetPositive<TStoreOptions, std::size_t, BufferRecords>},
    {"--keep-days", tcli::TValue::Required, SetPositive<TStoreOptions, int, KeepDays, 100000>},
}};

constexpr auto kStoreOptions = tcli::Join(BrokerOptions<TStoreOptions>(), kWriterOptions);
constexpr tcli::TCommandLine<TStoreOptions> kStoreCommandLine{kStoreOptions};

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

bool SetMinLevel(TQueryOptions& AOptions, std::string_view AValue) {
  const std::optional<std::int32_t> Min = ParseLevel(AValue);
  if (Min) AOptions.Filter.ExcludedLevels = LevelsBelow(*Min);
  return Min.has_value();
}

// Every --grep adds its words; a text without any is a usage error.
bool AddWords(TQueryOptions& AOptions, std::string_view AValue) {
  const std::vector<std::string> Words = tstore::SearchWords(AValue);
  std::vector<std::string>& All = AOptions.Filter.Words;
  All.insert(All.end(), Words.begin(), Words.end());
  return !Words.empty();
}

bool SetApp(TQueryOptions& AOptions, std::string_view AValue) {
  AOptions.Filter.AppName = std::string(AValue);
  return true;
}

bool SetClass(TQueryOptions& AOptions, std::string_view AValue) {
  AOptions.Filter.LogClass = std::string(AValue);
  return true;
}

std::int64_t& Limit(TQueryOptions& O) {
  return O.Filter.Limit;
}

constexpr std::array<tcli::TOption<TQueryOptions>, 9> kQueryOptions = {{
    {"--json", tcli::TValue::None, tcli::TSet<&TQueryOptions::Json>::Flag},
    {"--db", tcli::TValue::Required, tcli::TSet<&TQueryOptions::Target>::AnyText},
    {"--since", tcli::TValue::Required,
     [](TQueryOptions& O, std::string_view V) { return SetQueryTime(O.Filter.SinceMs, V); }},
    {"--until", tcli::TValue::Required,
     [](TQueryOptions& O, std::string_view V) { return SetQueryTime(O.Filter.UntilMs, V); }},
    {"--level", tcli::TValue::Required, SetMinLevel},
    {"--app", tcli::TValue::Required, SetApp},
    {"--class", tcli::TValue::Required, SetClass},
    {"--grep", tcli::TValue::Required, AddWords},
    {"--limit", tcli::TValue::Required, SetPositive<TQueryOptions, std::int64_t, Limit>},
}};

constexpr tcli::TCommandLine<TQueryOptions> kQueryCommandLine{kQueryOptions};

std::string RecordText(const tstore::TStoredRecord& R, bool AJson) {
  if (R.Undecodable())
    return AJson ? FormatInvalidPayloadJson(R.Raw, *R.DecodeError, R.RoutingId)
                 : FormatInvalidPayloadLine(R.Raw, *R.DecodeError);
  return AJson ? FormatRecordJson(R.Record, R.RoutingId) : FormatRecordLine(R.Record);
}

// Gives the acknowledgements still queued up to kLastRepliesMs to leave the engine, and as
// long again to leave the process.
void SendLastReplies(tstore::TStoreWorker& AWorker) {
  const std::int64_t Until = plat::MonotonicMs() + kLastRepliesMs;
  while (AWorker.QueuedCount() > 0 && plat::MonotonicMs() < Until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  AWorker.StopAndFlush(kLastRepliesMs);
}

// Where a store writes: the file, or no more than "PostgreSQL" (a connection string may
// hold a password).
std::string TargetName(const std::string& ATarget) {
  return tstore::IsPostgresTarget(ATarget) ? std::string("a PostgreSQL database") : "\"" + ATarget + "\"";
}

}  // namespace

int CmdStore(TArgs AArgs) {
  TStoreOptions Options;
  if (const auto Done = ParseCommand("store", AArgs, kStoreCommandLine, Options)) return *Done;
  if (Options.Target.empty()) return UsageError("store");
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
    // The last batches are written while the worker can still acknowledge them; what
    // arrives meanwhile is counted as dropped.
    Writer.Stop();
    SendLastReplies(*Worker);
  }
  ErrorLine("txtool store: " + tstore::DescribeCounts(Writer.Counts()));
  return ExitCode;
}

int CmdQuery(TArgs AArgs) {
  TQueryOptions Options;
  if (const auto Done = ParseCommand("query", AArgs, kQueryCommandLine, Options)) return *Done;
  if (Options.Target.empty()) return UsageError("query");
  bool WriteFailed = false;
  try {
    const std::unique_ptr<tstore::TLogDatabase> Db =
        tstore::OpenLogDatabase(Options.Target, tstore::TOpenMode::Read);
    std::string Out;
    const auto Flush = [&] {
      WriteFailed = WriteFailed || !tcli::WriteOut(Out);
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
  return WriteFailed ? kExitInputError : kExitOk;
}

}  // namespace txtool
