// Frames, messages, contexts and sockets over the bound libzmq entry points.
//
// Wire form of one message, as TZMessage::Send writes it and TZMessage::Receive expects it:
//
//   frame 1 (more) | frame 2 (more) | ... | frame n (more) | integrity (4 bytes, last)
//
//   integrity = MurmurHash2A, seed 0, of frame 1 .. frame n concatenated (frame
//               boundaries are not hashed), as a 32-bit little-endian number; on a ROUTER
//               socket with n > 1 the hash starts at frame 2, because frame 1 is the
//               routing identity that the socket consumes on sending and adds on receiving.
//
// A message of no frames is never sent, so every message on the wire has n >= 1; on
// receipt a lone 4-byte frame holding 0 (the hash of nothing) still checks out and gives a
// message of no frames.
#include "zmq/TidalZMQ.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <limits>
#include <new>

#include "foundation/Tarnix.Endian.h"
#include "foundation/Tarnix.Hash.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"

namespace tz {

namespace {

constexpr const char* SModule = "TidalZMQ";

// Every socket refuses frames whose length does not fit the 32-bit sizes used here.
constexpr std::int64_t kMaxFrameSize = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kFirstScanPort = 49152;
constexpr std::int32_t kLastScanPort = 65535;

// The value of an integer or enumeration frame of ASize bytes (0 to 4), little-endian.
std::int32_t LoadInteger(const std::uint8_t* AData, std::int32_t ASize) {
  return static_cast<std::int32_t>(tx::txLoadLittleEndian(AData, static_cast<std::size_t>(ASize)));
}

[[noreturn]] void UnexpectedFrame() {
  throw EZMQError(SUnexpectedFrame);
}

void CheckEnumSize(std::int32_t AEnumSize) {
  plat::Assert(AEnumSize >= 1 && AEnumSize <= 4, SModule);
}

// Where the hashed frames start: on a ROUTER socket the routing identity is left out.
std::int32_t FirstHashed(TZSocketType ASocketType, std::int32_t ACount) {
  return ASocketType == TZSocketType::Router && ACount > 1 ? 1 : 0;
}

// The size of AMsg's content, at most 2^31 - 1 (TZFrame::GetSize).
inline std::int32_t FrameSize(const zmq_msg_t& AMsg) {
  const std::size_t Size = zmq_msg_size(&AMsg);
  return Size > static_cast<std::size_t>(kMaxFrameSize) ? static_cast<std::int32_t>(kMaxFrameSize)
                                                        : static_cast<std::int32_t>(Size);
}

// Whether more parts follow the part just received into AMsg; false when the library fails.
// The library's own answer from the part is far cheaper than the socket option; a library
// without it is asked for ZMQ_RCVMORE, which older libraries write as 8 bytes and newer
// ones as 4 (saying so in the size).
bool ReadMore(void* ASocketHandle, const zmq_msg_t& AMsg, bool& AMore) {
  if (zmq_msg_more) {
    AMore = zmq_msg_more(&AMsg) != 0;
    return true;
  }
  std::uint8_t Buffer[8] = {};
  std::size_t Size = sizeof(Buffer);
  if (zmq_getsockopt(ASocketHandle, ZMQ_RCVMORE, Buffer, &Size) != 0) return false;
  if (Size == sizeof(std::int32_t)) {
    std::int32_t V;
    std::memcpy(&V, Buffer, sizeof(V));
    AMore = V != 0;
  } else {
    std::int64_t V;
    std::memcpy(&V, Buffer, sizeof(V));
    AMore = V != 0;
  }
  return true;
}

// Adds the content of AMsg, ASize bytes, to AHash; an empty part costs no library call.
// Inline: it runs once per frame on both paths.
[[gnu::always_inline]] inline void HashPart(tx::TtxHashMurmur2& AHash, zmq_msg_t& AMsg, std::int32_t ASize) {
  if (ASize > 0) AHash.Update(zmq_msg_data(&AMsg), ASize);
}

// The port after the last ":" of AEndpoint, 0 when there is none or it is not a number.
std::int32_t PortOf(std::string_view AEndpoint) {
  std::size_t Colon = AEndpoint.rfind(':');
  if (Colon == std::string_view::npos) return 0;
  std::string_view Text = AEndpoint.substr(Colon + 1);
  std::int32_t Port = 0;
  return tx::txTryParseNumber(Text, Port) ? Port : 0;
}

// Whether the text after the last ":" of a TCP endpoint is a port number, 0 to 65535,
// in plain decimal digits.
bool ValidTcpPort(std::string_view AEndpoint) {
  const std::size_t Colon = AEndpoint.rfind(':');
  if (Colon == std::string_view::npos) return false;
  const std::string_view Text = AEndpoint.substr(Colon + 1);
  if (Text.empty() || Text.size() > 5) return false;
  for (const char C : Text)
    if (C < '0' || C > '9') return false;
  return PortOf(AEndpoint) <= 65535;
}

}  // namespace

// --- TZFrame ------------------------------------------------------------------------

TZFrame::TZFrame() {
  zmq_msg_init(&FMsg);
}

TZFrame::TZFrame(TSized, std::int32_t ASize) {
  if (zmq_msg_init_size(&FMsg, static_cast<std::size_t>(ASize)) != 0) throw std::bad_alloc();
}

TZFrame::~TZFrame() {
  zmq_msg_close(&FMsg);
}

PZFrame TZFrame::Create() {
  return std::make_unique<TZFrame>();
}

PZFrame TZFrame::Create(const void* AData, std::int32_t ASize) {
  if (ASize <= 0) return Create();
  PZFrame Frame(new TZFrame(TSized{}, ASize));
  std::memcpy(zmq_msg_data(&Frame->FMsg), AData, static_cast<std::size_t>(ASize));
  return Frame;
}

PZFrame TZFrame::Create(std::span<const std::uint8_t> ABytes) {
  plat::Assert(ABytes.size() <= static_cast<std::size_t>(kMaxFrameSize), SModule);
  return Create(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
}

PZFrame TZFrame::Clone() const {
  return Create(GetData(), GetSize());
}

bool TZFrame::Equals(const TZFrame* A, const TZFrame* B) {
  if (!A || !B) return false;
  const std::int32_t Size = A->GetSize();
  if (Size != B->GetSize()) return false;
  return Size == 0 || std::memcmp(A->GetData(), B->GetData(), static_cast<std::size_t>(Size)) == 0;
}

std::int32_t TZFrame::GetSize() const {
  return FrameSize(FMsg);
}

const std::uint8_t* TZFrame::GetData() const {
  return static_cast<const std::uint8_t*>(zmq_msg_data(const_cast<zmq_msg_t*>(&FMsg)));
}

std::uint8_t* TZFrame::GetData() {
  return static_cast<std::uint8_t*>(zmq_msg_data(&FMsg));
}

tx::TBytes TZFrame::ToBytes() const {
  const auto S = Span();
  return tx::TBytes(S.begin(), S.end());
}

std::string TZFrame::ToHexString() const {
  return tx::txToUpperHexString(Span());
}

std::int32_t TZFrame::AsInteger() const {
  const std::int32_t Size = GetSize();
  if (Size > 4) UnexpectedFrame();
  return LoadInteger(GetData(), Size);
}

float TZFrame::AsSingle() const {
  if (GetSize() != 4) UnexpectedFrame();
  return std::bit_cast<float>(tx::txLoadLittleEndian32(GetData()));
}

double TZFrame::AsDouble() const {
  if (GetSize() != 8) UnexpectedFrame();
  return std::bit_cast<double>(tx::txLoadLittleEndian64(GetData()));
}

std::string TZFrame::AsString() const {
  const auto S = Span();
  return std::string(reinterpret_cast<const char*>(S.data()), S.size());
}

bool TZFrame::Send(PZFrame& AFrame, void* ASocketHandle, bool AMoreFollows, bool ADontWait) {
  plat::Assert(ASocketHandle != nullptr && AFrame != nullptr, SModule);
  const int Flags = (AMoreFollows ? ZMQ_SNDMORE : 0) | (ADontWait ? ZMQ_DONTWAIT : 0);
  if (zmq_sendmsg(ASocketHandle, &AFrame->FMsg, Flags) < 0) return false;
  // The library has taken the content and left an empty message that needs no closing:
  // release the block without running the destructor.
  TZFrame::operator delete(AFrame.release(), sizeof(TZFrame));
  return true;
}

bool TZFrame::Receive(void* ASocketHandle, bool ADontWait) {
  plat::Assert(ASocketHandle != nullptr, SModule);
  return zmq_recvmsg(ASocketHandle, &FMsg, ADontWait ? ZMQ_DONTWAIT : 0) >= 0;
}

// --- TZMessage ----------------------------------------------------------------------

void TZMessage::Grow() {
  // The reported capacity takes steps of 4; a block that grew by 4 slots at a time would
  // make a message of N frames cost O(N^2) moves, so the block grows by half instead.
  const std::int32_t Reported = IsInline() ? 12 : FCount + 4;
  if (Reported > FSlots) MoveToHeap(std::max(Reported, FSlots + FSlots / 2));
  FCapacity = Reported;
}

void TZMessage::MoveToHeap(std::int32_t ASlots) {
  auto Block = std::make_unique<PZFrame[]>(static_cast<std::size_t>(ASlots));
  std::move(FFrames, FFrames + FCount, Block.get());
  FHeapFrames = std::move(Block);
  FFrames = FHeapFrames.get();
  FSlots = ASlots;
}

void TZMessage::Reserve(std::int32_t ACount) {
  if (ACount <= kInlineFrames) return;
  MoveToHeap(ACount);
  FCapacity = ACount;
}

void TZMessage::Discard() {
  while (FCount > 0) FFrames[--FCount].reset();
  FCursor = -1;
}

PZMessage TZMessage::Clone() const {
  PZMessage Result = Create();
  Result->Reserve(FCount);
  for (std::int32_t I = 0; I < FCount; ++I) Result->FFrames[I] = FFrames[I]->Clone();
  Result->FCount = FCount;
  return Result;
}

TZFrame* TZMessage::GetFrame(std::int32_t APosition) const {
  if (APosition < 0 || APosition >= FCount)
    throw plat::EArgumentOutOfRangeException("Frame index out of range");
  return FFrames[Slot(APosition)].get();
}

TZFrame* TZMessage::First() {
  FCursor = 0;
  return FCount > 0 ? FFrames[Slot(0)].get() : nullptr;
}

TZFrame* TZMessage::Next() {
  if (FCursor < 0)
    FCursor = 0;
  else if (FCursor < FCount)
    ++FCursor;
  return FCursor < FCount ? FFrames[Slot(FCursor)].get() : nullptr;
}

void TZMessage::Push(PZFrame& AFrame) {
  plat::Assert(AFrame != nullptr, SModule);
  if (FCount >= FCapacity) Grow();
  FFrames[FCount++] = std::move(AFrame);
  FCursor = -1;
}

void TZMessage::PushEmptyFrame() {
  Push(TZFrame::Create());
}

void TZMessage::PushInteger(std::int32_t AValue) {
  std::uint8_t Bytes[4];
  tx::txStoreLittleEndian32(Bytes, static_cast<std::uint32_t>(AValue));
  Push(TZFrame::Create(Bytes, 4));
}

void TZMessage::PushSingle(float AValue) {
  std::uint8_t Bytes[4];
  tx::txStoreLittleEndian32(Bytes, std::bit_cast<std::uint32_t>(AValue));
  Push(TZFrame::Create(Bytes, 4));
}

void TZMessage::PushDouble(double AValue) {
  std::uint8_t Bytes[8];
  tx::txStoreLittleEndian64(Bytes, std::bit_cast<std::uint64_t>(AValue));
  Push(TZFrame::Create(Bytes, 8));
}

void TZMessage::PushEnum(std::int32_t AEnumValue, std::int32_t AEnumSize) {
  CheckEnumSize(AEnumSize);
  std::uint8_t Bytes[4];
  tx::txStoreLittleEndian(Bytes, static_cast<std::uint32_t>(AEnumValue), static_cast<std::size_t>(AEnumSize));
  Push(TZFrame::Create(Bytes, AEnumSize));
}

void TZMessage::PushString(std::string_view AValue) {
  PushBytes({reinterpret_cast<const std::uint8_t*>(AValue.data()), AValue.size()});
}

void TZMessage::PushBytes(std::span<const std::uint8_t> AValue) {
  Push(TZFrame::Create(AValue));
}

void TZMessage::PushMemory(const void* AValue, std::int32_t ASize) {
  // Push without its check: the new frame is never null.
  PZFrame Frame = TZFrame::Create(AValue, ASize);
  if (FCount >= FCapacity) Grow();
  FFrames[FCount++] = std::move(Frame);
  FCursor = -1;
}

PZFrame TZMessage::Pop() {
  if (FCount == 0) return nullptr;
  FCursor = -1;
  return std::move(FFrames[--FCount]);
}

PZFrame TZMessage::PopSized(std::int32_t ASize) {
  PZFrame Frame = Pop();
  if (Frame && Frame->GetSize() != ASize) UnexpectedFrame();  // Frame is freed on the way out
  return Frame;
}

std::int32_t TZMessage::PopInteger() {
  PZFrame F = PopSized(4);
  return F ? static_cast<std::int32_t>(tx::txLoadLittleEndian32(F->GetData())) : 0;
}

float TZMessage::PopSingle() {
  PZFrame F = PopSized(4);
  return F ? F->AsSingle() : 0.0f;
}

double TZMessage::PopDouble() {
  PZFrame F = PopSized(8);
  return F ? F->AsDouble() : 0.0;
}

std::int32_t TZMessage::PopEnum(std::int32_t AEnumSize) {
  CheckEnumSize(AEnumSize);
  PZFrame F = PopSized(AEnumSize);
  return F ? LoadInteger(F->GetData(), AEnumSize) : 0;
}

std::string TZMessage::PopString() {
  PZFrame F = Pop();
  return F ? F->AsString() : std::string();
}

tx::TBytes TZMessage::PopBytes() {
  PZFrame F = Pop();
  return F ? F->ToBytes() : tx::TBytes();
}

TZFrame* TZMessage::Peek() const {
  return FCount > 0 ? FFrames[FCount - 1].get() : nullptr;
}

const TZFrame* TZMessage::PeekSized(std::int32_t ASize) const {
  const TZFrame* F = Peek();
  if (F && F->GetSize() != ASize) UnexpectedFrame();
  return F;
}

std::int32_t TZMessage::PeekInteger() const {
  const TZFrame* F = PeekSized(4);
  return F ? static_cast<std::int32_t>(tx::txLoadLittleEndian32(F->GetData())) : 0;
}

float TZMessage::PeekSingle() const {
  const TZFrame* F = PeekSized(4);
  return F ? F->AsSingle() : 0.0f;
}

double TZMessage::PeekDouble() const {
  const TZFrame* F = PeekSized(8);
  return F ? F->AsDouble() : 0.0;
}

std::int32_t TZMessage::PeekEnum(std::int32_t AEnumSize) const {
  CheckEnumSize(AEnumSize);
  const TZFrame* F = PeekSized(AEnumSize);
  return F ? LoadInteger(F->GetData(), AEnumSize) : 0;
}

std::string TZMessage::PeekString() const {
  const TZFrame* F = Peek();
  return F ? F->AsString() : std::string();
}

tx::TBytes TZMessage::PeekBytes() const {
  const TZFrame* F = Peek();
  return F ? F->ToBytes() : tx::TBytes();
}

void TZMessage::PushProtocolBuffer(const TRecordTypeInfo& ARecordType, const void* AValue) {
  tx::TtxProtocolBuffer::TWriter Writer;
  tx::TtxProtocolBuffer::Serialize(ARecordType, AValue, Writer);
  const auto Bytes = Writer.Bytes();
  PZFrame Frame = TZFrame::Create(Bytes);
  Push(Frame);
}

bool TZMessage::PopProtocolBuffer(const TRecordTypeInfo& ARecordType, void* AValue) {
  PZFrame Frame = Pop();  // freed on every way out, a decoding error included
  if (!Frame) return false;
  tx::TtxProtocolBuffer::Deserialize(ARecordType, AValue, Frame->Data(),
                                     static_cast<std::size_t>(Frame->Size()));
  return true;
}

bool TZMessage::PeekProtocolBuffer(const TRecordTypeInfo& ARecordType, void* AValue) const {
  const TZFrame* Frame = Peek();
  if (!Frame) return false;
  tx::TtxProtocolBuffer::Deserialize(ARecordType, AValue, Frame->Data(),
                                     static_cast<std::size_t>(Frame->Size()));
  return true;
}

PZFrame TZMessage::Unwrap() {
  PZFrame Address = Pop();
  if (Address && FCount > 0 && Peek()->GetSize() == 0) Pop();
  return Address;
}

bool TZMessage::Send(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType) {
  return SendMessage(AMessage, ASocketHandle, ASocketType, false) == TZTransferResult::Done;
}

TZTransferResult TZMessage::TrySend(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType) {
  return SendMessage(AMessage, ASocketHandle, ASocketType, true);
}

TZTransferResult TZMessage::SendMessage(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType,
                                        bool ADontWait) {
  plat::Assert(ASocketHandle != nullptr && AMessage != nullptr, SModule);
  PZMessage Msg = std::move(AMessage);
  if (Msg->FCount == 0) return TZTransferResult::Failed;

  // Hash each frame just before it goes: once sent, its content belongs to the library.
  tx::TtxHashMurmur2 Hash = tx::TtxHashMurmur2::Create(0);
  const std::int32_t Skip = FirstHashed(ASocketType, Msg->FCount);
  for (std::int32_t Position = 0; Msg->FCount > 0; ++Position) {
    zmq_msg_t& Part = Msg->FFrames[Msg->FCount - 1]->FMsg;
    if (Position >= Skip) HashPart(Hash, Part, FrameSize(Part));
    const bool First = Position == 0;
    if (zmq_sendmsg(ASocketHandle, &Part, ADontWait && First ? ZMQ_SNDMORE | ZMQ_DONTWAIT : ZMQ_SNDMORE) <
        0) {
      if (ADontWait && First && errno == EAGAIN) {
        AMessage = std::move(Msg);  // nothing went out: the caller keeps it as it was
        return TZTransferResult::NotReady;
      }
      return TZTransferResult::Failed;
    }
    // As in TZFrame::Send: the library left an empty message that needs no closing.
    TZFrame::operator delete(Msg->FFrames[--Msg->FCount].release(), sizeof(TZFrame));
  }

  // The integrity frame lives on the stack: it never needs a frame object of its own.
  zmq_msg_t Integrity{};
  if (zmq_msg_init_size(&Integrity, 4) != 0) return TZTransferResult::Failed;
  tx::txStoreLittleEndian32(static_cast<std::uint8_t*>(zmq_msg_data(&Integrity)), Hash.Finish());
  if (zmq_sendmsg(ASocketHandle, &Integrity, 0) < 0) {
    zmq_msg_close(&Integrity);
    return TZTransferResult::Failed;
  }
  return TZTransferResult::Done;
}

bool TZMessage::Receive(void* ASocketHandle, TZSocketType ASocketType, const TZMessageLimits& ALimits) {
  return ReceiveMessage(ASocketHandle, ASocketType, false, ALimits) == TZTransferResult::Done;
}

TZTransferResult TZMessage::TryReceive(void* ASocketHandle, TZSocketType ASocketType,
                                       const TZMessageLimits& ALimits) {
  return ReceiveMessage(ASocketHandle, ASocketType, true, ALimits);
}

namespace {

// Reads and frees the rest of a message whose first parts have been received: Oversized
// once its last part is gone, Failed when the library fails. One library message is reused
// for every part, so that nothing is kept however many parts there are.
TZTransferResult DrainRest(void* ASocketHandle) {
  zmq_msg_t Part;
  zmq_msg_init(&Part);
  for (bool More = true; More;) {
    if (zmq_recvmsg(ASocketHandle, &Part, 0) < 0 || !ReadMore(ASocketHandle, Part, More)) {
      zmq_msg_close(&Part);
      return TZTransferResult::Failed;
    }
  }
  zmq_msg_close(&Part);
  return TZTransferResult::Oversized;
}

}  // namespace

TZTransferResult TZMessage::ReceiveMessage(void* ASocketHandle, TZSocketType ASocketType, bool ADontWait,
                                           const TZMessageLimits& ALimits) {
  plat::Assert(ASocketHandle != nullptr && FCount == 0, SModule);

  // The frames go into the storage in receive order and are turned round at the end;
  // the last part, the integrity frame, never enters it. Each frame is hashed as it
  // arrives, while its content is in the cache. On a ROUTER socket the routing frame is
  // left out, unless it turns out to be the only frame (then it is hashed at the end).
  const bool SkipFirst = ASocketType == TZSocketType::Router;
  tx::TtxHashMurmur2 Hash = tx::TtxHashMurmur2::Create(0);
  PZFrame Integrity;
  std::int64_t Bytes = 0;
  for (bool First = true;; First = false) {
    PZFrame Frame(new TZFrame);
    bool More = false;
    // Only the first part can be missing: the library delivers a message whole. The
    // library answers the part's size (at most 2^31 - 1, as GetSize).
    const int Size = zmq_recvmsg(ASocketHandle, &Frame->FMsg, ADontWait && First ? ZMQ_DONTWAIT : 0);
    if (Size < 0 || !ReadMore(ASocketHandle, Frame->FMsg, More)) {
      const bool NotReady = Size < 0 && ADontWait && First && errno == EAGAIN;
      Discard();
      return NotReady ? TZTransferResult::NotReady : TZTransferResult::Failed;
    }
    if (!More) {
      Integrity = std::move(Frame);
      break;
    }
    Bytes += Size;
    if (FCount >= ALimits.MaxFrames || Bytes > ALimits.MaxSize) {
      Discard();
      return DrainRest(ASocketHandle);
    }
    if (!(SkipFirst && First)) HashPart(Hash, Frame->FMsg, Size);
    if (FCount >= FCapacity) Grow();
    FFrames[FCount++] = std::move(Frame);
  }

  if (SkipFirst && FCount == 1) HashPart(Hash, FFrames[0]->FMsg, FFrames[0]->GetSize());
  bool Valid = Integrity->GetSize() == 4;
  if (Valid) Valid = tx::txLoadLittleEndian32(Integrity->GetData()) == Hash.Finish();
  std::reverse(FFrames, FFrames + FCount);
  if (!IsInline() && FSlots != FCount) {
    // A long message keeps a block of exactly its size, as a clone does.
    MoveToHeap(FCount);
    FCapacity = FCount;
  }
  FCursor = -1;
  return Valid ? TZTransferResult::Done : TZTransferResult::Rejected;
}

// --- TZContext ----------------------------------------------------------------------

TZContext::~TZContext() {
  while (!FSockets.empty()) FreeSocket(FSockets.back());
  if (FContext && !FIsShadow) {
    // A signal arriving while the library waits for its threads interrupts the call; the
    // context is only gone once a call has succeeded.
    while (zmq_ctx_term(FContext) != 0 && errno == EINTR) {
    }
  }
}

void* TZContext::CreateContext() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FContext) FContext = zmq_ctx_new();
  return FContext;
}

