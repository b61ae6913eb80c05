#include "zmq/TidalZMQ.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protobuf/x.Vesper.Protocol.h"
#include "tests/support/HandOff.h"
#include "tests/support/TcpPorts.h"
#include "tests/zmq/ZmqTestSupport.h"

namespace {

using ptest::ReferenceMurmur2A;
using tz::PZFrame;
using tz::PZMessage;
using tz::TZContext;
using tz::TZFrame;
using tz::TZMessage;
using tz::TZSocket;
using tz::TZSocketPoll;
using tz::TZSocketPollResult;
using tz::TZSocketType;
using ztest::FramesOf;
using ztest::LE32;
using ztest::MessageOf;
using ztest::RawRecv;
using ztest::RawSend;
using ztest::ReceiveWithin;

using Strings = std::vector<std::string>;

PZFrame FrameOf(const std::string& AText) {
  return TZFrame::Create(AText.data(), static_cast<int>(AText.size()));
}

template <class F>
void ExpectUnexpectedFrame(F&& ACall) {
  try {
    ACall();
    ADD_FAILURE() << "no EZMQError raised";
  } catch (const tz::EZMQError& E) {
    EXPECT_EQ(E.Message(), "Unexpected frame in ZMQ message.");
    EXPECT_STREQ(E.ClassName(), "EZMQError");
  }
}

// --- Frames ---------------------------------------------------------------------------

TEST(TZFrame, CreateCopiesTheContentAndCloneIsIndependent) {
  const std::uint8_t Bytes[] = {0x00, 0xFF, 0x1A, 0xB0};
  PZFrame F = TZFrame::Create(Bytes, 4);
  EXPECT_EQ(F->GetSize(), 4);
  EXPECT_EQ(F->ToBytes(), tx::TBytes(Bytes, Bytes + 4));
  EXPECT_EQ(F->ToHexString(), "00FF1AB0");

  PZFrame C = F->Clone();
  ASSERT_NE(C->GetData(), F->GetData());
  C->GetData()[0] = 0x7F;
  EXPECT_EQ(F->ToHexString(), "00FF1AB0");

  EXPECT_EQ(TZFrame::Create(tx::TBytes{1, 2, 3})->ToHexString(), "010203");
  for (int Size : {0, -1}) {
    PZFrame Empty = TZFrame::Create(Bytes, Size);
    EXPECT_EQ(Empty->GetSize(), 0);
    EXPECT_EQ(Empty->ToHexString(), "");
    EXPECT_TRUE(Empty->ToBytes().empty());
  }
  EXPECT_EQ(TZFrame::Create()->GetSize(), 0);
}

TEST(TZFrame, EqualsComparesSizeAndContent) {
  PZFrame A = FrameOf("abc"), B = FrameOf("abc"), C = FrameOf("abd"), D = FrameOf("ab");
  PZFrame E1 = TZFrame::Create(), E2 = TZFrame::Create();
  struct Case {
    const TZFrame* X;
    const TZFrame* Y;
    bool Equal;
  } Cases[] = {
      {A.get(), B.get(), true},   {A.get(), C.get(), false},  {A.get(), D.get(), false},
      {E1.get(), E2.get(), true}, {A.get(), nullptr, false},  {nullptr, A.get(), false},
      {nullptr, nullptr, false},  {E1.get(), D.get(), false},
  };
  for (const Case& C : Cases) EXPECT_EQ(TZFrame::Equals(C.X, C.Y), C.Equal);
  EXPECT_TRUE(A->Equals(B.get()));
}

TEST(TZFrame, TypedReadsCheckTheirSizes) {
  // AsInteger accepts 0 to 4 bytes, zero-extended from the low end.
  struct Case {
    std::string Bytes;
    std::int32_t Value;
  } Cases[] = {
      {"", 0},
      {"\x01", 1},
      {"\xFF\xFF", 0xFFFF},
      {"\x01\x02\x03", 0x030201},
      {"\xFF\xFF\xFF\xFF", -1},
      {"\x04\x03\x02\x01", 0x01020304},
  };
  for (const Case& C : Cases) EXPECT_EQ(FrameOf(C.Bytes)->AsInteger(), C.Value) << C.Bytes.size();
  ExpectUnexpectedFrame([] { FrameOf("12345")->AsInteger(); });

  EXPECT_EQ(FrameOf(std::string("\x00\x00\xC0\x3F", 4))->AsSingle(), 1.5f);
  EXPECT_EQ(FrameOf(std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8))->AsDouble(), 1.5);
  ExpectUnexpectedFrame([] { FrameOf("123")->AsSingle(); });
  ExpectUnexpectedFrame([] { FrameOf("12345")->AsSingle(); });
  ExpectUnexpectedFrame([] { FrameOf("1234")->AsDouble(); });
  EXPECT_EQ(FrameOf("h\xC3\xA9llo")->AsString(), "h\xC3\xA9llo");
}

// --- Messages -------------------------------------------------------------------------

TEST(TZMessage, PushPutsFramesInFrontAndPopTakesTheFirst) {
  PZMessage M = TZMessage::Create();
  M->PushInteger(3);
  M->PushInteger(2);
  M->PushInteger(1);
  ASSERT_EQ(M->FrameCount(), 3);
  EXPECT_EQ(M->GetFrame(0)->AsInteger(), 1);
  EXPECT_EQ(M->GetFrame(2)->AsInteger(), 3);
  EXPECT_THROW(M->GetFrame(3), plat::EArgumentOutOfRangeException);
  EXPECT_EQ(M->PeekInteger(), 1);
  EXPECT_EQ(M->PopInteger(), 1);
  EXPECT_EQ(M->PopInteger(), 2);
  EXPECT_EQ(M->PopInteger(), 3);
  EXPECT_EQ(M->FrameCount(), 0);

  PZFrame F = FrameOf("x");
  M->Push(F);
  EXPECT_EQ(F, nullptr);
  EXPECT_EQ(M->FrameCount(), 1);
  PZFrame Null;
  EXPECT_THROW(M->Push(Null), plat::EAssertionFailed);
}

