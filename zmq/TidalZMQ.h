// The object layer over libzmq: frames, multi-frame messages with typed values, contexts,
// sockets and CurveZMQ certificates.
//
// Ownership. Frames and messages always live on the heap and have one owner each:
// PZFrame and PZMessage are unique pointers. A call that takes a frame or a message by
// reference and consumes it (TZMessage::Push, TZSocket::Send) leaves the caller's pointer
// empty; Pop, Unwrap and TZSocket::Receive hand ownership to the caller.
//
// Wire form. A message goes over a socket frame by frame with the send-more flag, followed
// by one 4-byte integrity frame: the MurmurHash2A (seed 0) of the concatenated contents of
// the message's frames, as a 32-bit little-endian number. On a ROUTER socket the first
// frame (the peer's routing identity, which the socket consumes on sending and adds on
// receiving) is left out of the hash when more than one frame is there, so both ends hash
// the same bytes. A received message whose last frame is not a matching 4-byte hash is
// dropped.
//
// Errors. Library failures come back as results (false, null, -1, Interrupted). EZMQError
// is raised only for socket creation and for typed reads of a frame of the wrong size.
// Broken preconditions (a null frame pushed, a null socket handle) raise
// plat::EAssertionFailed.
//
// Threads. Frames, messages and sockets are not synchronised: each belongs to one thread
// at a time. TZContext may create and free sockets from several threads.
//
// Every function here needs the library binding: call tz::LoadZeroMQ() first.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "foundation/Tarnix.BlockPool.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.Fwd.h"
#include "zmq/ZMQ.API.h"

namespace tz {

// The error class of the ZeroMQ layer.
PLAT_DECLARE_EXCEPTION(EZMQError, plat::Exception);

inline constexpr const char* SUnexpectedFrame = "Unexpected frame in ZMQ message.";
inline constexpr const char* SErrorCreatingSocket = "Error creating ZMQ socket.";
inline constexpr const char* SUnableToLoadCertificate = "Unable to load certificate from file %s.";

// Socket types; the values are libzmq's.
enum class TZSocketType : int {
  Pair = ZMQ_PAIR,
  Pub = ZMQ_PUB,
  Sub = ZMQ_SUB,
  Req = ZMQ_REQ,
  Rep = ZMQ_REP,
  Dealer = ZMQ_DEALER,
  Router = ZMQ_ROUTER,
  Pull = ZMQ_PULL,
  Push = ZMQ_PUSH,
  XPub = ZMQ_XPUB,
  XSub = ZMQ_XSUB,
  Stream = ZMQ_STREAM,
};

// Poll events; the values are libzmq's poll bits.
enum class TZSocketPoll : short { Input = ZMQ_POLLIN, Output = ZMQ_POLLOUT };

enum class TZSocketPollResult { Available = 0, Timeout = 1, Interrupted = 2 };

// Outcome of a send or receive that must not wait.
enum class TZTransferResult {
  Done,       // sent, or a well-formed message received
  NotReady,   // the socket would have to wait: nothing was sent or received
  Rejected,   // a message arrived but failed the integrity check; it is gone
  Failed,     // the library failed
  Oversized,  // a message arrived with more frames or bytes than the socket takes; drained, gone
};

// What a socket takes in one received message; a message beyond either limit is drained
// from the socket frame by frame, without being stored, and dropped (Oversized).
struct TZMessageLimits {
  // Far above the longest message the protocol builds (six frames and its payload).
  static constexpr std::int32_t kDefaultMaxFrames = 1024;
  // The frames of a message, its integrity frame not counted.
  std::int32_t MaxFrames = kDefaultMaxFrames;
  // The bytes of those frames in all. A single frame is never longer than this either: the
  // library disconnects a peer that sends one (see TZSocket::SetMaxMessageSize).
  std::int64_t MaxSize = std::numeric_limits<std::int32_t>::max();
};

// A CurveZMQ key in raw form.
using TZCurveKey = std::array<std::uint8_t, 32>;

struct TZFrame;
struct TZMessage;
using PZFrame = std::unique_ptr<TZFrame>;
using PZMessage = std::unique_ptr<TZMessage>;

// ---------------------------------------------------------------------------------------
// TZFrame: one message part, backed by a library message. Not copyable or movable (the
// library message stays where it was initialised); frames move between messages by
// pointer, without copying their content.
struct TZFrame {
  zmq_msg_t FMsg;  // initialised by the library in every constructor