void* TZContext::Handle() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FContext;
}

std::unique_ptr<TZContext> TZContext::Shadow() {
  void* Context = CreateContext();
  if (!Context) return nullptr;
  auto Result = std::make_unique<TZContext>();
  Result->FContext = Context;
  Result->FIsShadow = true;
  return Result;
}

void* TZContext::CreateSocket(TZSocketType AType) {
  void* Context = CreateContext();
  if (!Context) return nullptr;
  void* Handle = zmq_socket(Context, static_cast<int>(AType));
  if (!Handle) return nullptr;
  const int Hwm = kHighWaterMark, Ipv6 = 1;
  zmq_setsockopt(Handle, ZMQ_SNDHWM, &Hwm, sizeof(Hwm));
  zmq_setsockopt(Handle, ZMQ_RCVHWM, &Hwm, sizeof(Hwm));
  zmq_setsockopt(Handle, ZMQ_IPV6, &Ipv6, sizeof(Ipv6));
  // A peer sending a frame too long for the 32-bit sizes used here is disconnected by the
  // library instead of being buffered.
  zmq_setsockopt(Handle, ZMQ_MAXMSGSIZE, &kMaxFrameSize, sizeof(kMaxFrameSize));
  std::lock_guard<std::mutex> Guard(FLock);
  FSockets.push_back(Handle);
  return Handle;
}