TEST(TZMessage, TypedPushesWriteLittleEndianFramesThatPopsReadBack) {
  enum class TCommand : std::uint8_t { A = 1, B = 0xC8 };
  PZMessage M = TZMessage::Create();
  const std::uint8_t Raw[] = {9, 8, 7};
  // Pushed from last to first.
  M->PushMemory(Raw, -5);
  M->PushMemory(Raw, 3);
  M->PushBytes(tx::TBytes{0xDE, 0xAD});
  M->PushString("");
  M->PushString("h\xC3\xA9");
  M->PushEnum(TCommand::B);
  M->PushEnum(0x030201, 3);
  M->PushDouble(-2.25);
  M->PushSingle(1.5f);
  M->PushInteger(0x01020304);
  M->PushEmptyFrame();

  const Strings Expected = {
      "",
      std::string("\x04\x03\x02\x01", 4),
      std::string("\x00\x00\xC0\x3F", 4),
      std::string("\x00\x00\x00\x00\x00\x00\x02\xC0", 8),
      std::string("\x01\x02\x03", 3),
      "\xC8",
      "h\xC3\xA9",
      "",
      "\xDE\xAD",
      "\x09\x08\x07",
      "",
  };
  EXPECT_EQ(FramesOf(*M), Expected);

  EXPECT_EQ(M->PopBytes(), tx::TBytes{});
  EXPECT_EQ(M->PeekInteger(), 0x01020304);
  EXPECT_EQ(M->PopInteger(), 0x01020304);
  EXPECT_EQ(M->PeekSingle(), 1.5f);
  EXPECT_EQ(M->PopSingle(), 1.5f);
  EXPECT_EQ(M->PeekDouble(), -2.25);
  EXPECT_EQ(M->PopDouble(), -2.25);
  EXPECT_EQ(M->PeekEnum(3), 0x030201);
  EXPECT_EQ(M->PopEnum(3), 0x030201);
  EXPECT_EQ(M->PeekEnum<TCommand>(), TCommand::B);
  EXPECT_EQ(M->PopEnum<TCommand>(), TCommand::B);
  EXPECT_EQ(M->PeekString(), "h\xC3\xA9");
  EXPECT_EQ(M->PopString(), "h\xC3\xA9");
  EXPECT_EQ(M->PopString(), "");
  EXPECT_EQ(M->PeekBytes(), (tx::TBytes{0xDE, 0xAD}));
  EXPECT_EQ(M->PopBytes(), (tx::TBytes{0xDE, 0xAD}));
  EXPECT_EQ(M->PopBytes(), (tx::TBytes{9, 8, 7}));
  EXPECT_EQ(M->FrameCount(), 1);

  EXPECT_THROW(M->PushEnum(1, 0), plat::EAssertionFailed);
  EXPECT_THROW(M->PushEnum(1, 5), plat::EAssertionFailed);
  EXPECT_THROW(M->PopEnum(5), plat::EAssertionFailed);
}

