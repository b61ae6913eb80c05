// The frame layer's receive path on arbitrary messages: frames of any size and number, with
// a valid integrity frame or with whatever the input puts last, taken off a ROUTER (the
// broker's side: the library adds the sender's routing frame) or a DEALER (the connecting
// side), by TZSocket::TryReceive under small or default limits. Never a crash, a hang or
// an unbounded allocation; the outcome is the one an independent oracle expects: a message
// beyond the limits is Oversized, one whose last frame is not the MurmurHash2A of the
// others is Rejected, anything else arrives with exactly the frames that were sent; and
// nothing of a message is left in the socket afterwards. The frames received then go
// through the typed reads the engine and the broker use.
//
// Input: one byte of flags (bit 0: receive on the DEALER; bit 1: append a valid integrity
// frame, else the last frame of the input is the integrity frame; bit 2: small limits),
// then frames, each a length byte L and L bytes, where L = 255 stands for a run of empty
// frames whose count follows in two bytes (little-endian). Inputs of more than kMaxFrames
// frames in all are skipped: past the limit of 1024 (which runs reach), more frames only
// cost time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "tests/support/ReferenceMurmur.h"
#include "zmq/TidalZMQ.h"
#include "zmq/ZMQ.API.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int ZMQ_ROUTING_ID = 5;
constexpr std::size_t kMaxFrames = 4096;
constexpr std::int32_t kSmallMaxFrames = 16;
constexpr std::int64_t kSmallMaxSize = 300;
const std::string kSenderId = "FZ";  // the raw DEALER's routing id, as the ROUTER sees it

// A ROUTER of the object layer with a raw DEALER connected to it, and a DEALER of the object
// layer with a raw ROUTER bound for it, all over inproc in one context.
struct TSockets {
  tz::TZContext Context;
  tz::TZSocket Router, Dealer;
  void* RawDealer = nullptr;
  void* RawRouter = nullptr;
  std::string DealerId = "TD";

  TSockets() {
    tz::LoadZeroMQ();
    Router.Create(&Context, tz::TZSocketType::Router);
    Dealer.Create(&Context, tz::TZSocketType::Dealer);
    RawDealer = Context.CreateSocket(tz::TZSocketType::Dealer);
    RawRouter = Context.CreateSocket(tz::TZSocketType::Router);
    if (!RawDealer || !RawRouter) std::abort();
    tz::zmq_setsockopt(RawDealer, ZMQ_ROUTING_ID, kSenderId.data(), kSenderId.size());
    tz::zmq_setsockopt(Dealer.Handle(), ZMQ_ROUTING_ID, DealerId.data(), DealerId.size());
    if (Router.Bind("inproc://fuzz-router") != 0 || tz::zmq_connect(RawDealer, "inproc://fuzz-router") != 0)
      std::abort();
    if (tz::zmq_bind(RawRouter, "inproc://fuzz-dealer") != 0 || !Dealer.Connect("inproc://fuzz-dealer"))
      std::abort();
    // The raw ROUTER learns the DEALER's id only once the DEALER has spoken.
    tz::PZMessage Hello = tz::TZMessage::Create();
    Hello->PushString("hello");
    if (!Dealer.Send(Hello)) std::abort();
    for (bool More = true; More;) {
      tz::zmq_msg_t Part;
      tz::zmq_msg_init(&Part);
      if (tz::zmq_recvmsg(RawRouter, &Part, 0) < 0) std::abort();
      int Flag = 0;
      std::size_t Size = sizeof(Flag);
      tz::zmq_getsockopt(RawRouter, tz::ZMQ_RCVMORE, &Flag, &Size);
      More = Flag != 0;
      tz::zmq_msg_close(&Part);
    }
  }
};

// Made after the library is loaded, so destroyed before it is unloaded at exit: a context
// still running then would have its threads pulled from under them.
TSockets& Sockets() {
  static TSockets The;
  return The;
}

// Parses the frames of the input; false when it ends inside one or holds too many.
bool ParseFrames(const std::uint8_t* AData, std::size_t ASize, Strings& AFrames) {
  std::size_t At = 0;
  while (At < ASize) {
    const std::size_t Length = AData[At++];
    if (Length == 255) {
      if (At + 2 > ASize) return false;
      const std::size_t Count = AData[At] | static_cast<std::size_t>(AData[At + 1]) << 8;
      At += 2;
      if (AFrames.size() + Count > kMaxFrames) return false;
      AFrames.insert(AFrames.end(), Count, std::string());
      continue;
    }
    if (At + Length > ASize || AFrames.size() == kMaxFrames) return false;
    AFrames.emplace_back(reinterpret_cast<const char*>(AData + At), Length);
    At += Length;
  }
  return true;
}

void RawSend(void* ASocket, const Strings& AFrames) {
  for (std::size_t I = 0; I < AFrames.size(); ++I) {
    tz::zmq_msg_t Part;
    tz::zmq_msg_init_size(&Part, AFrames[I].size());
    if (!AFrames[I].empty()) std::memcpy(tz::zmq_msg_data(&Part), AFrames[I].data(), AFrames[I].size());
    if (tz::zmq_sendmsg(ASocket, &Part, I + 1 < AFrames.size() ? tz::ZMQ_SNDMORE : 0) < 0) std::abort();
  }
}