  // An empty frame. Prefer Create().
  TZFrame();
  // Closes the library message.
  ~TZFrame();
  TZFrame(const TZFrame&) = delete;
  TZFrame& operator=(const TZFrame&) = delete;

  // Frames come and go with every message: their blocks come from the block pool, and a
  // frame may be freed on another thread than the one that made it.
  static void* operator new(std::size_t ASize) { return tx::txPoolAllocate(ASize); }
  static void operator delete(void* ABlock, std::size_t ASize) noexcept { tx::txPoolFree(ABlock, ASize); }

  // A new empty frame.
  static PZFrame Create();
  // A new frame holding a copy of ASize bytes at AData; ASize <= 0 gives an empty frame.
  // Raises std::bad_alloc when the library cannot allocate the content.
  static PZFrame Create(const void* AData, std::int32_t ASize);
  // A new frame holding a copy of ABytes.
  static PZFrame Create(std::span<const std::uint8_t> ABytes);

  // A new frame with a copy of the content.
  PZFrame Clone() const;

  // False if either frame is null or the sizes differ; otherwise true when the contents
  // are equal byte for byte (two empty frames are equal).
  static bool Equals(const TZFrame* A, const TZFrame* B);
  bool Equals(const TZFrame* AOther) const { return Equals(this, AOther); }

  // The content length. Frames of 2 GiB or more are not supported (sockets made by
  // TZContext refuse them on receipt).
  std::int32_t GetSize() const;
  std::int32_t Size() const { return GetSize(); }
  const std::uint8_t* GetData() const;
  std::uint8_t* GetData();
  const std::uint8_t* Data() const { return GetData(); }
  std::span<const std::uint8_t> Span() const { return {GetData(), static_cast<std::size_t>(GetSize())}; }

  tx::TBytes ToBytes() const;
  // Two uppercase hex digits per byte, high nibble first; empty for an empty frame.
  std::string ToHexString() const;

  // 0 to 4 bytes, zero-extended from the low end (0 bytes give 0); a longer frame raises
  // EZMQError "Unexpected frame in ZMQ message.".
  std::int32_t AsInteger() const;
  // Exactly 4 bytes, else EZMQError.
  float AsSingle() const;
  // Exactly 8 bytes, else EZMQError.
  double AsDouble() const;
  // The content as text (UTF-8 is passed through unchanged, also when it is malformed).
  std::string AsString() const;

  // Sends AFrame with zmq_sendmsg, with ZMQ_SNDMORE when AMoreFollows; blocking unless
  // ADontWait. On success the library has taken the content: AFrame is freed and left
  // empty, and the result is true. On failure AFrame is untouched and the result is false
  // (errno tells why). A null socket handle or a null frame raises plat::EAssertionFailed.
  static bool Send(PZFrame& AFrame, void* ASocketHandle, bool AMoreFollows, bool ADontWait = false);

  // Receives one part into this (empty) frame; blocking unless ADontWait. True unless the
  // library fails (errno tells why). A null socket handle raises plat::EAssertionFailed.
  bool Receive(void* ASocketHandle, bool ADontWait = false);

 private:
  struct TSized {};
  // A frame with an uninitialised content of ASize (> 0) bytes.
  TZFrame(TSized, std::int32_t ASize);
};

// ---------------------------------------------------------------------------------------
// TZMessage: an ordered multi-part message. The frames are kept as a stack: the frame
// sent first and popped first is the one pushed last, so a message is built by pushing
// its frames from the last to the first. Up to 8 frames live in inline storage; beyond
// that the storage moves to a heap block, and never shrinks. Capacity() reports 12 slots
// at the move and 4 more at each step after it; the block itself grows by at least half
// each time it is replaced, so that pushing N frames costs O(N) in all.
//
// Typed frame contents (multi-byte numbers little-endian):
//   integer   32-bit two's complement, 4 bytes
//   single    IEEE binary32, 4 bytes
//   double    IEEE binary64, 8 bytes
//   enum      the low AEnumSize (1..4) bytes of the ordinal
//   string    the UTF-8 bytes, no length or end mark; empty text gives an empty frame
//   bytes     the bytes as they are
// A typed pop or peek checks the size exactly (string and bytes accept any size) and
// raises EZMQError "Unexpected frame in ZMQ message." on a mismatch; a pop has then
// already removed and freed the frame. On an empty message typed pops and peeks return
// the neutral value (0, 0.0, empty text, empty bytes) without raising.
struct TZMessage {
  static constexpr std::int32_t kInlineFrames = 8;