TEST(TZMessage, WrongSizedTypedPopRaisesAfterRemovingTheFrame) {
  struct Case {
    const char* Name;
    std::string Bad;
    std::function<void(TZMessage&)> Pop;
    std::function<void(const TZMessage&)> Peek;
  } Cases[] = {
      {"integer", "12", [](TZMessage& M) { M.PopInteger(); }, [](const TZMessage& M) { M.PeekInteger(); }},
      {"integer", "12345", [](TZMessage& M) { M.PopInteger(); }, [](const TZMessage& M) { M.PeekInteger(); }},
      {"single", "123", [](TZMessage& M) { M.PopSingle(); }, [](const TZMessage& M) { M.PeekSingle(); }},
      {"double", "1234", [](TZMessage& M) { M.PopDouble(); }, [](const TZMessage& M) { M.PeekDouble(); }},
      {"enum 1", "12", [](TZMessage& M) { M.PopEnum(1); }, [](const TZMessage& M) { M.PeekEnum(1); }},
      {"enum 1", "", [](TZMessage& M) { M.PopEnum(1); }, [](const TZMessage& M) { M.PeekEnum(1); }},
      {"enum 2", "1", [](TZMessage& M) { M.PopEnum(2); }, [](const TZMessage& M) { M.PeekEnum(2); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    PZMessage M = MessageOf({C.Bad, "rest"});
    ExpectUnexpectedFrame([&] { C.Peek(*M); });
    EXPECT_EQ(M->FrameCount(), 2);  // a peek leaves the frame
    ExpectUnexpectedFrame([&] { C.Pop(*M); });
    EXPECT_EQ(FramesOf(*M), Strings{"rest"});
  }
}

TEST(TZMessage, EmptyMessageGivesNeutralValues) {
  PZMessage M = TZMessage::Create();
  EXPECT_EQ(M->Pop(), nullptr);
  EXPECT_EQ(M->Peek(), nullptr);
  EXPECT_EQ(M->Unwrap(), nullptr);
  EXPECT_EQ(M->First(), nullptr);
  EXPECT_EQ(M->Next(), nullptr);
  EXPECT_EQ(M->PopInteger(), 0);
  EXPECT_EQ(M->PopSingle(), 0.0f);
  EXPECT_EQ(M->PopDouble(), 0.0);
  EXPECT_EQ(M->PopEnum(1), 0);
  EXPECT_EQ(M->PopString(), "");
  EXPECT_TRUE(M->PopBytes().empty());
  EXPECT_EQ(M->PeekInteger(), 0);
  EXPECT_EQ(M->PeekSingle(), 0.0f);
  EXPECT_EQ(M->PeekDouble(), 0.0);
  EXPECT_EQ(M->PeekEnum(4), 0);
  EXPECT_EQ(M->PeekString(), "");
  EXPECT_TRUE(M->PeekBytes().empty());
}

TEST(TZMessage, StorageMovesToTheHeapAt9FramesAndGrowsBy4) {
  PZMessage M = TZMessage::Create();
  for (int I = 8; I >= 1; --I) M->PushInteger(I);
  EXPECT_TRUE(M->IsInline());
  EXPECT_EQ(M->Capacity(), 8);

  M->PushInteger(0);
  EXPECT_FALSE(M->IsInline());
  EXPECT_EQ(M->Capacity(), 12);
  EXPECT_EQ(M->FrameCount(), 9);

  for (int I = -1; I >= -3; --I) M->PushInteger(I);
  EXPECT_EQ(M->Capacity(), 12);
  M->PushInteger(-4);
  EXPECT_EQ(M->Capacity(), 16);
  EXPECT_EQ(M->FrameCount(), 13);

  // Popping back to 8 keeps the heap block, and pushing again reuses it.
  for (int I = -4; I <= 0; ++I) EXPECT_EQ(M->PopInteger(), I);
  EXPECT_FALSE(M->IsInline());
  const tz::PZFrame* Block = M->Storage();
  for (int I = 0; I >= -7; --I) M->PushInteger(I);
  EXPECT_EQ(M->Storage(), Block);
  EXPECT_EQ(M->Capacity(), 16);

  // Order survives every move.
  for (int I = -7; I <= 8; ++I) EXPECT_EQ(M->PopInteger(), I);
  EXPECT_EQ(M->FrameCount(), 0);
}

// A block that grew 4 slots at a time would be replaced (and every frame pointer moved) once
// per 4 frames pushed: a message of N frames would cost O(N^2).
TEST(TZMessage, PushingManyFramesReplacesTheStorageOnlyLogarithmicallyOften) {
  constexpr int kFrames = 100000;
  PZMessage M = TZMessage::Create();
  const tz::PZFrame* Storage = M->Storage();
  int Moves = 0;
  for (int I = 0; I < kFrames; ++I) {
    M->PushEmptyFrame();
    if (M->Storage() != Storage) {
      ++Moves;
      Storage = M->Storage();
    }
    ASSERT_GE(M->Capacity(), M->FrameCount());
  }
  EXPECT_LE(Moves, 40) << "the storage was replaced " << Moves << " times for " << kFrames << " frames";
  EXPECT_EQ(M->Capacity() % 4, 0);  // reported in the steps of 4 that follow 12
  EXPECT_EQ(M->FrameCount(), kFrames);
}

TEST(TZMessage, CloneCopiesEveryFrameIntoStorageOfExactSize) {
  for (int Count : {0, 3, 8, 9, 21}) {
    SCOPED_TRACE(Count);
    PZMessage M = TZMessage::Create();
    for (int I = Count; I > 0; --I) M->PushInteger(I);
    M->First();
    PZMessage C = M->Clone();
    ASSERT_EQ(C->FrameCount(), Count);
    EXPECT_EQ(C->IsInline(), Count <= 8);
    EXPECT_EQ(C->Capacity(), Count <= 8 ? 8 : Count);
    for (int I = 0; I < Count; ++I) {
      EXPECT_TRUE(C->GetFrame(I)->Equals(M->GetFrame(I)));
      EXPECT_NE(C->GetFrame(I), M->GetFrame(I));
    }
    // A fresh clone iterates from the start.
    if (Count > 0) {
      EXPECT_EQ(C->Next(), C->GetFrame(0));
    }
  }
}

TEST(TZMessage, FirstAndNextWalkTheFramesInOrder) {
  PZMessage M = MessageOf({"a", "b"});
  EXPECT_EQ(M->Next()->AsString(), "a");  // right after pushes, Next starts at the first
  EXPECT_EQ(M->First()->AsString(), "a");
  EXPECT_EQ(M->Next()->AsString(), "b");
  EXPECT_EQ(M->Next(), nullptr);
  EXPECT_EQ(M->Next(), nullptr);
  M->PushString("z");
  EXPECT_EQ(M->Next()->AsString(), "z");
  M->Pop();
  EXPECT_EQ(M->Next()->AsString(), "a");
}

TEST(TZMessage, UnwrapTakesTheAddressAndAnEmptyDelimiter) {
  struct Case {
    Strings Frames;
    std::string Address;
    Strings Left;
  } Cases[] = {
      {{"addr", "", "data"}, "addr", {"data"}},
      {{"addr", "data"}, "addr", {"data"}},
      {{"addr", "", "", "data"}, "addr", {"", "data"}},
      {{"addr", ""}, "addr", {}},
      {{"only"}, "only", {}},
  };
  for (const Case& C : Cases) {
    PZMessage M = MessageOf(C.Frames);
    PZFrame Address = M->Unwrap();
    ASSERT_NE(Address, nullptr);
    EXPECT_EQ(Address->AsString(), C.Address);
    EXPECT_EQ(FramesOf(*M), C.Left);
  }
}

// --- Frames and messages across threads ---------------------------------------------

// Message AIndex of a set made for ASeed: 1 to 12 frames (so that some outgrow the inline
// storage) of 0 to 40 bytes, whose content tells seed, message and frame apart.
PZMessage PatternMessage(int ASeed, int AIndex) {
  PZMessage M = TZMessage::Create();
  for (int F = AIndex % 12; F >= 0; --F) {
    const std::string Text(static_cast<std::size_t>((AIndex + F) % 41),
                           static_cast<char>('A' + (ASeed * 7 + AIndex + F) % 26));
    M->PushString(Text);
  }
  return M;
}

bool HoldsPattern(const TZMessage& AMessage, int ASeed, int AIndex) {
  if (AMessage.FrameCount() != AIndex % 12 + 1) return false;
  for (int F = 0; F < AMessage.FrameCount(); ++F)
    if (AMessage.GetFrame(F)->AsString() !=
        std::string(static_cast<std::size_t>((AIndex + F) % 41),
                    static_cast<char>('A' + (ASeed * 7 + AIndex + F) % 26)))
      return false;
  return true;
}

// Messages are made on one thread and freed on another (as the engine thread frees the
// frames its callers queue), by threads that end while freed blocks are still kept for
// them; some frames are popped and freed one by one. Afterwards every frame and message
// must belong to exactly one owner at a time.
TEST(TZMessage, FramesAndMessagesMayBeFreedOnAnotherThreadThanTheirMaker) {
  constexpr int kCount = 2000;
  const int Intact = ptest::HandOffAcrossThreads(
      6,
      [](int ASeed) {
        std::vector<PZMessage> Messages;
        for (int I = 0; I < kCount; ++I) Messages.push_back(PatternMessage(ASeed, I));
        return Messages;
      },
      [](std::vector<PZMessage> AMessages, int ASeed) {
        bool Held = true;
        for (std::size_t I = 0; I < AMessages.size(); ++I) {
          Held = Held && HoldsPattern(*AMessages[I], ASeed, static_cast<int>(I));
          if (I % 3 == 0) AMessages[I]->Pop();
        }
        return Held;
      });
  EXPECT_EQ(Intact, 12);
  // Many messages live at once, from blocks that went through other threads' hands.
  std::vector<std::vector<PZMessage>> Live(4);
  for (int Seed = 100; Seed < 104; ++Seed)
    for (int I = 0; I < kCount; ++I)
      Live[static_cast<std::size_t>(Seed - 100)].push_back(PatternMessage(Seed, I));
  for (int Seed = 100; Seed < 104; ++Seed)
    for (int I = 0; I < kCount; ++I)
      ASSERT_TRUE(
          HoldsPattern(*Live[static_cast<std::size_t>(Seed - 100)][static_cast<std::size_t>(I)], Seed, I))
          << "seed " << Seed << ", message " << I;
}

// --- Protocol-buffer frames ----------------------------------------------------------

TEST(TZMessage, ProtocolBufferFramesRoundTripAndFollowTheStackRules) {
  tx::TtxLogMessageProtocol Entry;
  Entry.MessageText = "disk full";
  Entry.Level = 3;
  Entry.ProcessId = 4242;
  Entry.AppName = "app";
  Entry.TimeStamp = 46000.5;
  Entry.Data = {1, 2, 3};
  PZMessage Msg = TZMessage::Create();
  Msg->PushString("after");
  Msg->PushProtocolBuffer(Entry);
  Msg->PushProtocolBuffer(Entry);
  ASSERT_EQ(Msg->FrameCount(), 3);
  EXPECT_EQ(Msg->GetFrame(0)->ToBytes(), tx::TtxProtocolBuffer::Serialize(Entry));  // exactly the encoding
  EXPECT_TRUE(Msg->GetFrame(0)->Equals(Msg->GetFrame(1)));

  tx::TtxLogMessageProtocol Peeked, Popped;
  EXPECT_TRUE(Msg->PeekProtocolBuffer(
      tx::TtxProtocolBuffer::RegisterRecordTypeInfo<tx::TtxLogMessageProtocol>(), &Peeked));
  EXPECT_EQ(Msg->FrameCount(), 3);
  EXPECT_TRUE(Msg->PopProtocolBuffer(Popped));
  EXPECT_TRUE(Msg->PopProtocolBuffer(Popped));
  EXPECT_EQ(Peeked, Entry);
  EXPECT_EQ(Popped, Entry);
  EXPECT_EQ(Msg->PopString(), "after");  // the message is as it was before the pushes
}

TEST(TZMessage, ProtocolBufferPopsOnEmptyFramesAndEmptyMessages) {
  const auto& Info = tx::TtxProtocolBuffer::RegisterRecordTypeInfo<tx::TtxLogMessageProtocol>();
  tx::TtxLogMessageProtocol Entry;
  Entry.MessageText = "kept";
  Entry.Level = 7;
  Entry.Data = {9};
  PZMessage Msg = TZMessage::Create();
  EXPECT_FALSE(Msg->PopProtocolBuffer(Info, &Entry));
  EXPECT_FALSE(Msg->PeekProtocolBuffer(Info, &Entry));
  EXPECT_EQ(Entry.MessageText, "kept");
  EXPECT_EQ(Entry.Level, 7);
  // The generic pop empties text and arrays first, even with nothing to pop.
  EXPECT_FALSE(Msg->PopProtocolBuffer(Entry));
  EXPECT_EQ(Entry.MessageText, "");
  EXPECT_TRUE(Entry.Data.empty());
  EXPECT_EQ(Entry.Level, 7);
  // An empty frame is a record of zero and empty fields.
  Msg->PushEmptyFrame();
  EXPECT_TRUE(Msg->PopProtocolBuffer(Info, &Entry));
  EXPECT_EQ(Entry, tx::TtxLogMessageProtocol{});
}

TEST(TZMessage, ProtocolBufferDecodingErrorsPassThrough) {
  const auto& Info = tx::TtxProtocolBuffer::RegisterRecordTypeInfo<tx::TtxLogMessageProtocol>();
  const tx::TBytes Truncated = {0x0A, 0x05};  // a text of 5 bytes that are missing
  PZMessage Msg = TZMessage::Create();
  Msg->PushBytes(Truncated);
  Msg->PushBytes(Truncated);
  tx::TtxLogMessageProtocol Entry;
  try {
    Msg->PeekProtocolBuffer(Info, &Entry);
    ADD_FAILURE() << "peek decoded a truncated record";
  } catch (const tx::EtxSerializationError& E) {
    EXPECT_EQ(E.Message(), "Unexpected end of protocol buffer");
  }
  EXPECT_EQ(Msg->FrameCount(), 2);  // a failed peek leaves the message unchanged
  EXPECT_THROW(Msg->PopProtocolBuffer(Info, &Entry), tx::EtxSerializationError);
  EXPECT_EQ(Msg->FrameCount(), 1);  // a failed pop has taken its frame
}

// --- Sockets and the wire form -------------------------------------------------------

// A ROUTER bound and a DEALER connected to it, over inproc or tcp loopback.
class SocketPair : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    Router.Create(&Context, TZSocketType::Router);
    Dealer.Create(&Context, TZSocketType::Dealer);
    std::string Endpoint;
    if (std::string(GetParam()) == "tcp") {
      const std::int32_t Port = Router.Bind("tcp://127.0.0.1:*");
      ASSERT_GT(Port, 0);
      Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
    } else {
      Endpoint = ztest::UniqueInproc();
      ASSERT_EQ(Router.Bind(Endpoint), 0);
    }
    ASSERT_TRUE(Dealer.Connect(Endpoint));
  }

  // The DEALER's routing identity as the ROUTER sees it.
  PZFrame Handshake() {
    PZMessage Hello = MessageOf({"hello"});
    EXPECT_TRUE(Dealer.Send(Hello));
    PZMessage Got = ReceiveWithin(Router);
    if (!Got) return nullptr;
    return Got->Pop();
  }

  // Binds ARouter, a ROUTER of the object layer, to a fresh inproc endpoint and connects a
  // raw DEALER of the same context to it, through which a test puts on the wire exactly what
  // it likes; null (with the failure recorded) when that cannot be set up.
  void* RawDealerTo(TZSocket& ARouter, const char* APrefix) {
    void* Raw = Context.CreateSocket(TZSocketType::Dealer);
    const std::string Endpoint = ztest::UniqueInproc(APrefix);
    ARouter.Create(&Context, TZSocketType::Router);
    if (Raw == nullptr || ARouter.Bind(Endpoint) != 0 || tz::zmq_connect(Raw, Endpoint.c_str()) != 0) {
      ADD_FAILURE() << "no raw DEALER on " << Endpoint;
      return nullptr;
    }
    return Raw;
  }

  TZContext Context;
  TZSocket Router, Dealer;
};

