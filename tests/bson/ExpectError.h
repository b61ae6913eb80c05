// Expects AAction to raise an E whose message is exactly AMessage.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace bsontest {

template <class E, class F>
void ExpectError(F&& AAction, const std::string& AMessage) {
  try {
    AAction();
    ADD_FAILURE() << "no error, expected: " << AMessage;
  } catch (const E& Error) {
    EXPECT_EQ(Error.Message(), AMessage);
  }
}

}  // namespace bsontest