  TZMessage() = default;
  // Frees every frame and the heap block.
  ~TZMessage() = default;
  TZMessage(const TZMessage&) = delete;
  TZMessage& operator=(const TZMessage&) = delete;

  static PZMessage Create() { return std::make_unique<TZMessage>(); }

  // As for frames, message blocks come from the block pool.
  static void* operator new(std::size_t ASize) { return tx::txPoolAllocate(ASize); }
  static void operator delete(void* ABlock, std::size_t ASize) noexcept { tx::txPoolFree(ABlock, ASize); }

  // A new message with a copy of every frame; storage inline for up to 8 frames,
  // otherwise a heap block of exactly FrameCount() slots.
  PZMessage Clone() const;

  std::int32_t FrameCount() const { return FCount; }
  // The frame at APosition in message order (0 = first); still owned by the message.
  // Raises plat::EArgumentOutOfRangeException outside 0 .. FrameCount() - 1.
  TZFrame* GetFrame(std::int32_t APosition) const;

  // Iteration in message order. First() starts over and returns the first frame; Next()
  // returns the following one (the first right after Create, Push or Pop); both return
  // null past the end.
  TZFrame* First();
  TZFrame* Next();

  // Puts AFrame in front of all others and leaves AFrame empty. A null frame raises
  // plat::EAssertionFailed.
  void Push(PZFrame& AFrame);
  void Push(PZFrame&& AFrame) { Push(AFrame); }
  void PushEmptyFrame();
  void PushInteger(std::int32_t AValue);
  void PushSingle(float AValue);
  void PushDouble(double AValue);
  // AEnumSize must be 1 to 4 (else plat::EAssertionFailed).
  void PushEnum(std::int32_t AEnumValue, std::int32_t AEnumSize);
  template <class T>
  requires std::is_enum_v<T>
  void PushEnum(T AValue) {
    PushEnum(static_cast<std::int32_t>(AValue), static_cast<std::int32_t>(sizeof(T)));
  }
  void PushString(std::string_view AValue);
  void PushBytes(std::span<const std::uint8_t> AValue);
  // ASize <= 0 pushes an empty frame.
  void PushMemory(const void* AValue, std::int32_t ASize);

  // Removes and returns the first frame; null for an empty message.
  PZFrame Pop();
  std::int32_t PopInteger();
  float PopSingle();
  double PopDouble();
  std::int32_t PopEnum(std::int32_t AEnumSize);
  // Pops a frame of exactly sizeof(T) bytes holding a T; T{} for an empty message.
  template <class T>
  requires std::is_enum_v<T> T PopEnum() {
    return static_cast<T>(PopEnum(static_cast<std::int32_t>(sizeof(T))));
  }
  std::string PopString();
  tx::TBytes PopBytes();

  // The first frame, still owned by the message; null for an empty message.
  TZFrame* Peek() const;
  std::int32_t PeekInteger() const;
  float PeekSingle() const;
  double PeekDouble() const;
  std::int32_t PeekEnum(std::int32_t AEnumSize) const;
  template <class T>
  requires std::is_enum_v<T> T PeekEnum()
  const { return static_cast<T>(PeekEnum(static_cast<std::int32_t>(sizeof(T)))); }
  std::string PeekString() const;
  tx::TBytes PeekBytes() const;