INSTANTIATE_TEST_SUITE_P(Transports, SocketPair, ::testing::Values("inproc", "tcp"));

TEST_P(SocketPair, RouterAndDealerExchangeMessagesBothWays) {
  PZMessage Request = MessageOf({"a", "", "ccc"});
  ASSERT_TRUE(Dealer.Send(Request));
  EXPECT_EQ(Request, nullptr);
  PZMessage Got = ReceiveWithin(Router);
  ASSERT_NE(Got, nullptr);
  ASSERT_EQ(Got->FrameCount(), 4);
  PZFrame Identity = Got->Pop();
  EXPECT_GT(Identity->GetSize(), 0);
  EXPECT_EQ(FramesOf(*Got), (Strings{"a", "", "ccc"}));

  // The reply is addressed by the identity frame, which the ROUTER consumes.
  PZMessage Reply = MessageOf({"", "x", "y"});
  PZFrame Address = Identity->Clone();
  Reply->Push(Address);
  ASSERT_TRUE(Router.Send(Reply));
  PZMessage Answer = ReceiveWithin(Dealer);
  ASSERT_NE(Answer, nullptr);
  EXPECT_EQ(FramesOf(*Answer), (Strings{"", "x", "y"}));

  // Long messages both ways: the receiver stores them in a block of exactly their size.
  Strings Many;
  for (int I = 0; I < 20; ++I) Many.push_back(std::string(I * 7, static_cast<char>('a' + I)));
  PZMessage Up = MessageOf(Many);
  ASSERT_TRUE(Dealer.Send(Up));
  PZMessage UpGot = ReceiveWithin(Router);
  ASSERT_NE(UpGot, nullptr);
  EXPECT_EQ(UpGot->Capacity(), 21);
  UpGot->Pop();
  EXPECT_EQ(FramesOf(*UpGot), Many);

  PZMessage Down = MessageOf(Many);
  PZFrame Address2 = Identity->Clone();
  Down->Push(Address2);
  ASSERT_TRUE(Router.Send(Down));
  PZMessage DownGot = ReceiveWithin(Dealer);
  ASSERT_NE(DownGot, nullptr);
  EXPECT_EQ(DownGot->Capacity(), 20);
  EXPECT_EQ(FramesOf(*DownGot), Many);
}

TEST_P(SocketPair, IntegrityFrameIsTheOneShotHashOfTheFrames) {
  // Raw peers in the same context see exactly what the object layer puts on the wire.
  void* RawRouter = Context.CreateSocket(TZSocketType::Router);
  ASSERT_NE(RawRouter, nullptr);
  const std::string Endpoint = ztest::UniqueInproc("raw");
  ASSERT_EQ(tz::zmq_bind(RawRouter, Endpoint.c_str()), 0);
  TZSocket Dealer2;
  Dealer2.Create(&Context, TZSocketType::Dealer);
  ASSERT_TRUE(Dealer2.Connect(Endpoint));

  // From a DEALER every frame is hashed: pushing 3, 2, 1 puts 1, 2, 3 on the wire.
  PZMessage M = TZMessage::Create();
  M->PushInteger(3);
  M->PushInteger(2);
  M->PushInteger(1);
  ASSERT_TRUE(Dealer2.Send(M));
  Strings Wire = RawRecv(RawRouter);
  ASSERT_EQ(Wire.size(), 5u);  // identity, 1, 2, 3, integrity
  EXPECT_EQ(Wire[1], LE32(1));
  EXPECT_EQ(Wire[2], LE32(2));
  EXPECT_EQ(Wire[3], LE32(3));
  EXPECT_EQ(Wire[4], LE32(ReferenceMurmur2A(LE32(1) + LE32(2) + LE32(3))));
  const std::string Identity = Wire[0];

  // Frames that are all empty hash to 0.
  PZMessage Empties = MessageOf({"", ""});
  ASSERT_TRUE(Dealer2.Send(Empties));
  EXPECT_EQ(RawRecv(RawRouter), (Strings{Identity, "", "", std::string(4, '\0')}));

  // From a ROUTER the routing identity is left out of the hash.
  TZSocket Router2;
  void* Peer = RawDealerTo(Router2, "raw");
  ASSERT_NE(Peer, nullptr);
  RawSend(Peer, {"hi", LE32(ReferenceMurmur2A("hi"))});
  PZMessage Hi = ReceiveWithin(Router2);
  ASSERT_NE(Hi, nullptr);
  PZMessage Reply = MessageOf({"", "data"});
  PZFrame PeerId = Hi->Pop();
  Reply->Push(PeerId);
  ASSERT_TRUE(Router2.Send(Reply));
  EXPECT_EQ(RawRecv(Peer), (Strings{"", "data", LE32(ReferenceMurmur2A("data"))}));
}