void TZContext::FreeSocket(void* ASocket, std::int32_t ALinger) {
  plat::Assert(ASocket != nullptr, SModule);
  const int Linger = ALinger;
  zmq_setsockopt(ASocket, ZMQ_LINGER, &Linger, sizeof(Linger));
  zmq_close(ASocket);
  std::lock_guard<std::mutex> Guard(FLock);
  auto It = std::find(FSockets.rbegin(), FSockets.rend(), ASocket);
  if (It != FSockets.rend()) FSockets.erase(std::next(It).base());
}

// --- TZSocket -----------------------------------------------------------------------

void TZSocket::Create(TZContext* AContext, TZSocketType AType) {
  plat::Assert(AContext != nullptr, SModule);
  FSocketType = AType;
  FHandle = AContext->CreateSocket(AType);
  if (!FHandle) throw EZMQError(SErrorCreatingSocket);
}

void TZSocket::Free(TZContext* AContext, std::int32_t ALinger) {
  plat::Assert(AContext != nullptr, SModule);
  if (!FHandle) return;
  AContext->FreeSocket(FHandle, ALinger);
  FHandle = nullptr;
}

std::int32_t TZSocket::Bind(const std::string& AEndpoint) {
  if (AEndpoint.size() > 2 && AEndpoint.ends_with(":*")) {
    std::string Endpoint = AEndpoint.substr(0, AEndpoint.size() - 1);
    const std::size_t BaseLength = Endpoint.size();
    char Digits[8];
    for (std::int32_t Port = kFirstScanPort; Port <= kLastScanPort; ++Port) {
      auto End = std::to_chars(Digits, Digits + sizeof(Digits), Port).ptr;
      Endpoint.resize(BaseLength);
      Endpoint.append(Digits, End);
      if (zmq_bind(FHandle, Endpoint.c_str()) == 0) return Port;
    }
    return -1;
  }
  // The library reads a TCP port modulo 65536 ("70000" binds 4464, "-5" binds 65531):
  // a port it cannot really take must fail here instead of binding some other port.
  const bool Tcp = AEndpoint.starts_with("tcp://");
  if (Tcp && !ValidTcpPort(AEndpoint)) return -1;
  if (zmq_bind(FHandle, AEndpoint.c_str()) != 0) return -1;
  const std::int32_t Port = PortOf(AEndpoint);
  if (Tcp && Port == 0) return BoundPort();
  return Port;
}