  // Protocol-buffer frames: a whole record as one frame holding exactly its encoding (no
  // length, type tag or terminator; an empty encoding gives an empty frame). Sender and
  // receiver agree on the record type by the protocol.
  // ARecordType is a record type's description, tx::TtxProtocolBuffer::TRecordTypeInfo;
  // only the forms over a record type T need the serializer, which T's declaration brings.
  using TRecordTypeInfo = tx::protobuf_detail::TRecordTypeInfo;
  // Encodes the record at AValue (of type ARecordType) into a new frame in front of the
  // message. Encoding errors pass through and leave the message unchanged.
  void PushProtocolBuffer(const TRecordTypeInfo& ARecordType, const void* AValue);
  template <tx::TtxProtobufRecord T>
  void PushProtocolBuffer(const T& AValue) {
    PushProtocolBuffer(tx::protobuf_detail::RegisterRecordTypeInfo<T>(), &AValue);
  }
  // Pops the first frame and decodes it into the record at AValue; false (record
  // untouched) on an empty message. Decoding errors pass through; the frame is gone and
  // freed all the same, and the record may hold a partly decoded value.
  bool PopProtocolBuffer(const TRecordTypeInfo& ARecordType, void* AValue);
  // As PopProtocolBuffer, but the frame stays in the message.
  bool PeekProtocolBuffer(const TRecordTypeInfo& ARecordType, void* AValue) const;
  // Empties every text and array field of AValue (nested records' too; other fields keep
  // their values), also when the message is empty, then pops as above.
  template <tx::TtxProtobufRecord T>
  bool PopProtocolBuffer(T& AValue) {
    ClearTextAndArrays(AValue);
    return PopProtocolBuffer(tx::protobuf_detail::RegisterRecordTypeInfo<T>(), &AValue);
  }

  // Pops the first frame (a routing address) and returns it; when the frame now first is
  // empty (a delimiter) it is popped and freed too. Null for an empty message.
  PZFrame Unwrap();

  // Sends AMessage in the wire form above and consumes it in every case (AMessage is left
  // empty). False when the message has no frames or a part cannot be sent. A null socket
  // handle or a null message raises plat::EAssertionFailed. Used by TZSocket::Send.
  static bool Send(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType);
  // As Send, but when the socket cannot take the message without waiting the result is
  // NotReady and AMessage keeps the message, untouched. Otherwise Done or Failed, and the
  // message is consumed. (Only the first frame can find the socket full: the library
  // takes the rest of a message once it has taken its first frame.)
  static TZTransferResult TrySend(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType);

  // Receives one whole message into this empty message (a non-empty one raises
  // plat::EAssertionFailed) and checks and removes its integrity frame. True when the
  // check passes. After a failed check the received frames are in the message; after a
  // library failure, or a message beyond ALimits (drained and dropped), the message is
  // empty. Costs O(frames received). Used by TZSocket::Receive.
  bool Receive(void* ASocketHandle, TZSocketType ASocketType, const TZMessageLimits& ALimits = {});
  // As Receive, but NotReady at once (the message stays empty) when no message waits;
  // Oversized for a message beyond ALimits.
  TZTransferResult TryReceive(void* ASocketHandle, TZSocketType ASocketType,
                              const TZMessageLimits& ALimits = {});

  // Storage facts, for tests and diagnostics.
  std::int32_t Capacity() const { return FCapacity; }
  bool IsInline() const { return FFrames == FStaticFrames; }
  const PZFrame* Storage() const { return FFrames; }

 private:
  template <class F>
  static void ClearTextAndArrays(F& AField) {
    if constexpr (std::is_same_v<F, std::string>) {
      AField.clear();
    } else if constexpr (requires {
                           AField.clear();
                           AField.shrink_to_fit();
                         }) {
      AField.clear();  // a std::vector
    } else if constexpr (tx::TtxProtobufRecord<F>) {
      std::apply([&](const auto&... AFields) { (ClearTextAndArrays(AField.*(AFields.FMember)), ...); },
                 F::TxSerializeFields());
    }
  }

  static TZTransferResult SendMessage(PZMessage& AMessage, void* ASocketHandle, TZSocketType ASocketType,
                                      bool ADontWait);
  TZTransferResult ReceiveMessage(void* ASocketHandle, TZSocketType ASocketType, bool ADontWait,
                                  const TZMessageLimits& ALimits);
  // Frees every frame held.
  void Discard();
  // The slot of the frame at APosition in message order.
  std::int32_t Slot(std::int32_t APosition) const { return FCount - 1 - APosition; }
  // Makes room for one more frame.
  void Grow();
  // Moves the frames into a new heap block of ASlots slots.
  void MoveToHeap(std::int32_t ASlots);
  // Replaces the empty inline storage with a heap block of exactly ACount slots when
  // ACount exceeds the inline slots.
  void Reserve(std::int32_t ACount);
  const TZFrame* PeekSized(std::int32_t ASize) const;
  PZFrame PopSized(std::int32_t ASize);

