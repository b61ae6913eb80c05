// TTarnixBroker: the program's broker. Every client message goes to every registered
// worker (provided the service it names has a member) and every worker reply goes back to
// the client it names; every log line of the engine goes to the broker's line sink
// (standard output unless SetLineSink says otherwise), as the registries' lines do.
//
// Life cycle: TZMQProtocol::Create<TTarnixBroker>() (the log listener is subscribed before
// the engine thread starts, so no line is lost), Bind("tcp://*:7337"), and destroy it from
// the thread that created it: the listener is unsubscribed, then the engine stops.
#pragma once

#include "broker/ZMQ.BrokerProtocol.h"
#include "platform/MessageManager.h"

namespace tz {

class TTarnixBroker : public TZMQBrokerProtocol {
 public:
  TTarnixBroker();
  ~TTarnixBroker() override;

  // Writes the text of AMessage as one line to the line sink. Runs on the publishing
  // thread.
  void LogMessageListener(const void* ASender, const TZMQLogMessage& AMessage);

 protected:
  // Answer Forward and change nothing else.
  void DoRecvFromClient(const std::string& AService, const std::string& ASentFromId, const TZFrame& ASentFrom,
                        PZMessage& AMsg, TZMQAction& AAction, std::string& ASendToId) override;
  void DoRecvFromWorker(const std::string& AService, const std::string& ASentFromId, const TZFrame& ASentFrom,
                        PZMessage& AMsg, TZMQAction& AAction) override;

 private:
  plat::TSubscription FListener;
};

}  // namespace tz