// With one frame only, a ROUTER hashes that frame: there is nothing else to hash, and it
// is not skipped as a routing frame. The peer's routing id is 4 bytes, as an integrity
// frame is.
TEST(TZSocket, ALoneFrameOnARouterIsHashedAsAFrameOfItsOwn) {
  TZContext Context;
  const std::string Id = "ABCD";
  void* Raw = Context.CreateSocket(TZSocketType::Dealer);
  ASSERT_NE(Raw, nullptr);
  ASSERT_EQ(tz::zmq_setsockopt(Raw, 5 /* ZMQ_ROUTING_ID */, Id.data(), Id.size()), 0);
  TZSocket Router;
  Router.Create(&Context, TZSocketType::Router);
  const std::string Endpoint = ztest::UniqueInproc("lone");
  ASSERT_EQ(Router.Bind(Endpoint), 0);
  ASSERT_EQ(tz::zmq_connect(Raw, Endpoint.c_str()), 0);

  // Receiving: a peer that sends only a hash gets [its id][hash] to the ROUTER; the hash of
  // nothing does not check out, the hash of the id does.
  const struct {
    std::string Hash;
    bool Accepted;
  } Cases[] = {{LE32(0), false}, {LE32(ReferenceMurmur2A(Id)), true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Accepted ? "hash of the id" : "hash of nothing");
    RawSend(Raw, {Case.Hash});
    RawSend(Raw, {"next", LE32(ReferenceMurmur2A("next"))});
    PZMessage Got = ReceiveWithin(Router);
    if (Case.Accepted) {
      ASSERT_NE(Got, nullptr);
      EXPECT_EQ(FramesOf(*Got), Strings{Id});
    } else {
      EXPECT_EQ(Got, nullptr);
    }
    PZMessage Next = ReceiveWithin(Router);
    ASSERT_NE(Next, nullptr);
    EXPECT_EQ(FramesOf(*Next), (Strings{Id, "next"}));
  }

  // Sending: a message of the id alone goes out as the hash of the id, addressed to it.
  PZMessage Lone = MessageOf({Id});
  ASSERT_TRUE(Router.Send(Lone));
  EXPECT_EQ(RawRecv(Raw), Strings{LE32(ReferenceMurmur2A(Id))});
}