  PZFrame FStaticFrames[kInlineFrames];    // inline storage for the first 8 frames
  std::unique_ptr<PZFrame[]> FHeapFrames;  // the heap block once the message outgrew 8 frames
  PZFrame* FFrames = FStaticFrames;        // the storage in use; slot FCount - 1 is the first frame
  std::int32_t FCapacity = kInlineFrames;  // slots reported by Capacity(), at most FSlots
  std::int32_t FSlots = kInlineFrames;     // slots in the storage in use
  std::int32_t FCount = 0;                 // frames held
  std::int32_t FCursor = -1;               // iteration position; -1 before First/Next
};

// ---------------------------------------------------------------------------------------
// TZContext: owns one library context, created lazily when the first socket (or shadow)
// needs it, and every socket made through it. Destruction closes each socket still open
// with linger 0 (unsent messages are dropped) and then terminates the library context,
// which waits while a socket closed with a linger still delivers (at most that linger).
//
// Threads: CreateSocket, FreeSocket and Shadow may be called from several threads; the
// destructor must run when no other thread uses the context or its sockets.
class TZContext {
 public:
  // The high-water marks every new socket starts with, in messages each way.
  static constexpr int kHighWaterMark = 10000;

  TZContext() = default;
  virtual ~TZContext();
  TZContext(const TZContext&) = delete;
  TZContext& operator=(const TZContext&) = delete;

  // A new context object, owned by the caller, that shares this object's library context
  // (creating it if needed); null when no library context can be made. A shadow closes
  // its own sockets but never terminates the shared context, so this object must outlive
  // every shadow and every socket made through one.
  std::unique_ptr<TZContext> Shadow();

  // A new library socket of type AType with send and receive high-water marks of
  // kHighWaterMark messages, IPv6 enabled and frames up to 2 GiB - 1 bytes; null when the
  // library refuses. The context keeps track of it until FreeSocket.
  void* CreateSocket(TZSocketType AType);

  // Sets linger ALinger (milliseconds; 0 drops what is unsent) on ASocket, closes it and
  // forgets it. A null handle raises plat::EAssertionFailed.
  void FreeSocket(void* ASocket, std::int32_t ALinger = 0);

  // The library context; null until first needed.
  void* Handle();
  bool IsShadow() const { return FIsShadow; }

 private:
  void* CreateContext();

  void* FContext = nullptr;     // guarded by FLock; written once
  std::mutex FLock;             // guards FContext's creation and FSockets
  std::vector<void*> FSockets;  // open sockets made through this object
  bool FIsShadow = false;
};

// ---------------------------------------------------------------------------------------
// TZSocket: names one library socket and its type. A plain value: copies name the same
// socket. It does not own the socket; the context that created it does, and either Free
// or the context's destruction closes it. Use from one thread at a time.
struct TZSocket {
  void* FHandle = nullptr;
  TZSocketType FSocketType = TZSocketType::Pair;
  TZMessageLimits FLimits;  // what Receive and TryReceive take

  // Creates the socket in AContext. Raises EZMQError "Error creating ZMQ socket." when the
  // library gives none; a null context raises plat::EAssertionFailed.
  void Create(TZContext* AContext, TZSocketType AType);
  // Closes the socket through AContext, which must be the context that created it, and
  // clears the handle; nothing when already closed. ALinger: milliseconds the library may
  // go on delivering unsent messages (until the context terminates); 0 drops them.
  void Free(TZContext* AContext, std::int32_t ALinger = 0);

  bool IsOpen() const { return FHandle != nullptr; }
  void* Handle() const { return FHandle; }
  TZSocketType SocketType() const { return FSocketType; }

  // Binds to AEndpoint and returns the port bound, 0 when the endpoint names none (as
  // "inproc://workers"), or -1 on failure. An endpoint ending in ":*" is bound to the
  // first port from 49152 to 65535 that is free; a TCP endpoint with port 0 to a port the
  // system chooses, which is the one returned.
  std::int32_t Bind(const std::string& AEndpoint);
  bool Unbind(const std::string& AEndpoint);
  bool Connect(const std::string& AEndpoint);
  // False at once when the socket is closed.
  bool Disconnect(const std::string& AEndpoint);