std::int32_t TZSocket::BoundPort() const {
  // The endpoint the library bound last, as "tcp://0.0.0.0:41234" or "tcp://[::]:41234".
  char Endpoint[256] = {};
  std::size_t Size = sizeof(Endpoint) - 1;
  if (zmq_getsockopt(FHandle, ZMQ_LAST_ENDPOINT, Endpoint, &Size) != 0) return 0;
  return PortOf(std::string_view(Endpoint));
}

bool TZSocket::Unbind(const std::string& AEndpoint) {
  return zmq_unbind(FHandle, AEndpoint.c_str()) == 0;
}

bool TZSocket::Connect(const std::string& AEndpoint) {
  return zmq_connect(FHandle, AEndpoint.c_str()) == 0;
}

bool TZSocket::Disconnect(const std::string& AEndpoint) {
  if (!FHandle) return false;
  return zmq_disconnect(FHandle, AEndpoint.c_str()) == 0;
}

TZSocketPollResult TZSocket::Poll(TZSocketPoll AEvent, std::int32_t ATimeout) {
  plat::Assert(FHandle != nullptr, SModule);
  zmq_pollitem_t Item{FHandle, 0, static_cast<short>(AEvent), 0};
  if (zmq_poll(&Item, 1, ATimeout) < 0) return TZSocketPollResult::Interrupted;
  return (Item.revents & static_cast<short>(AEvent)) ? TZSocketPollResult::Available
                                                     : TZSocketPollResult::Timeout;
}

