// Clients and workers that record what reaches them, for the broker's tests and the
// server's end-to-end tests; waiting on a condition comes from tests/support/Eventually.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/ZMQ.Client.h"
#include "protocol/ZMQ.Worker.h"
#include "tests/support/Eventually.h"
#include "tests/support/LockedList.h"
#include "tests/zmq/ZmqTestSupport.h"

namespace ptest {

using Strings = std::vector<std::string>;

// One message as a peer received it.
struct TDelivery {
  std::string From;  // the client's routing frame (worker side) or the service (client side)
  Strings Frames;    // the payload frames
};

using TDeliveries = TLockedList<TDelivery>;

// A worker that records every request.
class TRecordingWorker : public tz::TZMQWorker {
 public:
  using tz::TZMQWorker::TZMQWorker;
  ~TRecordingWorker() override { Stop(); }

  TDeliveries Requests;

  // Replies to the client of a recorded request.
  void ReplyTo(const std::string& AClient, const Strings& AFrames) {
    tz::PZFrame Client = tz::TZFrame::Create(AClient.data(), static_cast<std::int32_t>(AClient.size()));
    Reply(*Client, AFrames);
  }
  bool WaitForId(int ATimeout = Patience) const {
    return Eventually([&] { return !SelfId().empty(); }, ATimeout);
  }

 protected:
  void DoRequest(tz::PZFrame& AClient, tz::PZMessage& AMsg) override {
    Requests.Add({AClient->AsString(), ztest::FramesOf(*AMsg)});
  }
};

// A client that records every reply.
class TRecordingClient : public tz::TZMQClient {
 public:
  using tz::TZMQClient::TZMQClient;
  ~TRecordingClient() override { Stop(); }

  TDeliveries Replies;

 protected:
  void DoReply(const std::string& AService, tz::PZMessage& AMsg) override {
    Replies.Add({AService, ztest::FramesOf(*AMsg)});
  }
};

template <class T, class... TArgs>
std::unique_ptr<T> Connected(const std::string& AEndpoint, TArgs&&... AArgs) {
  auto Peer = tz::TZMQProtocol::Create<T>(std::forward<TArgs>(AArgs)...);
  EXPECT_TRUE(Peer->Connect(AEndpoint));
  return Peer;
}

}  // namespace ptest