  // Waits up to ATimeout milliseconds (-1: no limit) for AEvent. Interrupted when the
  // library fails (for instance while its context terminates).
  TZSocketPollResult Poll(TZSocketPoll AEvent, std::int32_t ATimeout);
  // As Poll, and also ends the wait when the file descriptor AWakeFd becomes readable;
  // AWoken tells whether it did. The result is Available only for the socket's event.
  TZSocketPollResult Poll(TZSocketPoll AEvent, std::int32_t ATimeout, int AWakeFd, bool& AWoken);

  // Sends and consumes AMessage (left empty whatever the result); see TZMessage::Send.
  bool Send(PZMessage& AMessage);
  // Sends AMessage unless the socket would have to wait; then NotReady, and AMessage
  // keeps the message. See TZMessage::TrySend.
  TZTransferResult TrySend(PZMessage& AMessage);
  // Receives one message; null on a library failure, a failed integrity check or a
  // message beyond the socket's limits (drained and dropped).
  PZMessage Receive();
  // Receives one message into AMessage (Done) if one is waiting, without waiting.
  TZTransferResult TryReceive(PZMessage& AMessage);

  // Raw transfer, for protocols the library itself speaks (no integrity frame is added or
  // checked). ReceiveParts waits for one whole message and appends its parts to AParts;
  // false when the library fails (the parts received so far are dropped). SendParts
  // sends AParts as one message, blocking, and empties AParts; false when a part cannot
  // be sent.
  bool ReceiveParts(std::vector<PZFrame>& AParts);
  bool SendParts(std::vector<PZFrame>& AParts);

  // Limits of what the socket takes. SetMaxMessageSize (at least 1) bounds the bytes of a
  // received message in all and makes the library disconnect a peer that sends a single
  // frame larger than that (ZMQ_MAXMSGSIZE); call it before the socket binds or connects.
  void SetMaxMessageSize(std::int64_t ABytes);
  void SetMaxFrames(std::int32_t AFrames) { FLimits.MaxFrames = AFrames < 1 ? 1 : AFrames; }
  const TZMessageLimits& Limits() const { return FLimits; }

  // Linger time in milliseconds; 0 drops unsent messages when the socket closes.
  void SetLinger(std::int32_t Value);
  std::int32_t GetLinger() const;
  // Send and receive high-water marks in messages (0: no limit). They bind connections
  // made after the call.
  void SetHighWaterMarks(std::int32_t ASend, std::int32_t AReceive);
  // The kernel's send and receive buffers of the socket's connections, in bytes (-1: the
  // system's, which it grows as traffic needs). Fixed sizes bound what a connection holds
  // when the peer stops reading. They bind connections made after the call.
  void SetKernelBuffers(std::int32_t ASend, std::int32_t AReceive);
  // Immediate mode: messages are queued only to completed connections, so that a send
  // waits (or answers NotReady) while no peer is connected instead of queueing for one.
  void SetImmediate(bool Value);
  void SetIsCurveServer(bool Value);
  bool GetIsCurveServer() const;

  // CurveZMQ keys, as 40 characters of Z85 text (any other length raises
  // plat::EAssertionFailed) or as 32 raw bytes.
  void SetCurvePublicKey(std::string_view AKey);
  void SetCurvePublicKey(const TZCurveKey& AKey);
  void SetCurveSecretKey(std::string_view AKey);
  void SetCurveSecretKey(const TZCurveKey& AKey);
  void SetCurveServerKey(std::string_view AKey);
  void SetCurveServerKey(const TZCurveKey& AKey);

 private:
  void SetIntOption(int AOption, int AValue) const;
  void SetKeyText(int AOption, std::string_view AKey) const;
  // The TCP port the library bound last (0 when it cannot tell).
  std::int32_t BoundPort() const;
};

// ---------------------------------------------------------------------------------------
// TZCertificate: one CurveZMQ key pair, each key both as 32 raw bytes and as its 40
// characters of Z85 text. A plain value: copies are independent.
//
// Files. A certificate named N is kept in two JSON files:
//   N          { "curve" : { "public-key" : "<40 Z85 characters>" } }
//   N_secret   { "curve" : { "public-key" : "...", "secret-key" : "<40 Z85 characters>" } }
// written pretty-printed (two-space indent, CR LF line breaks, no byte-order mark). Readers
// accept any valid JSON of that shape and ignore other members.
//
// Usable keys. A key is usable when its text is 40 characters of Z85 that the library
// decodes and the decoded key is not all zero. Forty "0" digits stand for "no key": the
// secret text of a public-only certificate and both texts when the library could not
// make a pair. Problem() says why a certificate cannot serve as one end of a CurveZMQ
// connection; callers check it before Apply, so that no socket ever runs with a key it
// cannot use.
//
// Secret keys are never written anywhere but the N_secret file.
//
// Threads: none shared; one thread at a time. Needs the library binding (LoadZeroMQ).
class TZCertificate {
 public:
  static constexpr std::size_t kKeyTextLength = 40;
  // The text of "no key".
  static constexpr std::string_view kNoKeyText = "0000000000000000000000000000000000000000";
  // The name of the file that holds the secret key is the certificate's name followed by
  // this.
  static constexpr std::string_view kSecretSuffix = "_secret";
  // Certificate files longer than this are not read.
  static constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

