// txtool log: sends log records to the broker as an application would, one from the
// command line (TEXT) or one per line of standard input until end of input.
//
// The client class neither heartbeats nor reconnects, so the tool learns from the
// connection itself whether the broker is there: its socket runs in immediate mode, where
// a message leaves the engine's queue only into a completed connection. Records that
// cannot leave wait in that queue; while it is full the tool reads no further input (a
// line is never dropped here), and it gives up only when nothing at all has left for
// --timeout seconds. At the end the socket is closed with a linger of --timeout and the
// tool waits until the library has delivered what it still held.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "protocol/ZMQ.Client.h"
#include "tools/txtool.RecordFormat.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

constexpr int kDefaultTimeoutSeconds = 5;
constexpr int kMaxTimeoutSeconds = 24 * 3600;
// Records the engine may hold before the tool stops reading input: a socket's worth, so
// that the connection never runs dry while the tool waits for room.
constexpr std::size_t kMaxQueued = tz::TZMQProtocol::kMaxSendBacklog;
// How often the tool looks at the engine's queue while it waits, in milliseconds.
constexpr int kWaitStep = 1;

struct TLogOptions {
  TBrokerOptions Broker;
  tx::TtxLogMessageProtocol Template;  // every field but MessageText and TimeStamp
  int TimeoutSeconds = kDefaultTimeoutSeconds;
  std::optional<std::string> Text;  // the words of TEXT joined by spaces
};