TEST_P(SocketPair, MessagesWithABadIntegrityFrameAreDropped) {
  TZSocket Router2;
  void* Raw = RawDealerTo(Router2, "bad");
  ASSERT_NE(Raw, nullptr);

  const std::uint32_t Good = ReferenceMurmur2A("payload");
  struct Case {
    const char* Name;
    Strings Frames;
  } Cases[] = {
      {"missing", {"payload"}},
      {"missing, one frame", {"xyz"}},
      {"short", {"payload", LE32(Good).substr(0, 3)}},
      {"long", {"payload", LE32(Good) + std::string(1, '\0')}},
      {"wrong", {"payload", LE32(Good ^ 1)}},
      {"empty", {"payload", ""}},
      {"hash of another frame", {"payloae", LE32(Good)}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    RawSend(Raw, C.Frames);
    RawSend(Raw, {"payload", LE32(Good)});
    EXPECT_EQ(ReceiveWithin(Router2), nullptr);
    PZMessage Next = ReceiveWithin(Router2);
    ASSERT_NE(Next, nullptr);
    Next->Pop();
    EXPECT_EQ(FramesOf(*Next), Strings{"payload"});
  }

  // On the DEALER side too; and a lone zero hash is a well-formed message of no frames.
  PZFrame Identity = Handshake();
  ASSERT_NE(Identity, nullptr);
  void* RouterHandle = Router.Handle();
  const std::string Id = Identity->AsString();
  RawSend(RouterHandle, {Id, "x", LE32(ReferenceMurmur2A("x") + 1)});
  RawSend(RouterHandle, {Id, std::string(4, '\0')});
  EXPECT_EQ(ReceiveWithin(Dealer), nullptr);
  PZMessage NoFrames = ReceiveWithin(Dealer);
  ASSERT_NE(NoFrames, nullptr);
  EXPECT_EQ(NoFrames->FrameCount(), 0);
}

TEST_P(SocketPair, MessagesOfManyFramesOrLargeFramesArriveWholeOrNotAtAll) {
  TZSocket Router2;
  void* Raw = RawDealerTo(Router2, "long");
  ASSERT_NE(Raw, nullptr);

  Strings Many(1000, "");
  Many[500] = "middle";
  Strings WithHash = Many;
  WithHash.push_back(LE32(ReferenceMurmur2A("middle")));
  Strings WithBadHash = Many;
  WithBadHash.push_back(LE32(ReferenceMurmur2A("middle") + 1));
  const std::string Large(1 << 20, 'L');
  RawSend(Raw, WithBadHash);
  RawSend(Raw, WithHash);
  RawSend(Raw, {Large, LE32(ReferenceMurmur2A(Large))});

  EXPECT_EQ(ReceiveWithin(Router2), nullptr);
  PZMessage Got = ReceiveWithin(Router2);
  ASSERT_NE(Got, nullptr);
  Got->Pop();
  EXPECT_EQ(FramesOf(*Got), Many);
  PZMessage Big = ReceiveWithin(Router2);
  ASSERT_NE(Big, nullptr);
  Big->Pop();
  ASSERT_EQ(Big->FrameCount(), 1);
  EXPECT_EQ(Big->PopString(), Large);
}

// Sends AFrames from the raw peer ARaw with their integrity frame (wrong unless AHashed)
// and then a message "next"; ARouter's receive of the first has AOutcome (a message of
// AFrames only when Done) and the next one arrives intact.
void ExpectOutcomeThenNext(void* ARaw, TZSocket& ARouter, const Strings& AFrames, bool AHashed,
                           tz::TZTransferResult AOutcome) {
  Strings Wire = AFrames;
  std::string All;
  for (const std::string& F : AFrames) All += F;
  Wire.push_back(LE32(ReferenceMurmur2A(All) + (AHashed ? 0 : 1)));
  RawSend(ARaw, Wire);
  RawSend(ARaw, {"next", LE32(ReferenceMurmur2A("next"))});
  ASSERT_EQ(ARouter.Poll(TZSocketPoll::Input, 10000), TZSocketPollResult::Available);
  PZMessage Got;
  EXPECT_EQ(ARouter.TryReceive(Got), AOutcome);
  if (AOutcome == tz::TZTransferResult::Done) {
    ASSERT_NE(Got, nullptr);
    Got->Pop();
    EXPECT_EQ(FramesOf(*Got), AFrames);
  } else {
    EXPECT_EQ(Got, nullptr);
  }
  PZMessage Next = ReceiveWithin(ARouter);
  ASSERT_NE(Next, nullptr);
  Next->Pop();
  EXPECT_EQ(FramesOf(*Next), Strings{"next"});
}

// A message beyond the receiving socket's limits is drained and dropped, whatever its
// integrity frame says, and the next message arrives intact.
TEST_P(SocketPair, AMessageBeyondTheLimitsIsDrainedAndDroppedAndTheNextOneArrives) {
  TZSocket Router2;
  void* Raw = RawDealerTo(Router2, "limits");
  ASSERT_NE(Raw, nullptr);
  Router2.SetMaxFrames(100);
  Router2.SetMaxMessageSize(1000);  // the ROUTER's routing id counts: 5 bytes
  EXPECT_EQ(Router2.Limits().MaxFrames, 100);
  EXPECT_EQ(Router2.Limits().MaxSize, 1000);

  auto Frames = [](int ACount, std::size_t ASize) {
    return Strings(static_cast<std::size_t>(ACount), std::string(ASize, 'f'));
  };
  const struct {
    const char* Name;
    Strings Frames;
    bool Hashed;
    tz::TZTransferResult Outcome;
  } Cases[] = {
      {"99 frames and the routing id", Frames(99, 1), true, tz::TZTransferResult::Done},
      {"100 frames and the routing id", Frames(100, 1), true, tz::TZTransferResult::Oversized},
      {"100,000 empty frames", Frames(100000, 0), true, tz::TZTransferResult::Oversized},
      {"100,000 empty frames, no hash", Frames(100000, 0), false, tz::TZTransferResult::Oversized},
      {"995 bytes and the routing id", Frames(5, 199), true, tz::TZTransferResult::Done},
      {"996 bytes and the routing id", {std::string(996, 'b')}, true, tz::TZTransferResult::Oversized},
      {"996 bytes, wrong hash", Frames(6, 166), false, tz::TZTransferResult::Oversized},
      {"wrong hash within the limits", Frames(3, 3), false, tz::TZTransferResult::Rejected},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ExpectOutcomeThenNext(Raw, Router2, Case.Frames, Case.Hashed, Case.Outcome);
  }
}

// The end of a message is read from each part where the library can tell (zmq_msg_more),
// otherwise from the socket option: both ways give the same messages, drops and drains.
TEST_P(SocketPair, MessagesEndWhereTheyEndWithOrWithoutThePerPartMoreFlag) {
  TZSocket Router2;
  void* Raw = RawDealerTo(Router2, "more-flag");
  ASSERT_NE(Raw, nullptr);
  Router2.SetMaxFrames(3);
  ASSERT_NE(tz::zmq_msg_more, nullptr);  // every library this runs on has it
  const auto PerPart = tz::zmq_msg_more;
  for (const bool WithPerPart : {true, false}) {
    SCOPED_TRACE(WithPerPart ? "per part" : "socket option");
    tz::zmq_msg_more = WithPerPart ? PerPart : nullptr;
    const struct {
      Strings Frames;
      bool Hashed;
      tz::TZTransferResult Outcome;
    } Cases[] = {
        {{"a", ""}, false, tz::TZTransferResult::Rejected},
        {{"a", ""}, true, tz::TZTransferResult::Done},
        {{"a", "", "ccc"}, true, tz::TZTransferResult::Oversized},  // with the routing id, 4
    };
    for (const auto& Case : Cases)
      ExpectOutcomeThenNext(Raw, Router2, Case.Frames, Case.Hashed, Case.Outcome);
    // Raw parts: the whole message, integrity frame included, and nothing of the next.
    RawSend(Raw, {"x", "y"});
    RawSend(Raw, {"z"});
    ASSERT_EQ(Router2.Poll(TZSocketPoll::Input, 10000), TZSocketPollResult::Available);
    std::vector<PZFrame> Parts;
    ASSERT_TRUE(Router2.ReceiveParts(Parts));
    ASSERT_EQ(Parts.size(), 3u);
    EXPECT_EQ(Parts[1]->AsString(), "x");
    EXPECT_EQ(Parts[2]->AsString(), "y");
    Parts.clear();
    ASSERT_TRUE(Router2.ReceiveParts(Parts));
    ASSERT_EQ(Parts.size(), 2u);
    EXPECT_EQ(Parts[1]->AsString(), "z");
  }
  tz::zmq_msg_more = PerPart;
}

// Over TCP the library enforces the size on every frame: a peer that sends a longer one
// is disconnected, and the ROUTER never sees its message.
TEST(TZSocket, APeerSendingAFrameOverTheSizeLimitIsDisconnectedByTheLibrary) {
  TZContext Context;
  TZSocket Router, Sender, Other;
  Router.Create(&Context, TZSocketType::Router);
  Router.SetMaxMessageSize(1000);
  std::int64_t Option = 0;
  std::size_t Size = sizeof(Option);
  ASSERT_EQ(tz::zmq_getsockopt(Router.Handle(), tz::ZMQ_MAXMSGSIZE, &Option, &Size), 0);
  EXPECT_EQ(Option, 1000);
  const std::int32_t Port = Router.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  for (TZSocket* S : {&Sender, &Other}) {
    S->Create(&Context, TZSocketType::Dealer);
    ASSERT_TRUE(S->Connect(Endpoint));
  }

  PZMessage Big = MessageOf({std::string(1001, 'x')});
  ASSERT_TRUE(Sender.Send(Big));
  PZMessage Small = MessageOf({"from the other"});
  ASSERT_TRUE(Other.Send(Small));
  PZMessage Got = ReceiveWithin(Router);
  ASSERT_NE(Got, nullptr);
  Got->Pop();
  EXPECT_EQ(FramesOf(*Got), Strings{"from the other"});
  EXPECT_EQ(Router.Poll(TZSocketPoll::Input, 300), TZSocketPollResult::Timeout);
}

TEST_P(SocketPair, SendConsumesTheMessageEvenWhenItFails) {
  PZMessage Empty = TZMessage::Create();
  EXPECT_FALSE(Dealer.Send(Empty));
  EXPECT_EQ(Empty, nullptr);

  PZMessage Null;
  EXPECT_THROW(Dealer.Send(Null), plat::EAssertionFailed);
  TZSocket Closed;
  PZMessage Kept = MessageOf({"a"});
  EXPECT_THROW(Closed.Send(Kept), plat::EAssertionFailed);
  EXPECT_THROW(Closed.Receive(), plat::EAssertionFailed);
  EXPECT_THROW(Closed.Poll(TZSocketPoll::Input, 0), plat::EAssertionFailed);
}

TEST_P(SocketPair, PollReportsTimeoutAndAvailability) {
  EXPECT_EQ(Router.Poll(TZSocketPoll::Input, 0), TZSocketPollResult::Timeout);
  EXPECT_EQ(Dealer.Poll(TZSocketPoll::Output, 1000), TZSocketPollResult::Available);
  TZSocket Lonely;  // a DEALER without peers has nowhere to send
  Lonely.Create(&Context, TZSocketType::Dealer);
  EXPECT_EQ(Lonely.Poll(TZSocketPoll::Output, 0), TZSocketPollResult::Timeout);
  PZMessage M = MessageOf({"m"});
  ASSERT_TRUE(Dealer.Send(M));
  EXPECT_EQ(Router.Poll(TZSocketPoll::Input, 10000), TZSocketPollResult::Available);
}

TEST_P(SocketPair, TrySendAndTryReceiveNeverWait) {
  PZMessage Got;
  EXPECT_EQ(Router.TryReceive(Got), tz::TZTransferResult::NotReady);
  EXPECT_EQ(Got, nullptr);

  PZMessage M = MessageOf({"a", "b"});
  EXPECT_EQ(Dealer.TrySend(M), tz::TZTransferResult::Done);
  EXPECT_EQ(M, nullptr);
  ASSERT_EQ(Router.Poll(TZSocketPoll::Input, 10000), TZSocketPollResult::Available);
  EXPECT_EQ(Router.TryReceive(Got), tz::TZTransferResult::Done);
  ASSERT_NE(Got, nullptr);
  Got->Pop();
  EXPECT_EQ(FramesOf(*Got), (Strings{"a", "b"}));

  // A message that fails its check is consumed and reported as such.
  ztest::RawSend(Dealer.Handle(), {"a", "nohash"});
  ASSERT_EQ(Router.Poll(TZSocketPoll::Input, 10000), TZSocketPollResult::Available);
  PZMessage Bad;
  EXPECT_EQ(Router.TryReceive(Bad), tz::TZTransferResult::Rejected);
  EXPECT_EQ(Bad, nullptr);
  EXPECT_EQ(Router.TryReceive(Bad), tz::TZTransferResult::NotReady);

  // A DEALER without peers cannot take a message: the caller keeps it as it was.
  TZSocket Lonely;
  Lonely.Create(&Context, TZSocketType::Dealer);
  PZMessage Kept = MessageOf({"x", "y"});
  const TZFrame* First = Kept->Peek();
  EXPECT_EQ(Lonely.TrySend(Kept), tz::TZTransferResult::NotReady);
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->Peek(), First);
  EXPECT_EQ(FramesOf(*Kept), (Strings{"x", "y"}));
  PZMessage Empty = TZMessage::Create();
  EXPECT_EQ(Dealer.TrySend(Empty), tz::TZTransferResult::Failed);
  EXPECT_EQ(Empty, nullptr);
}