std::string LE32(std::uint32_t AValue) {
  std::string S(4, '\0');
  for (int I = 0; I < 4; ++I) S[I] = static_cast<char>(AValue >> (8 * I));
  return S;
}

// The integrity value the receiver expects of AFrames (as it receives them): all frames,
// or all but the first on a ROUTER with more than one.
std::uint32_t Expected(const Strings& AFrames, bool ARouter) {
  std::string All;
  for (std::size_t I = ARouter && AFrames.size() > 1 ? 1 : 0; I < AFrames.size(); ++I) All += AFrames[I];
  return ptest::ReferenceMurmur2A(All);
}

// The typed reads of the engine and the broker, on a well-formed message: each either
// answers or raises the layer's error.
void ReadTyped(tz::TZMessage& AMsg) {
  tz::PZMessage Copy = AMsg.Clone();
  if (Copy->FrameCount() != AMsg.FrameCount()) std::abort();
  for (std::int32_t I = 0; I < AMsg.FrameCount(); ++I)
    if (!tz::TZFrame::Equals(Copy->GetFrame(I), AMsg.GetFrame(I))) std::abort();
  try {
    (void)AMsg.GetFrame(0)->ToHexString();
    (void)AMsg.PeekString();
    (void)AMsg.GetFrame(0)->AsInteger();
  } catch (const tz::EZMQError&) {
  }
  while (Copy->FrameCount() > 0) {
    try {
      switch (Copy->FrameCount() % 4) {
        case 0:
          (void)Copy->PopEnum(1);
          break;
        case 1:
          (void)Copy->PopString();
          break;
        case 2:
          (void)Copy->PopInteger();
          break;
        default:
          (void)Copy->Unwrap();
          break;
      }
    } catch (const tz::EZMQError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  if (ASize < 1) return 0;
  const bool OnDealer = (AData[0] & 1) != 0;
  const bool AddIntegrity = (AData[0] & 2) != 0;
  const bool Small = (AData[0] & 4) != 0;
  Strings Sent;
  if (!ParseFrames(AData + 1, ASize - 1, Sent)) return 0;
  if (!AddIntegrity && Sent.empty()) return 0;  // nothing at all to send

  TSockets& S = Sockets();
  tz::TZSocket& Receiver = OnDealer ? S.Dealer : S.Router;
  Receiver.SetMaxFrames(Small ? kSmallMaxFrames : tz::TZMessageLimits::kDefaultMaxFrames);
  Receiver.SetMaxMessageSize(Small ? kSmallMaxSize : std::numeric_limits<std::int32_t>::max());

  // What the receiver gets before the integrity frame, and what it checks against.
  Strings Received = Sent;
  if (!AddIntegrity) Received.pop_back();
  if (!OnDealer) Received.insert(Received.begin(), kSenderId);
  const std::string Integrity = AddIntegrity ? LE32(Expected(Received, !OnDealer)) : Sent.back();
  Strings Wire = Sent;
  if (AddIntegrity) Wire.push_back(Integrity);
  if (OnDealer) Wire.insert(Wire.begin(), S.DealerId);  // the raw ROUTER's address frame
  RawSend(OnDealer ? S.RawRouter : S.RawDealer, Wire);

  std::int64_t Bytes = 0;
  for (const std::string& F : Received) Bytes += static_cast<std::int64_t>(F.size());
  const tz::TZMessageLimits& Limits = Receiver.Limits();
  tz::TZTransferResult Want = tz::TZTransferResult::Done;
  if (static_cast<std::int64_t>(Received.size()) > Limits.MaxFrames || Bytes > Limits.MaxSize)
    Want = tz::TZTransferResult::Oversized;
  else if (Integrity != LE32(Expected(Received, !OnDealer)))
    Want = tz::TZTransferResult::Rejected;

  if (Receiver.Poll(tz::TZSocketPoll::Input, 10000) != tz::TZSocketPollResult::Available) std::abort();
  tz::PZMessage Msg;
  const tz::TZTransferResult Got = Receiver.TryReceive(Msg);
  if (Got != Want) std::abort();
  if (Got == tz::TZTransferResult::Done) {
    if (!Msg || Msg->FrameCount() != static_cast<std::int32_t>(Received.size())) std::abort();
    for (std::int32_t I = 0; I < Msg->FrameCount(); ++I)
      if (Msg->GetFrame(I)->AsString() != Received[static_cast<std::size_t>(I)]) std::abort();
    if (Msg->FrameCount() > 0) ReadTyped(*Msg);
  } else if (Msg) {
    std::abort();
  }
  // The whole message is gone: the next receive finds nothing.
  tz::PZMessage Rest;
  if (Receiver.TryReceive(Rest) != tz::TZTransferResult::NotReady) std::abort();
  return 0;
}
