// What the engine, the broker and the application all speak: the protocol commands
// carried in every message, the actions a broker hook may choose, the engine's states,
// and the log message through which the engine reports what it does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/MessageManager.h"

namespace tz {

// A protocol command: one byte on the wire, in a frame of exactly one byte. No member has
// the value 0.
enum class TZMQCommand : std::uint8_t {
  Ready = 1,          // worker to broker: announces itself for a service; broker's answer carries its id
  Heartbeat = 2,      // both ways: liveness; from a worker it may carry the worker's load
  Disconnect = 3,     // from a worker: leaving; to a connecting engine: disconnect and reconnect
  WorkerMessage = 4,  // worker to broker: a reply to a client
  ClientMessage = 5,  // client to broker, broker to worker, broker to client
};

// What a broker hook decides for a received message.
enum class TZMQAction : std::uint8_t {
  Discard = 1,  // drop it
  Forward = 2,  // a client message to every registered worker; a worker message to the client it names
  SendTo = 3,   // a client message to one worker: the one named, or the least-loaded of the service
};

enum class TZMQState : std::uint8_t {
  Idle = 0,
  Bind = 1,
  Connect = 2,
  Connected = 3,
  Disconnect = 4,
  Disconnected = 5,
  Shutdown = 6,
};

// One log line of the engine, published through the process-wide message manager.
class TZMQLogMessage : public plat::TMessageBase {
 public:
  explicit TZMQLogMessage(std::string AText) : FText(std::move(AText)) {}
  const std::string& Text() const noexcept { return FText; }

 private:
  const std::string FText;
};

// Publishes AText as a TZMQLogMessage with no sender, synchronously on this thread; the
// message is freed once every listener has run (at once when nobody listens).
void LogMessage(std::string AText);

}  // namespace tz