// --- Binding -------------------------------------------------------------------------

TEST(TZSocket, BindScansForTheNextFreePortAndReportsThePort) {
  TZContext Context;
  TZSocket A, B, C, D;
  A.Create(&Context, TZSocketType::Router);
  B.Create(&Context, TZSocketType::Router);
  C.Create(&Context, TZSocketType::Router);
  D.Create(&Context, TZSocketType::Dealer);

  const std::int32_t First = A.Bind("tcp://127.0.0.1:*");
  ASSERT_GE(First, 49152);
  ASSERT_LE(First, 65535);
  const std::int32_t Second = B.Bind("tcp://127.0.0.1:*");
  EXPECT_GT(Second, First);  // the scan skipped the port A holds
  EXPECT_LE(Second, 65535);

  // Both ports really are bound: a DEALER reaches each.
  ASSERT_TRUE(D.Connect("tcp://127.0.0.1:" + std::to_string(First)));
  ASSERT_TRUE(D.Connect("tcp://127.0.0.1:" + std::to_string(Second)));
  for (int I = 0; I < 2; ++I) {
    PZMessage M = MessageOf({"ping"});
    ASSERT_TRUE(D.Send(M));  // round-robin: one to each
  }
  for (TZSocket* S : {&A, &B}) {
    PZMessage Got = ReceiveWithin(*S);
    ASSERT_NE(Got, nullptr);
    EXPECT_EQ(Got->FrameCount(), 2);
  }

  // An explicit port in use fails; a free one gives its number.
  EXPECT_EQ(C.Bind("tcp://127.0.0.1:" + std::to_string(First)), -1);
  const int Free = ptest::FreeTcpPort();
  ASSERT_GT(Free, 0);
  EXPECT_EQ(C.Bind("tcp://127.0.0.1:" + std::to_string(Free)), Free);

  // Port 0 lets the system choose; the port it chose is the answer, and it is bound.
  TZSocket E;
  E.Create(&Context, TZSocketType::Router);
  const std::int32_t Chosen = E.Bind("tcp://127.0.0.1:0");
  ASSERT_GT(Chosen, 0);
  ASSERT_TRUE(D.Connect("tcp://127.0.0.1:" + std::to_string(Chosen)));
  ASSERT_TRUE(D.Disconnect("tcp://127.0.0.1:" + std::to_string(First)));
  ASSERT_TRUE(D.Disconnect("tcp://127.0.0.1:" + std::to_string(Second)));
  PZMessage ToChosen = MessageOf({"ping"});
  ASSERT_TRUE(D.Send(ToChosen));
  EXPECT_NE(ReceiveWithin(E), nullptr);
  ASSERT_TRUE(D.Connect("tcp://127.0.0.1:" + std::to_string(Second)));

  // Endpoints without a port number give 0; refused endpoints give -1.
  EXPECT_EQ(C.Bind("inproc://workers"), 0);
  EXPECT_EQ(A.Bind("inproc://workers"), -1);
  EXPECT_EQ(C.Bind("tcp://no-such-host-name.invalid:1"), -1);
  EXPECT_EQ(C.Bind("bogus"), -1);

  EXPECT_TRUE(C.Unbind("inproc://workers"));
  EXPECT_FALSE(C.Unbind("inproc://never-bound"));
  EXPECT_TRUE(D.Disconnect("tcp://127.0.0.1:" + std::to_string(Second)));
  EXPECT_FALSE(D.Disconnect("tcp://127.0.0.1:" + std::to_string(Second)));
  TZSocket Closed;
  EXPECT_FALSE(Closed.Disconnect("tcp://127.0.0.1:1"));
}

// The library takes a TCP port modulo 65536: without a check of its own, "70000" would
// bind port 4464 and report success.
TEST(TZSocket, BindRefusesTcpPortsOutsideTheRangeInsteadOfBindingAnotherPort) {
  TZContext Context;
  TZSocket S;
  S.Create(&Context, TZSocketType::Router);
  for (const char* Port : {"70000", "65536", "99999", "-5", "+80", "0x50", "123456"})
    EXPECT_EQ(S.Bind(std::string("tcp://127.0.0.1:") + Port), -1) << Port;
  const int Free = ptest::FreeTcpPort();
  ASSERT_GT(Free, 0);
  EXPECT_EQ(S.Bind("tcp://127.0.0.1:" + std::to_string(Free)), Free);
}

