/*
 * Pins the numeric values of the ZMQ enums and checks that LogMessage prints nothing without a
 * subscriber and otherwise calls the handler on the publishing thread.
 */
#include "protocol/ZMQ.Shared.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ZMQShared, VocabularyValuesAreTheWireValues) {
  EXPECT_EQ(static_cast<int>(tz::TZMQCommand::Ready), 1);
  EXPECT_EQ(static_cast<int>(tz::TZMQCommand::Heartbeat), 2);
  EXPECT_EQ(static_cast<int>(tz::TZMQCommand::Disconnect), 3);
  EXPECT_EQ(static_cast<int>(tz::TZMQCommand::WorkerMessage), 4);
  EXPECT_EQ(static_cast<int>(tz::TZMQCommand::ClientMessage), 5);
  // A wider underlying type would pass the value checks above and fail only here.
  EXPECT_EQ(sizeof(tz::TZMQCommand), 1u);
  EXPECT_EQ(static_cast<int>(tz::TZMQAction::Discard), 1);
  EXPECT_EQ(static_cast<int>(tz::TZMQAction::SendTo), 3);
  EXPECT_EQ(static_cast<int>(tz::TZMQState::Idle), 0);
  EXPECT_EQ(static_cast<int>(tz::TZMQState::Shutdown), 6);
}

TEST(ZMQShared, LogMessageWithoutListenersPrintsNothing) {
  testing::internal::CaptureStdout();
  tz::LogMessage("nobody hears this");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ZMQShared, ListenerReceivesEveryTextOnceInOrderPerThread) {
  auto& Manager = plat::TMessageManager::DefaultManager();
  std::mutex Lock;
  std::vector<std::string> Texts;
  std::vector<std::thread::id> Threads;
  auto Subscription =
      Manager.SubscribeToMessage<tz::TZMQLogMessage>([&](const void* ASender, const tz::TZMQLogMessage& M) {
        EXPECT_EQ(ASender, nullptr);
        // The handler runs on Other as well as on the test's own thread.
        std::lock_guard<std::mutex> G(Lock);
        Texts.push_back(M.Text());
        Threads.push_back(std::this_thread::get_id());
      });
  tz::LogMessage("Broker is active at tcp://*:7337");
  std::thread Other([] { tz::LogMessage("Error! Recv error"); });
  // Read before join, because a joined std::thread reports the default id, which matches no
  // running thread.
  const auto OtherId = Other.get_id();
  // Joining here fixes the second text's place before the third and lets the vectors be read below
  // without Lock.
  Other.join();
  tz::LogMessage("Error! Exception [x]");
  // Ends delivery, so the fourth message must not appear among the three expected texts.
  Subscription.Reset();
  tz::LogMessage("after unsubscription");
  EXPECT_EQ(Texts, (std::vector<std::string>{"Broker is active at tcp://*:7337", "Error! Recv error",
                                             "Error! Exception [x]"}));
  // Stops the test here on a wrong count, before Threads[1] could index past the end.
  ASSERT_EQ(Threads.size(), 3u);
  EXPECT_EQ(Threads[1], OtherId);  // delivered on the publishing thread
  EXPECT_EQ(Threads[0], std::this_thread::get_id());
}

}  // namespace
