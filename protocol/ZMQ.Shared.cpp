/*
 * Wraps log text in a message and hands its ownership to the process-wide manager.
 */
#include "protocol/ZMQ.Shared.h"

#include <memory>

namespace tz {

void LogMessage(std::string AText) {
  plat::TMessageManager::DefaultManager().SendMessage(nullptr,
                                                      std::make_unique<TZMQLogMessage>(std::move(AText)));
}

}  // namespace tz
