// Helpers shared by the tests that use the real libzmq: the binding loaded before any
// test runs, raw library calls that bypass the object layer, and an independent one-shot
// MurmurHash2A to check integrity frames against.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zmq/TidalZMQ.h"
#include "zmq/ZMQ.API.h"

namespace ztest {

class ZeroMQEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tz::LoadZeroMQ(); }
};

// Registers the environment once per test program.
inline const ::testing::Environment* const TheZeroMQEnvironment =
    ::testing::AddGlobalTestEnvironment(new ZeroMQEnvironment);

// The published one-shot MurmurHash2A (seed as given), written out independently of the
// incremental implementation under test.
inline std::uint32_t OneShotMurmur2A(const std::string& AKey, std::uint32_t ASeed = 0) {
  const std::uint32_t m = 0x5bd1e995;
  const int r = 24;
  auto mmix = [&](std::uint32_t& h, std::uint32_t k) {
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  };
  std::uint32_t l = static_cast<std::uint32_t>(AKey.size());
  const unsigned char* data = reinterpret_cast<const unsigned char*>(AKey.data());
  std::uint32_t h = ASeed;
  std::size_t len = AKey.size();
  while (len >= 4) {
    std::uint32_t k = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                      static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    mmix(h, k);
    data += 4;
    len -= 4;
  }
  std::uint32_t t = 0;
  switch (len) {
    case 3:
      t ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      t ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      t ^= data[0];
  }
  mmix(h, t);
  mmix(h, l);
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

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

// A loopback TCP port held (bound, not listening) for the object's life: connections to
// it are refused, and no other socket, of this process or another, can listen there.
class TReservedPort {
 public:
  TReservedPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof(A);
    if (FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &L) == 0)
      FPort = ntohs(A.sin_port);
  }
  ~TReservedPort() {
    if (FSocket >= 0) ::close(FSocket);
  }
  TReservedPort(const TReservedPort&) = delete;
  TReservedPort& operator=(const TReservedPort&) = delete;

  int Port() const { return FPort; }
  std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

 private:
  int FSocket = -1;
  int FPort = -1;
};

}  // namespace ztest