TZSocketPollResult TZSocket::Poll(TZSocketPoll AEvent, std::int32_t ATimeout, int AWakeFd, bool& AWoken) {
  plat::Assert(FHandle != nullptr, SModule);
  zmq_pollitem_t Items[2] = {{FHandle, 0, static_cast<short>(AEvent), 0}, {nullptr, AWakeFd, ZMQ_POLLIN, 0}};
  AWoken = false;
  if (zmq_poll(Items, 2, ATimeout) < 0) return TZSocketPollResult::Interrupted;
  AWoken = (Items[1].revents & ZMQ_POLLIN) != 0;
  return (Items[0].revents & static_cast<short>(AEvent)) ? TZSocketPollResult::Available
                                                         : TZSocketPollResult::Timeout;
}

bool TZSocket::Send(PZMessage& AMessage) {
  plat::Assert(FHandle != nullptr && AMessage != nullptr, SModule);
  return TZMessage::Send(AMessage, FHandle, FSocketType);
}

TZTransferResult TZSocket::TrySend(PZMessage& AMessage) {
  plat::Assert(FHandle != nullptr && AMessage != nullptr, SModule);
  return TZMessage::TrySend(AMessage, FHandle, FSocketType);
}

PZMessage TZSocket::Receive() {
  plat::Assert(FHandle != nullptr, SModule);
  PZMessage Msg = TZMessage::Create();
  if (!Msg->Receive(FHandle, FSocketType, FLimits)) return nullptr;
  return Msg;
}

