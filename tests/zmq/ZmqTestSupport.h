// Helpers shared by the tests that use the real libzmq: the binding loaded before any
// test runs and raw library calls that bypass the object layer. Integrity frames are
// checked against the independent MurmurHash2A of tests/support/ReferenceMurmur.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zmq/TidalZMQ.h"
#include "tests/support/ReferenceMurmur.h"
#include "zmq/ZMQ.API.h"

namespace ztest {

class ZeroMQEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tz::LoadZeroMQ(); }
};

// Registers the environment once per test program.
inline const ::testing::Environment* const TheZeroMQEnvironment =
    ::testing::AddGlobalTestEnvironment(new ZeroMQEnvironment);

// The 4 little-endian bytes of AValue.
inline std::string LE32(std::uint32_t AValue) {
  std::string S(4, '\0');
  for (int I = 0; I < 4; ++I) S[I] = static_cast<char>(AValue >> (8 * I));
  return S;
}

// Sends AFrames as one message with raw library calls (no integrity frame is added).
inline void RawSend(void* ASocket, const std::vector<std::string>& AFrames) {
  for (std::size_t I = 0; I < AFrames.size(); ++I) {
    tz::zmq_msg_t Msg{};
    ASSERT_EQ(tz::zmq_msg_init_size(&Msg, AFrames[I].size()), 0);
    if (!AFrames[I].empty()) std::memcpy(tz::zmq_msg_data(&Msg), AFrames[I].data(), AFrames[I].size());
    ASSERT_GE(tz::zmq_sendmsg(ASocket, &Msg, I + 1 < AFrames.size() ? tz::ZMQ_SNDMORE : 0), 0);
  }
}

// Waits (at most 10 s, so that a lost message fails the test instead of hanging it) for
// input on ASocket.
inline bool WaitForInput(void* ASocket, int ATimeout = 10000) {
  tz::zmq_pollitem_t Item{ASocket, 0, tz::ZMQ_POLLIN, 0};
  return tz::zmq_poll(&Item, 1, ATimeout) == 1;
}

// Receives every frame of one message with raw library calls.
inline std::vector<std::string> RawRecv(void* ASocket) {
  std::vector<std::string> Frames;
  if (!WaitForInput(ASocket)) return Frames;
  for (;;) {
    tz::zmq_msg_t Msg{};
    tz::zmq_msg_init(&Msg);
    if (tz::zmq_recvmsg(ASocket, &Msg, 0) < 0) {
      tz::zmq_msg_close(&Msg);
      ADD_FAILURE() << "raw receive failed";
      return Frames;
    }
    Frames.emplace_back(static_cast<const char*>(tz::zmq_msg_data(&Msg)), tz::zmq_msg_size(&Msg));
    tz::zmq_msg_close(&Msg);
    int More = 0;
    std::size_t Size = sizeof(More);
    tz::zmq_getsockopt(ASocket, tz::ZMQ_RCVMORE, &More, &Size);
    if (!More) return Frames;
  }
}

// A socket's Receive after waiting for input; null when nothing came or it was dropped.
inline tz::PZMessage ReceiveWithin(tz::TZSocket& ASocket, int ATimeout = 10000) {
  if (ASocket.Poll(tz::TZSocketPoll::Input, ATimeout) != tz::TZSocketPollResult::Available) {
    ADD_FAILURE() << "no input within " << ATimeout << " ms";
    return nullptr;
  }
  return ASocket.Receive();
}

// The frames of AMsg in message order, as text.
inline std::vector<std::string> FramesOf(const tz::TZMessage& AMsg) {
  std::vector<std::string> Frames;
  for (std::int32_t I = 0; I < AMsg.FrameCount(); ++I) Frames.push_back(AMsg.GetFrame(I)->AsString());
  return Frames;
}

// A message with AFrames in message order.
inline tz::PZMessage MessageOf(const std::vector<std::string>& AFrames) {
  tz::PZMessage Msg = tz::TZMessage::Create();
  for (auto It = AFrames.rbegin(); It != AFrames.rend(); ++It) Msg->PushString(*It);
  return Msg;
}

// An inproc endpoint name no other test in this process uses.
inline std::string UniqueInproc(const char* APrefix = "test") {
  static std::atomic<int> Counter{0};
  return std::string("inproc://") + APrefix + "-" + std::to_string(Counter.fetch_add(1));
}

}  // namespace ztest
