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
#include "store/Tidal.Store.Database.h"
#include "store/Tidal.Store.Worker.h"
#include "store/Tidal.Store.Writer.h"
#include "tools/txtool.RecordFormat.h"
#include "tools/txtool.h"
#include "zmq/ZMQ.API.h"

namespace txtool {

namespace {

// Whether AArgs[AIndex] is the option AName with a value ("--name VALUE" or
// "--name=VALUE"); AIndex is then left on the value. A missing value sets AMissing.
bool Option(TArgs AArgs, std::size_t& AIndex, std::string_view AName, std::string_view& AValue,
            bool& AMissing) {
  const std::string_view A = AArgs[AIndex];
  if (A == AName) {
    if (AIndex + 1 >= AArgs.size()) {
      AMissing = true;
      return true;
    }
    AValue = AArgs[++AIndex];
    return true;
  }
  if (A.size() > AName.size() && A.starts_with(AName) && A[AName.size()] == '=') {
    AValue = A.substr(AName.size() + 1);
    return true;
  }
  return false;
}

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

struct TStoreOptions {
  std::string Endpoint{"tcp://127.0.0.1:7337"};
  std::string Service{"log"};
  std::string Target;
  tstore::TWriterSettings Writer;
};

bool ParseStoreOptions(TArgs AArgs, TStoreOptions& AOptions) {
  bool Missing = false;
  for (std::size_t I = 0; I < AArgs.size() && !Missing; ++I) {
    std::string_view V;
    if (Option(AArgs, I, "--endpoint", V, Missing)) {
      AOptions.Endpoint = V;
    } else if (Option(AArgs, I, "--service", V, Missing)) {
      AOptions.Service = V;
    } else if (Option(AArgs, I, "--db", V, Missing)) {
      AOptions.Target = V;
    } else if (Option(AArgs, I, "--batch", V, Missing)) {
      const auto N = PositiveNumber<std::size_t>(V);
      if (!N) return false;
      AOptions.Writer.BatchRecords = *N;
    } else if (Option(AArgs, I, "--batch-ms", V, Missing)) {
      const auto N = PositiveNumber<int>(V);
      if (!N) return false;
      AOptions.Writer.BatchMilliseconds = *N;
    } else if (Option(AArgs, I, "--buffer", V, Missing)) {
      const auto N = PositiveNumber<std::size_t>(V);
      if (!N) return false;
      AOptions.Writer.BufferRecords = *N;
    } else if (Option(AArgs, I, "--keep-days", V, Missing)) {
      const auto N = PositiveNumber<int>(V);
      if (!N || *N > 100000) return false;
      AOptions.Writer.KeepDays = *N;
    } else {
      return false;
    }
  }
  return !Missing && !AOptions.Target.empty() && !AOptions.Endpoint.empty() && !AOptions.Service.empty();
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

bool ParseQueryOptions(TArgs AArgs, TQueryOptions& AOptions) {
  const std::int64_t Now = tx::txNowMillisecondsSinceEpoch();
  tstore::TRecordFilter& F = AOptions.Filter;
  bool Missing = false;
  for (std::size_t I = 0; I < AArgs.size() && !Missing; ++I) {
    std::string_view V;
    if (AArgs[I] == "--json") {
      AOptions.Json = true;
    } else if (Option(AArgs, I, "--db", V, Missing)) {
      AOptions.Target = V;
    } else if (Option(AArgs, I, "--since", V, Missing)) {
      if (!(F.SinceMs = tstore::ParseQueryTime(V, Now))) return false;
    } else if (Option(AArgs, I, "--until", V, Missing)) {
      if (!(F.UntilMs = tstore::ParseQueryTime(V, Now))) return false;
    } else if (Option(AArgs, I, "--level", V, Missing)) {
      const std::optional<std::int32_t> Min = ParseLevel(V);
      if (!Min) return false;
      F.ExcludedLevels = LevelsBelow(*Min);
    } else if (Option(AArgs, I, "--app", V, Missing)) {
      F.AppName = std::string(V);
    } else if (Option(AArgs, I, "--class", V, Missing)) {
      F.LogClass = std::string(V);
    } else if (Option(AArgs, I, "--grep", V, Missing)) {
      const std::vector<std::string> Words = tstore::SearchWords(V);
      if (Words.empty()) return false;
      F.Words.insert(F.Words.end(), Words.begin(), Words.end());
    } else if (Option(AArgs, I, "--limit", V, Missing)) {
      const auto N = PositiveNumber<std::int64_t>(V);
      if (!N) return false;
      F.Limit = *N;
    } else {
      return false;
    }
  }
  return !Missing && !AOptions.Target.empty();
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

}  // namespace

int CmdStore(TArgs AArgs) {
  TStoreOptions Options;
  if (!ParseStoreOptions(AArgs, Options)) return UsageError(kStoreUsage);
  std::unique_ptr<tstore::TLogDatabase> First;
  try {
    tz::LoadZeroMQ();
    First = tstore::OpenLogDatabase(Options.Target, tstore::TOpenMode::Write);
  } catch (const std::exception&) {
    return InputError();
  }
  plat::InstallCtrlCHandler();
  const std::string Target = Options.Target;
  tstore::TBatchWriter Writer(
      [&First, Target] {
        return First ? std::move(First) : tstore::OpenLogDatabase(Target, tstore::TOpenMode::Write);
      },
      Options.Writer, ErrorLine);
  {
    auto Worker = tz::TZMQProtocol::Create<tstore::TStoreWorker>(Options.Service, Writer);
    Worker->Connect(Options.Endpoint);
    plat::WriteLine("Storing the records of service " + Options.Service + " from " + Options.Endpoint +
                    " in " + TargetName(Options.Target));
    plat::WaitForCtrlC();
  }  // no more records arrive once the worker is gone
  Writer.Stop();
  ErrorLine("store: " + std::to_string(Writer.Stored()) + " records stored, " +
            std::to_string(Writer.Dropped()) + " dropped");
  return kExitOk;
}

int CmdQuery(TArgs AArgs) {
  TQueryOptions Options;
  if (!ParseQueryOptions(AArgs, Options)) return UsageError(kQueryUsage);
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