TZTransferResult TZSocket::TryReceive(PZMessage& AMessage) {
  plat::Assert(FHandle != nullptr, SModule);
  PZMessage Msg = TZMessage::Create();
  const TZTransferResult Result = Msg->TryReceive(FHandle, FSocketType, FLimits);
  if (Result == TZTransferResult::Done) AMessage = std::move(Msg);
  return Result;
}

bool TZSocket::ReceiveParts(std::vector<PZFrame>& AParts) {
  plat::Assert(FHandle != nullptr, SModule);
  std::vector<PZFrame> Parts;
  for (bool More = true; More;) {
    PZFrame Part = TZFrame::Create();
    if (!Part->Receive(FHandle) || !ReadMore(FHandle, Part->FMsg, More)) return false;
    Parts.push_back(std::move(Part));
  }
  for (PZFrame& Part : Parts) AParts.push_back(std::move(Part));
  return true;
}

bool TZSocket::SendParts(std::vector<PZFrame>& AParts) {
  plat::Assert(FHandle != nullptr, SModule);
  std::vector<PZFrame> Parts = std::move(AParts);
  AParts.clear();
  for (std::size_t I = 0; I < Parts.size(); ++I)
    if (!TZFrame::Send(Parts[I], FHandle, I + 1 < Parts.size())) return false;
  return true;
}

