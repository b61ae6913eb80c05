/*
 * Joins the process-wide log messages to the broker's line output and lets traffic in both
 * directions pass unaltered.
 */
#include "app/Server.Broker.h"

namespace tz {

TTarnixBroker::TTarnixBroker() {
  // The callback captures a bare this, so the subscription must not outlive the broker.
  FListener = plat::TMessageManager::DefaultManager().SubscribeToMessage<TZMQLogMessage>(
      [this](const void* ASender, const TZMQLogMessage& AMessage) { LogMessageListener(ASender, AMessage); });
}

TTarnixBroker::~TTarnixBroker() {
  FListener.Reset();
  // Stopped here, while this class's overrides still exist for the engine to call.
  Stop();
}

void TTarnixBroker::LogMessageListener(const void*, const TZMQLogMessage& AMessage) {
  WriteLine(AMessage.Text());
}

void TTarnixBroker::DoRecvFromClient(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                     TZMQAction& AAction, std::string&) {
  AAction = TZMQAction::Forward;
}

void TTarnixBroker::DoRecvFromWorker(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                     TZMQAction& AAction) {
  AAction = TZMQAction::Forward;
}

}  // namespace tz