// The name of the program that started this one, or "txtool".
std::string ParentProgramName() {
  std::ifstream In("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string Name;
  if (In && std::getline(In, Name) && !Name.empty()) return Name;
  return "txtool";
}

void AppendWord(TLogOptions& AOptions, std::string_view AWord) {
  if (AOptions.Text)
    *AOptions.Text += ' ';
  else
    AOptions.Text.emplace();
  *AOptions.Text += AWord;
}

// False on a usage error.
bool ParseLogOptions(TArgs AArgs, TLogOptions& AOptions) {
  tx::TtxLogMessageProtocol& T = AOptions.Template;
  T.Level = tx::txLogLevelValue(tx::TtxLogLevel::Info);
  T.DataFormat = tx::LOG_FORMAT_NONE;
  bool HaveApp = false;
  for (std::size_t I = 0; I < AArgs.size(); ++I) {
    std::string_view Value;
    if (TakeBrokerOption(AArgs, I, AOptions.Broker)) continue;
    if (TakeOption(AArgs, I, "--level", Value)) {
      const std::optional<std::int32_t> Level = ParseLevel(Value);
      if (!Level) return false;
      T.Level = *Level;
    } else if (TakeOption(AArgs, I, "--app", Value)) {
      T.AppName = Value;
      HaveApp = true;
    } else if (TakeOption(AArgs, I, "--class", Value)) {
      T.LogClass = Value;
    } else if (TakeOption(AArgs, I, "--client-id", Value)) {
      if (!tx::txTryParseNumber(Value, T.ClientID)) return false;
    } else if (TakeOption(AArgs, I, "--timeout", Value)) {
      if (!tx::txTryParseNumber(Value, AOptions.TimeoutSeconds) || AOptions.TimeoutSeconds < 1 ||
          AOptions.TimeoutSeconds > kMaxTimeoutSeconds)
        return false;
    } else if (AArgs[I] == "--") {
      for (++I; I < AArgs.size(); ++I) AppendWord(AOptions, AArgs[I]);
    } else if (AArgs[I].starts_with("-")) {
      return false;
    } else {
      AppendWord(AOptions, AArgs[I]);
    }
  }
  if (!HaveApp) T.AppName = ParentProgramName();
  T.ProcessId = tx::txGetCurrentProcessId();
  T.ThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return true;
}

// Hands records to a client engine and keeps track of whether they leave.
class TLogSender {
 public:
  explicit TLogSender(const TLogOptions& AOptions)
      : FOptions(AOptions), FTimeoutMs(static_cast<std::int64_t>(AOptions.TimeoutSeconds) * 1000) {}

  // False (its message written) when the endpoint is not one the library can connect to.
  bool Connect() {
    FClient = tz::TZMQProtocol::Create<tz::TZMQClient>();
    FClient->SetImmediate(true);
    return ConnectToBroker(*FClient, FOptions.Broker, "log");
  }

  // Queues one record with AText, waiting while the engine holds kMaxQueued. False when
  // nothing left for --timeout seconds (then the record is not queued).
  bool Send(std::string_view AText) {
    if (!WaitWhile([this] { return FClient->QueuedCount() >= kMaxQueued; })) return false;
    tx::TtxLogMessageProtocol& R = FRecord;
    R = FOptions.Template;
    R.MessageText = AText;
    R.TimeStamp = tx::txNow();
    tz::PZMessage Payload = tz::TZMessage::Create();
    Payload->Push(tz::TZFrame::Create(tx::TtxProtocolBuffer::Serialize(R)));
    FClient->SendRequest(FOptions.Broker.Service, Payload);
    ++FQueued;
    return true;
  }

  // Waits until every record has left the engine, then closes the connection giving the
  // library --timeout seconds to deliver. Answers the exit code, its message written.
  // AUnsent: a record that Send could not queue.
  int Finish(bool AUnsent = false) {
    const bool Drained = !AUnsent && WaitWhile([this] { return FClient->QueuedCount() > 0; });
    const std::size_t Left = FClient->QueuedCount() + (AUnsent ? 1 : 0);
    const bool AnyLeft = FClient->QueuedCount() < FQueued;
    const bool Delivered = FClient->StopAndFlush(static_cast<std::int32_t>(FTimeoutMs));
    if (Drained && Delivered) return kExitOk;
    const std::string Seconds = std::to_string(FOptions.TimeoutSeconds) + " s";
    if (!AnyLeft)
      std::cerr << "txtool log: the broker at " << FOptions.Broker.Endpoint << " could not be reached within "
                << Seconds << "; " << Left << " record(s) not sent"
                << (AUnsent ? ", the rest of the input not read" : "") << "\n";
    else if (!Drained)
      std::cerr << "txtool log: no record left for " << Seconds << "; " << Left
                << " record(s) still queued were not sent"
                << (AUnsent ? ", the rest of the input not read" : "") << "\n";
    else
      std::cerr << "txtool log: records were still in the connection's buffer when " << Seconds
                << " ran out; the last of them may not have reached the broker\n";
    return kExitInputError;
  }

 private:
  // Waits while ABusy() holds, as long as records keep leaving; false when none left for
  // --timeout seconds.
  template <class TBusy>
  bool WaitWhile(TBusy ABusy) {
    std::size_t LastCount = FClient->QueuedCount();
    std::int64_t LastProgress = plat::MonotonicMs();
    while (ABusy()) {
      const std::size_t Count = FClient->QueuedCount();
      if (Count < LastCount) LastProgress = plat::MonotonicMs();
      LastCount = Count;
      if (plat::MonotonicMs() - LastProgress > FTimeoutMs) return false;
      plat::TThread::Sleep(kWaitStep);
    }
    return true;
  }

  const TLogOptions& FOptions;
  const std::int64_t FTimeoutMs;
  std::unique_ptr<tz::TZMQClient> FClient;
  tx::TtxLogMessageProtocol FRecord;
  std::size_t FQueued = 0;  // records handed to the engine
};

// Reads standard input line by line (the line feed, and a carriage return before it, are
// not part of the text); false when a record could not be queued.
bool SendLines(TLogSender& ASender) {
  char* Line = nullptr;
  std::size_t Capacity = 0;
  bool Ok = true;
  for (ssize_t N; Ok && (N = ::getline(&Line, &Capacity, stdin)) >= 0;) {
    std::string_view Text(Line, static_cast<std::size_t>(N));
    if (Text.ends_with('\n')) Text.remove_suffix(1);
    if (Text.ends_with('\r')) Text.remove_suffix(1);
    Ok = ASender.Send(Text);
  }
  std::free(Line);
  return Ok;
}

}  // namespace

int CmdLog(TArgs AArgs) {
  if (!AArgs.empty() && (AArgs[0] == "--help" || AArgs[0] == "-h")) {
    std::cout << "usage: txtool " << UsageOf("log") << "\n";
    return kExitOk;
  }
  TLogOptions Options;
  try {
    if (!ParseLogOptions(AArgs, Options)) return UsageError(UsageOf("log"));
  } catch (const EMissingOptionValue&) {
    return UsageError(UsageOf("log"));
  }
  if (!LoadZeroMQForCommand()) return kExitInputError;
  TLogSender Sender(Options);
  if (!Sender.Connect()) return kExitInputError;
  const bool Queued = Options.Text ? Sender.Send(*Options.Text) : SendLines(Sender);
  if (!Queued) return Sender.Finish(true);
  const int ExitCode = Sender.Finish();
  if (std::ferror(stdin)) {
    std::cerr << "txtool log: cannot read standard input\n";
    return kExitInputError;
  }
  return ExitCode;
}

}  // namespace txtool
