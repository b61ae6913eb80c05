#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zmq/ZmqTestSupport.h"
#include "zmq/TidalZMQ.h"

namespace {

using tz::PZFrame;
using tz::PZMessage;
using tz::TZFrame;

PZFrame FrameOf(const std::string& AText) {
  return TZFrame::Create(AText.data(), static_cast<int>(AText.size()));
}

std::string TextOf(const TZFrame& AFrame) {
  return AFrame.AsString();
}

// Longer than the contents the library keeps inline in a message (33 bytes), so that it is
// kept on the heap and can be shared.
const std::string kLong(100, 'p');

TEST(ShareFrame, ALongContentIsSharedAndOutlivesTheFrameItCameFrom) {
  PZFrame Original = FrameOf(kLong);
  PZFrame Copy = tz::ShareFrame(*Original);
  EXPECT_EQ(Copy->Data(), Original->Data());  // the same bytes, not a copy of them
  Original.reset();
  EXPECT_EQ(TextOf(*Copy), kLong);
}

TEST(ShareFrame, ShortAndEmptyContentsAreCopiedWithTheirBytes) {
  for (const std::string& Text : {std::string("12345"), std::string()}) {
    PZFrame Original = FrameOf(Text);
    PZFrame Copy = tz::ShareFrame(*Original);
    Original.reset();
    EXPECT_EQ(TextOf(*Copy), Text);
  }
}

TEST(ShareFrame, WithoutTheLibrarysEntryPointTheContentIsCopied) {
  const auto Saved = tz::zmq_msg_copy;
  tz::zmq_msg_copy = nullptr;
  PZFrame Original = FrameOf(kLong);
  PZFrame Copy = tz::ShareFrame(*Original);
  tz::zmq_msg_copy = Saved;
  EXPECT_NE(Copy->Data(), Original->Data());
  EXPECT_EQ(TextOf(*Copy), kLong);
}

// Each shared copy goes out as a message of its own; the ones still held keep the content.
TEST(ShareMessage, CopiesKeepTheOrderAndEachSendsTheWholeContent) {
  tz::TZContext Context;
  tz::TZSocket Out, In;
  Out.Create(&Context, tz::TZSocketType::Pair);
  In.Create(&Context, tz::TZSocketType::Pair);
  const std::string Endpoint = ztest::UniqueInproc("share");
  ASSERT_EQ(In.Bind(Endpoint), 0);
  ASSERT_TRUE(Out.Connect(Endpoint));

  const std::vector<std::string> Frames = {"", "\x05", kLong, "short", kLong + "q"};
  PZMessage Original = ztest::MessageOf(Frames);
  std::vector<PZMessage> Copies;
  for (int I = 0; I < 3; ++I) Copies.push_back(tz::ShareMessage(*Original));
  EXPECT_EQ(Copies[0]->GetFrame(2)->Data(), Original->GetFrame(2)->Data());
  Copies.push_back(std::move(Original));
  for (PZMessage& Copy : Copies) {
    ASSERT_TRUE(Out.Send(Copy));
    PZMessage Received = ztest::ReceiveWithin(In);
    ASSERT_NE(Received, nullptr);
    EXPECT_EQ(ztest::FramesOf(*Received), Frames);
  }
  EXPECT_EQ(tz::ShareMessage(*tz::TZMessage::Create())->FrameCount(), 0);
  Out.Free(&Context);
  In.Free(&Context);
}

}  // namespace