void TZSocket::SetMaxMessageSize(std::int64_t ABytes) {
  FLimits.MaxSize = std::clamp<std::int64_t>(ABytes, 1, kMaxFrameSize);
  zmq_setsockopt(FHandle, ZMQ_MAXMSGSIZE, &FLimits.MaxSize, sizeof(FLimits.MaxSize));
}

void TZSocket::SetHighWaterMarks(std::int32_t ASend, std::int32_t AReceive) {
  SetIntOption(ZMQ_SNDHWM, ASend);
  SetIntOption(ZMQ_RCVHWM, AReceive);
}

void TZSocket::SetKernelBuffers(std::int32_t ASend, std::int32_t AReceive) {
  SetIntOption(ZMQ_SNDBUF, ASend);
  SetIntOption(ZMQ_RCVBUF, AReceive);
}

void TZSocket::SetIntOption(int AOption, int AValue) const {
  zmq_setsockopt(FHandle, AOption, &AValue, sizeof(AValue));
}

void TZSocket::SetKeyText(int AOption, std::string_view AKey) const {
  plat::Assert(AKey.size() == 40, SModule);
  zmq_setsockopt(FHandle, AOption, AKey.data(), AKey.size());
}

void TZSocket::SetImmediate(bool Value) {
  SetIntOption(ZMQ_IMMEDIATE, Value ? 1 : 0);
}