TEST(TZSocket, CreateSetsHighWaterMarksIPv6AndAFrameSizeLimit) {
  TZContext Context;
  TZSocket S;
  S.Create(&Context, TZSocketType::Dealer);
  auto IntOption = [&](int AOption) {
    int V = -7;
    std::size_t Size = sizeof(V);
    EXPECT_EQ(tz::zmq_getsockopt(S.Handle(), AOption, &V, &Size), 0);
    return V;
  };
  EXPECT_EQ(IntOption(tz::ZMQ_SNDHWM), 10000);
  EXPECT_EQ(IntOption(tz::ZMQ_RCVHWM), 10000);
  EXPECT_EQ(IntOption(tz::ZMQ_IPV6), 1);
  std::int64_t MaxSize = 0;
  std::size_t Size = sizeof(MaxSize);
  ASSERT_EQ(tz::zmq_getsockopt(S.Handle(), tz::ZMQ_MAXMSGSIZE, &MaxSize, &Size), 0);
  EXPECT_EQ(MaxSize, 0x7FFFFFFF);

  S.SetHighWaterMarks(64, 32);
  EXPECT_EQ(IntOption(tz::ZMQ_SNDHWM), 64);
  EXPECT_EQ(IntOption(tz::ZMQ_RCVHWM), 32);
  EXPECT_EQ(S.Limits().MaxFrames, tz::TZMessageLimits::kDefaultMaxFrames);
  EXPECT_EQ(S.Limits().MaxSize, 0x7FFFFFFF);
  S.SetMaxMessageSize(0);  // at least one byte
  EXPECT_EQ(S.Limits().MaxSize, 1);

  S.SetLinger(250);
  EXPECT_EQ(S.GetLinger(), 250);
  S.SetIsCurveServer(true);
  EXPECT_TRUE(S.GetIsCurveServer());
  S.SetIsCurveServer(false);
  EXPECT_FALSE(S.GetIsCurveServer());

  TZSocket Bad;
  try {
    Bad.Create(&Context, static_cast<TZSocketType>(99));
    ADD_FAILURE() << "no error";
  } catch (const tz::EZMQError& E) {
    EXPECT_EQ(E.Message(), "Error creating ZMQ socket.");
  }
  EXPECT_EQ(Bad.Handle(), nullptr);
  EXPECT_THROW(S.Create(nullptr, TZSocketType::Dealer), plat::EAssertionFailed);
  EXPECT_THROW(Context.FreeSocket(nullptr), plat::EAssertionFailed);
}

TEST(TZSocket, CurveKeysSecureAnExchangeInTextAndRawForm) {
  char ServerPublic[41], ServerSecret[41], ClientPublic[41], ClientSecret[41];
  ASSERT_EQ(tz::zmq_curve_keypair(ServerPublic, ServerSecret), 0);
  ASSERT_EQ(tz::zmq_curve_keypair(ClientPublic, ClientSecret), 0);
  auto Raw = [](const char* AText) {
    tz::TZCurveKey K{};
    tz::zmq_z85_decode(K.data(), AText);
    return K;
  };

  for (bool RawKeys : {false, true}) {
    SCOPED_TRACE(RawKeys ? "raw keys" : "text keys");
    TZContext Context;
    TZSocket Server, Client;
    Server.Create(&Context, TZSocketType::Router);
    Client.Create(&Context, TZSocketType::Dealer);
    Server.SetIsCurveServer(true);
    if (RawKeys) {
      Server.SetCurveSecretKey(Raw(ServerSecret));
      Client.SetCurveServerKey(Raw(ServerPublic));
      Client.SetCurvePublicKey(Raw(ClientPublic));
      Client.SetCurveSecretKey(Raw(ClientSecret));
    } else {
      Server.SetCurveSecretKey(std::string_view(ServerSecret, 40));
      Client.SetCurveServerKey(std::string_view(ServerPublic, 40));
      Client.SetCurvePublicKey(std::string_view(ClientPublic, 40));
      Client.SetCurveSecretKey(std::string_view(ClientSecret, 40));
    }
    const std::int32_t Port = Server.Bind("tcp://127.0.0.1:*");
    ASSERT_GT(Port, 0);
    ASSERT_TRUE(Client.Connect("tcp://127.0.0.1:" + std::to_string(Port)));
    PZMessage M = MessageOf({"secret"});
    ASSERT_TRUE(Client.Send(M));
    PZMessage Got = ReceiveWithin(Server);
    ASSERT_NE(Got, nullptr);
    Got->Pop();
    EXPECT_EQ(FramesOf(*Got), Strings{"secret"});
  }

  TZContext Context;
  TZSocket S;
  S.Create(&Context, TZSocketType::Dealer);
  EXPECT_THROW(S.SetCurveServerKey(std::string_view(ServerPublic, 39)), plat::EAssertionFailed);
  EXPECT_THROW(S.SetCurvePublicKey(std::string(41, 'a')), plat::EAssertionFailed);
  EXPECT_THROW(S.SetCurveSecretKey(""), plat::EAssertionFailed);
}

// --- Contexts ------------------------------------------------------------------------

TEST(TZContext, DestructionClosesOpenSocketsWithoutWaitingForUnsentMessages) {
  // A DEALER with a message queued for a peer that never comes: with any linger but 0
  // the library context would wait for it forever.
  ptest::THeldTcpPort Nobody(ptest::THeldTcpPort::TKind::Refusing);
  ASSERT_GT(Nobody.Port(), 0);
  {
    TZContext Context;
    TZSocket Waiting, Other;
    Waiting.Create(&Context, TZSocketType::Dealer);
    Other.Create(&Context, TZSocketType::Router);
    ASSERT_TRUE(Waiting.Connect(Nobody.Endpoint()));
    PZMessage M = MessageOf({"never delivered"});
    ASSERT_TRUE(Waiting.Send(M));
    EXPECT_NE(Context.Handle(), nullptr);
  }
  // Freeing one socket early is fine too; a freed socket is forgotten by its context.
  TZContext Context;
  TZSocket S;
  S.Create(&Context, TZSocketType::Pair);
  S.Free(&Context);
  EXPECT_EQ(S.Handle(), nullptr);
  S.Free(&Context);
}

TEST(TZContext, ShadowSharesTheLibraryContextAndLeavesItRunning) {
  TZContext Context;
  EXPECT_EQ(Context.Handle(), nullptr);  // created lazily
  const std::string Endpoint = ztest::UniqueInproc("shadow");
  TZSocket Bound;
  Bound.Create(&Context, TZSocketType::Pull);
  ASSERT_EQ(Bound.Bind(Endpoint), 0);
  {
    std::unique_ptr<TZContext> Shadow = Context.Shadow();
    ASSERT_NE(Shadow, nullptr);
    EXPECT_TRUE(Shadow->IsShadow());
    EXPECT_EQ(Shadow->Handle(), Context.Handle());
    // inproc only connects sockets of one library context.
    TZSocket Pusher;
    Pusher.Create(Shadow.get(), TZSocketType::Push);
    ASSERT_TRUE(Pusher.Connect(Endpoint));
    PZMessage M = MessageOf({"via shadow"});
    ASSERT_TRUE(Pusher.Send(M));
    PZMessage Got = ReceiveWithin(Bound);
    ASSERT_NE(Got, nullptr);
    EXPECT_EQ(FramesOf(*Got), Strings{"via shadow"});
  }  // the shadow closes its socket but not the shared context

  TZSocket Pusher;
  Pusher.Create(&Context, TZSocketType::Push);
  ASSERT_TRUE(Pusher.Connect(Endpoint));
  PZMessage M = MessageOf({"after"});
  ASSERT_TRUE(Pusher.Send(M));
  PZMessage Got = ReceiveWithin(Bound);
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(FramesOf(*Got), Strings{"after"});
}

}  // namespace
