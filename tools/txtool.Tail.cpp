// txtool tail: registers as a worker for a service and prints every log record the
// broker forwards to it, one line each (or one JSON document each with --json), until
// Ctrl-C. The worker class heartbeats and reconnects, so the tail rides out broker
// restarts and may start before the broker does.
//
// Records are formatted on the engine thread as they arrive. The lines of one receive pass
// (at most a few dozen, within about a millisecond) are written in one call at its end,
// before the tail waits for more: the output can be piped into grep or a file and every
// line is there at once, without a write per line slowing the tail below the rate the
// broker forwards at. A payload that is not a record is printed as hex with a marker; it
// never ends the run.
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Console.h"
#include "platform/MessageManager.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "protocol/ZMQ.Shared.h"
#include "protocol/ZMQ.Worker.h"
#include "tools/txtool.RecordFormat.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

// Messages the tail's socket buffers while the tail is busy or not scheduled. The broker
// drops what a worker's buffers cannot take, so this is what lets a tail writing to a file
// ride out the moments it falls behind one `txtool log` sending at full speed (on a loaded
// machine, by more than 100,000 records within a million). A full buffer holds about 250 MB
// of records of a hundred bytes; a tail that keeps up holds next to nothing.
constexpr std::int32_t kTailReceiveHighWaterMark = 500000;

// Output held before it is written even within a pass.
constexpr std::size_t kMaxPendingBytes = 64 * 1024;

struct TTailOptions {
  TBrokerOptions Broker;
  bool Json = false;
  std::optional<std::int32_t> MinLevel;
  std::optional<std::string> App;
};

bool SetMinLevel(TTailOptions& AOptions, std::string_view AValue) {
  AOptions.MinLevel = ParseLevel(AValue);
  return AOptions.MinLevel.has_value();
}

constexpr std::array<tcli::TOption<TTailOptions>, 3> kFilterOptions = {{
    {"--json", tcli::TValue::None, tcli::TSet<&TTailOptions::Json>::Flag},
    {"--level", tcli::TValue::Required, SetMinLevel},
    {"--app", tcli::TValue::Required, tcli::TSet<&TTailOptions::App>::AnyText},
}};

constexpr auto kTailOptions = tcli::Join(BrokerOptions<TTailOptions>(), kFilterOptions);
constexpr tcli::TCommandLine<TTailOptions> kTailCommandLine{kTailOptions};

// The worker that prints. Its hooks run on the engine thread.
class TTailWorker : public tz::TZMQWorker {
 public:
  explicit TTailWorker(const TTailOptions& AOptions)
      : TZMQWorker(AOptions.Broker.Service), FOptions(AOptions) {}
  ~TTailWorker() override { Stop(); }

 protected:
  // End of every receive pass: what it printed goes out now.
  void DoIdle() override { Flush(); }

  // Every payload frame is one record; a request without payload is shown as an empty
  // invalid payload, so that nothing that arrives goes unseen.
  void DoRequest(tz::PZFrame& AClient, tz::PZMessage& AMsg) override {
    const std::span<const std::uint8_t> Client = AClient->Span();
    if (AMsg->FrameCount() == 0) {
      PrintInvalid({}, "no payload", Client);
      return;
    }
    for (const tz::TZFrame* Frame = AMsg->First(); Frame; Frame = AMsg->Next())
      PrintPayload(Frame->Span(), Client);
  }

 private:
  void PrintPayload(std::span<const std::uint8_t> APayload, std::span<const std::uint8_t> AClient) {
    tx::TtxLogMessageProtocol Record;
    try {
      tx::TtxProtocolBuffer::Deserialize(Record, APayload.data(), APayload.size());
    } catch (const std::exception& E) {
      PrintInvalid(APayload, E.what(), AClient);
      return;
    }
    if (FOptions.MinLevel && !LevelAtLeast(Record.Level, *FOptions.MinLevel)) return;
    if (FOptions.App && Record.AppName != *FOptions.App) return;
    AddLine(FOptions.Json ? FormatRecordJson(Record, AClient) : FormatRecordLine(Record));
  }

  void PrintInvalid(std::span<const std::uint8_t> APayload, std::string_view AReason,
                    std::span<const std::uint8_t> AClient) {
    AddLine(FOptions.Json ? FormatInvalidPayloadJson(APayload, AReason, AClient)
                          : FormatInvalidPayloadLine(APayload, AReason));
  }

  void AddLine(const std::string& ALine) {
    if (!FPending.empty()) FPending += '\n';
    FPending += ALine;
    if (FPending.size() >= kMaxPendingBytes) Flush();
  }

  // Writes the lines held, in one call (the last line feed is WriteLine's).
  void Flush() {
    if (FPending.empty()) return;
    plat::WriteLine(FPending);
    FPending.clear();
  }

  const TTailOptions& FOptions;
  std::string FPending;  // lines not yet written, without the last line feed; engine thread only
};

}  // namespace

int CmdTail(TArgs AArgs) {
  TTailOptions Options;
  if (const auto Done = ParseCommand("tail", AArgs, kTailCommandLine, Options)) return *Done;
  if (!LoadZeroMQForCommand()) return kExitInputError;
  plat::InstallCtrlCHandler();
  // The engine's own lines (connecting, reconnecting) go to standard error, so that
  // standard output holds records only.
  plat::TMessageManager& Manager = plat::TMessageManager::DefaultManager();
  const auto Subscription =
      Manager.SubscribeToMessage<tz::TZMQLogMessage>([](const void*, const tz::TZMQLogMessage& AMessage) {
        tcli::WriteErr("txtool tail: " + AMessage.Text() + "\n");
      });
  int ExitCode = kExitOk;
  {
    std::unique_ptr<TTailWorker> Worker = tz::TZMQProtocol::Create<TTailWorker>(Options);
    Worker->SetSocketLimits({.HighWaterMark = kTailReceiveHighWaterMark});
    if (ConnectToBroker(*Worker, Options.Broker, "tail"))
      plat::WaitForCtrlC();
    else
      ExitCode = kExitInputError;
  }
  return ExitCode;
}

}  // namespace txtool