  // A fresh key pair from the library. When the library cannot make one (built without
  // CURVE support), both texts are forty "0" digits, both raw keys are zero and Problem()
  // says so; nothing is raised.
  TZCertificate();
  // The certificate named AFilename, read from AFilename + "_secret" when that file
  // exists, otherwise from AFilename. Raises EZMQError "Unable to load certificate from
  // file <AFilename>." when neither exists, the file cannot be read, is not JSON, is
  // longer than kMaxFileSize, or holds no "curve" document with a 40-character
  // "public-key". A missing or unusable secret key gives a public-only certificate
  // (secret text forty "0" digits, raw secret key zero).
  explicit TZCertificate(const std::string& AFilename);

  // Writes AFilename + "_secret" (created readable and writable by its owner only) and
  // then AFilename, each through a temporary file in the same folder that is synced and
  // renamed over the old one: a crash leaves either the old files or a complete secret
  // file, never a public file without its secret companion. Raises plat::EInOutError when
  // a file cannot be written (the temporary file is removed).
  void Save(const std::string& AFilename) const;

  // Sets ASocket's CurveZMQ secret key and then its public key, from the raw forms. Sets
  // no other option (the server flag or the server key are the caller's).
  void Apply(TZSocket& ASocket) const;

  const TZCurveKey& PublicKey() const { return FPublicKey; }
  const TZCurveKey& SecretKey() const { return FSecretKey; }
  const std::string& PublicTxt() const { return FPublicTxt; }
  const std::string& SecretTxt() const { return FSecretTxt; }

  bool HasPublicKey() const { return FHasPublicKey; }
  // True when the secret key is usable and, where the library can tell, belongs to the
  // public key.
  bool HasSecretKey() const { return FHasSecretKey; }
  // Empty when both keys are usable; otherwise why the certificate cannot serve as one
  // end of a CurveZMQ connection (a sentence without a secret in it).
  std::string Problem() const;

  // True when AText is a usable key; its raw form then goes to AKey.
  static bool DecodeKey(std::string_view AText, TZCurveKey& AKey);
  // The 40-character Z85 text of AKey (the library's encoder); empty when the library
  // has none.
  static std::string EncodeKey(const TZCurveKey& AKey);

 private:
  void Load(const std::string& AFilename);
  void SetKeys(std::string APublicTxt, std::string ASecretTxt);
  bool SecretMatchesPublic() const;

  TZCurveKey FPublicKey{};
  TZCurveKey FSecretKey{};
  std::string FPublicTxt;
  std::string FSecretTxt;
  bool FHasPublicKey = false;
  bool FHasSecretKey = false;
  bool FLibraryFailed = false;  // the library could not make a pair
  bool FKeysMismatch = false;   // the secret key does not belong to the public key
};

// ---------------------------------------------------------------------------------------
// Sharing contents instead of copying them, for a message that goes out several times
// unchanged (a broker's copy for each worker).
//
// ShareFrame answers a new frame with AFrame's content: a content the library keeps on the
// heap is then counted by reference and freed with the last frame that holds it (sending a
// frame hands its reference to the library); a small content is copied. Neither frame's
// content may be written afterwards (each would see the other's writes). Without the
// library's entry point for it, the content is copied. AFrame changes only in its
// reference count, which the library keeps atomically: the frames may go to different
// threads. Raises std::bad_alloc when the library cannot allocate.
PZFrame ShareFrame(TZFrame& AFrame);
// A new message of ShareFrame of every frame of AMessage, in the same order.
PZMessage ShareMessage(TZMessage& AMessage);

}  // namespace tz
