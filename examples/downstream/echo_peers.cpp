// A worker and a client of a running Tidal broker, built against an installed Tidal
// (tidal::protocol brings the ZeroMQ layer and everything below it):
//
//   downstream_echo tcp://127.0.0.1:7337
//
// The worker registers for the service "echo" and answers every request with its own
// payload; the client sends one request and waits for the answer. Prints each step and
// exits 0 when the answer came back within 10 s, 1 otherwise (2 on a usage error). Needs
// the ZeroMQ library (libzmq.so.5) at run time.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/ZMQ.Client.h"
#include "protocol/ZMQ.Worker.h"
#include "zmq/ZMQ.API.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

class TEchoWorker : public tz::TZMQWorker {
 public:
  TEchoWorker() : tz::TZMQWorker("echo") {}
  ~TEchoWorker() override { Stop(); }

 protected:
  void DoRequest(tz::PZFrame& AClient, tz::PZMessage& AMsg) override { Reply(*AClient, AMsg); }
};

class TWaitingClient : public tz::TZMQClient {
 public:
  ~TWaitingClient() override { Stop(); }

  // The first reply's first payload frame, or nothing after kPatience.
  bool WaitForReply(std::string& AText) {
    std::unique_lock<std::mutex> Lock(FLock);
    if (!FChanged.wait_for(Lock, kPatience, [&] { return FHasReply; })) return false;
    AText = FReply;
    return true;
  }

 protected:
  void DoReply(const std::string&, tz::PZMessage& AMsg) override {
    std::lock_guard<std::mutex> Guard(FLock);
    FReply = AMsg && AMsg->FrameCount() > 0 ? AMsg->PopString() : "";
    FHasReply = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;  // guards FReply, FHasReply
  std::condition_variable FChanged;
  std::string FReply;
  bool FHasReply = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: downstream_echo tcp://HOST:PORT\n";
    return 2;
  }
  const std::string Broker = argv[1];
  try {
    tz::LoadZeroMQ();
    auto Worker = tz::TZMQProtocol::Create<TEchoWorker>();
    if (!Worker->Connect(Broker)) throw std::runtime_error("the worker cannot connect to " + Broker);
    const auto Deadline = std::chrono::steady_clock::now() + kPatience;
    while (Worker->SelfId().empty() && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Worker->SelfId().empty()) throw std::runtime_error("the broker did not answer the worker's Ready");
    std::cout << "worker registered for \"echo\" as " << Worker->SelfId() << "\n";

    auto Client = tz::TZMQProtocol::Create<TWaitingClient>();
    if (!Client->Connect(Broker)) throw std::runtime_error("the client cannot connect to " + Broker);
    const std::string Sent = "hello from downstream";
    Client->SendRequest("echo", {&Sent, 1});
    std::string Reply;
    if (!Client->WaitForReply(Reply)) throw std::runtime_error("no reply within 10 s");
    std::cout << "reply: " << Reply << "\n";
    return Reply == Sent ? 0 : 1;
  } catch (const std::exception& E) {
    std::cerr << "error: " << E.what() << "\n";
    return 1;
  }
}