void TZSocket::SetLinger(std::int32_t Value) {
  SetIntOption(ZMQ_LINGER, Value);
}

std::int32_t TZSocket::GetLinger() const {
  int Value = 0;
  std::size_t Size = sizeof(Value);
  zmq_getsockopt(FHandle, ZMQ_LINGER, &Value, &Size);
  return Value;
}

void TZSocket::SetIsCurveServer(bool Value) {
  SetIntOption(ZMQ_CURVE_SERVER, Value ? 1 : 0);
}

bool TZSocket::GetIsCurveServer() const {
  int Value = 0;
  std::size_t Size = sizeof(Value);
  zmq_getsockopt(FHandle, ZMQ_CURVE_SERVER, &Value, &Size);
  return Value != 0;
}

void TZSocket::SetCurvePublicKey(std::string_view AKey) {
  SetKeyText(ZMQ_CURVE_PUBLICKEY, AKey);
}
void TZSocket::SetCurvePublicKey(const TZCurveKey& AKey) {
  zmq_setsockopt(FHandle, ZMQ_CURVE_PUBLICKEY, AKey.data(), AKey.size());
}
void TZSocket::SetCurveSecretKey(std::string_view AKey) {
  SetKeyText(ZMQ_CURVE_SECRETKEY, AKey);
}
void TZSocket::SetCurveSecretKey(const TZCurveKey& AKey) {
  zmq_setsockopt(FHandle, ZMQ_CURVE_SECRETKEY, AKey.data(), AKey.size());
}
void TZSocket::SetCurveServerKey(std::string_view AKey) {
  SetKeyText(ZMQ_CURVE_SERVERKEY, AKey);
}
void TZSocket::SetCurveServerKey(const TZCurveKey& AKey) {
  zmq_setsockopt(FHandle, ZMQ_CURVE_SERVERKEY, AKey.data(), AKey.size());
}

// --- Shared contents ------------------------------------------------------------------

PZFrame ShareFrame(TZFrame& AFrame) {
  if (!zmq_msg_copy) return AFrame.Clone();
  PZFrame Copy = TZFrame::Create();
  if (zmq_msg_copy(&Copy->FMsg, &AFrame.FMsg) != 0) return AFrame.Clone();
  return Copy;
}

PZMessage ShareMessage(TZMessage& AMessage) {
  PZMessage Copy = TZMessage::Create();
  for (std::int32_t I = AMessage.FrameCount() - 1; I >= 0; --I) Copy->Push(ShareFrame(*AMessage.GetFrame(I)));
  return Copy;
}

}  // namespace tz
