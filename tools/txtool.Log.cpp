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
#include <array>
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
  // Every field but MessageText and TimeStamp: info, no data, unless the options say otherwise.
  tx::TtxLogMessageProtocol Template = [] {
    tx::TtxLogMessageProtocol T;
    T.Level = tx::txLogLevelValue(tx::TtxLogLevel::Info);
    T.DataFormat = tx::LOG_FORMAT_NONE;
    return T;
  }();
  int TimeoutSeconds = kDefaultTimeoutSeconds;
  std::optional<std::string> Text;  // the words of TEXT joined by spaces
  bool HaveApp = false;             // --app was given
};

// The name of the program that started this one, or "txtool".
std::string ParentProgramName() {
  std::ifstream In("/proc/" + std::to_string(::getppid()) + "/comm");
  std::string Name;
  if (In && std::getline(In, Name) && !Name.empty()) return Name;
  return "txtool";
}

// A word of TEXT: the words are joined by spaces.
bool AppendWord(TLogOptions& AOptions, std::string_view AWord) {
  if (AOptions.Text)
    *AOptions.Text += ' ';
  else
    AOptions.Text.emplace();
  *AOptions.Text += AWord;
  return true;
}

bool SetLevel(TLogOptions& AOptions, std::string_view AValue) {
  const std::optional<std::int32_t> Level = ParseLevel(AValue);
  if (Level) AOptions.Template.Level = *Level;
  return Level.has_value();
}

bool SetTimeout(TLogOptions& AOptions, std::string_view AValue) {
  int Seconds = 0;
  if (!tx::txTryParseNumber(AValue, Seconds) || Seconds < 1 || Seconds > kMaxTimeoutSeconds) return false;
  AOptions.TimeoutSeconds = Seconds;
  return true;
}

bool SetApp(TLogOptions& AOptions, std::string_view AValue) {
  AOptions.Template.AppName = AValue;
  AOptions.HaveApp = true;
  return true;
}

bool SetClass(TLogOptions& AOptions, std::string_view AValue) {
  AOptions.Template.LogClass = AValue;
  return true;
}

bool SetClientId(TLogOptions& AOptions, std::string_view AValue) {
  return tx::txTryParseNumber(AValue, AOptions.Template.ClientID);
}

constexpr std::array<tcli::TOption<TLogOptions>, 5> kRecordOptions = {{
    {"--level", tcli::TValue::Required, SetLevel},
    {"--app", tcli::TValue::Required, SetApp},
    {"--class", tcli::TValue::Required, SetClass},
    {"--client-id", tcli::TValue::Required, SetClientId},
    {"--timeout", tcli::TValue::Required, SetTimeout},
}};

constexpr auto kLogOptions = tcli::Join(BrokerOptions<TLogOptions>(), kRecordOptions);
constexpr tcli::TCommandLine<TLogOptions> kLogCommandLine{kLogOptions, AppendWord, true};

// The fields of every record that the command line does not give.
void CompleteTemplate(TLogOptions& AOptions) {
  tx::TtxLogMessageProtocol& T = AOptions.Template;
  if (!AOptions.HaveApp) T.AppName = ParentProgramName();
  T.ProcessId = tx::txGetCurrentProcessId();
  T.ThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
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
    const std::string Unread = AUnsent ? ", the rest of the input not read" : "";
    if (!AnyLeft)
      tcli::WriteErr("txtool log: the broker at " + FOptions.Broker.Endpoint +
                     " could not be reached within " + Seconds + "; " + std::to_string(Left) +
                     " record(s) not sent" + Unread + "\n");
    else if (!Drained)
      tcli::WriteErr("txtool log: no record left for " + Seconds + "; " + std::to_string(Left) +
                     " record(s) still queued were not sent" + Unread + "\n");
    else
      tcli::WriteErr("txtool log: records were still in the connection's buffer when " + Seconds +
                     " ran out; the last of them may not have reached the broker\n");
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
  TLogOptions Options;
  if (const auto Done = ParseCommand("log", AArgs, kLogCommandLine, Options)) return *Done;
  CompleteTemplate(Options);
  if (!LoadZeroMQForCommand()) return kExitInputError;
  TLogSender Sender(Options);
  if (!Sender.Connect()) return kExitInputError;
  const bool Queued = Options.Text ? Sender.Send(*Options.Text) : SendLines(Sender);
  if (!Queued) return Sender.Finish(true);
  const int ExitCode = Sender.Finish();
  if (std::ferror(stdin)) {
    tcli::WriteErr("txtool log: cannot read standard input\n");
    return kExitInputError;
  }
  return ExitCode;
}

}  // namespace txtool
