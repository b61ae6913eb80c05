#include "zmq/ZMQ.API.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/Exceptions.h"

namespace {

// Each case runs in a fresh process of its own (ctest runs every case separately, and the
// cases that load a stand-in library run in a child process besides), because the binding
// is process-wide state.

std::array<const void*, 22> BoundPointers() {
  // The order matters: the missing-entry-point checks treat a position here as the position in the
  // lookup sequence. Counting from 0, zmq_bind is 13 and zmq_curve_keypair is 21, the last. Moving
  // an entry means changing the indexes passed by those tests.
  return {
      reinterpret_cast<void*>(tz::zmq_ctx_new),    reinterpret_cast<void*>(tz::zmq_ctx_term),
      reinterpret_cast<void*>(tz::zmq_msg_init),   reinterpret_cast<void*>(tz::zmq_msg_init_size),
      reinterpret_cast<void*>(tz::zmq_msg_send),   reinterpret_cast<void*>(tz::zmq_msg_recv),
      reinterpret_cast<void*>(tz::zmq_msg_close),  reinterpret_cast<void*>(tz::zmq_msg_data),
      reinterpret_cast<void*>(tz::zmq_msg_size),   reinterpret_cast<void*>(tz::zmq_socket),
      reinterpret_cast<void*>(tz::zmq_close),      reinterpret_cast<void*>(tz::zmq_setsockopt),
      reinterpret_cast<void*>(tz::zmq_getsockopt), reinterpret_cast<void*>(tz::zmq_bind),
      reinterpret_cast<void*>(tz::zmq_connect),    reinterpret_cast<void*>(tz::zmq_unbind),
      reinterpret_cast<void*>(tz::zmq_disconnect), reinterpret_cast<void*>(tz::zmq_sendmsg),
      reinterpret_cast<void*>(tz::zmq_recvmsg),    reinterpret_cast<void*>(tz::zmq_poll),
      reinterpret_cast<void*>(tz::zmq_z85_decode), reinterpret_cast<void*>(tz::zmq_curve_keypair),
  };
}

// Runs the load with stdout captured, so that the printed line and the exception can be compared
// separately. AError becomes "ClassName: Message" on a plat::Exception and is left untouched when
// the load succeeds.
std::string LoadAndCapture(std::string& AError) {
  testing::internal::CaptureStdout();
  try {
    tz::LoadZeroMQ();
  } catch (const plat::Exception& E) {
    AError = std::string(E.ClassName()) + ": " + E.Message();
  }
  return testing::internal::GetCapturedStdout();
}

TEST(ZMQAPI, BindsAllEntryPointsOfTheRealLibrary) {
  // An override left in the environment would replace the default name expected below.
  unsetenv(tz::ZMQ_LIB_ENVIRONMENT_VARIABLE);
  EXPECT_EQ(tz::ZeroMQLibraryName(), "libzmq.so.5");
  tz::LoadZeroMQ();
  ASSERT_NE(tz::ZeroMQHandle(), nullptr);
  const auto Pointers = BoundPointers();
  for (const void* P : Pointers) EXPECT_NE(P, nullptr);
  // The optional entry points too, when the library has them (libzmq 4.2 and later).
  EXPECT_NE(tz::zmq_z85_encode, nullptr);
  EXPECT_NE(tz::zmq_curve_public, nullptr);
  EXPECT_NE(tz::zmq_msg_more, nullptr);

  // A second load changes nothing.
  void* Handle = tz::ZeroMQHandle();
  auto* CtxNew = tz::zmq_ctx_new;
  tz::LoadZeroMQ();
  EXPECT_EQ(tz::ZeroMQHandle(), Handle);
  EXPECT_EQ(tz::zmq_ctx_new, CtxNew);

  // The bound functions work: a message round trip through an inproc pair.
  void* Ctx = tz::zmq_ctx_new();
  ASSERT_NE(Ctx, nullptr);
  void* A = tz::zmq_socket(Ctx, tz::ZMQ_PAIR);
  void* B = tz::zmq_socket(Ctx, tz::ZMQ_PAIR);
  ASSERT_EQ(tz::zmq_bind(A, "inproc://api-test"), 0);
  ASSERT_EQ(tz::zmq_connect(B, "inproc://api-test"), 0);
  // An inproc message stays inside the process, so the round trip needs no network or free port.
  tz::zmq_msg_t Out{}, In{};
  tz::zmq_msg_init_size(&Out, 5);
  memcpy(tz::zmq_msg_data(&Out), "hello", 5);
  EXPECT_EQ(tz::zmq_sendmsg(A, &Out, 0), 5);
  tz::zmq_msg_close(&Out);
  tz::zmq_pollitem_t Item{B, 0, tz::ZMQ_POLLIN, 0};
  // Waits up to 1000 milliseconds; the result is the number of items with events, here the single
  // socket B.
  EXPECT_EQ(tz::zmq_poll(&Item, 1, 1000), 1);
  EXPECT_EQ(Item.revents & tz::ZMQ_POLLIN, tz::ZMQ_POLLIN);
  tz::zmq_msg_init(&In);
  EXPECT_EQ(tz::zmq_recvmsg(B, &In, 0), 5);
  EXPECT_EQ(std::string(static_cast<char*>(tz::zmq_msg_data(&In)), tz::zmq_msg_size(&In)), "hello");
  // Starts at 1 so that the 0 expected below can only come from the call, which reports that no
  // further message part follows.
  std::int64_t More = 1;
  size_t Size = sizeof More;
  EXPECT_EQ(tz::zmq_getsockopt(B, tz::ZMQ_RCVMORE, &More, &Size), 0);
  EXPECT_EQ(More, 0);
  tz::zmq_msg_close(&In);
  // With zero linger, unsent messages are dropped on close. zmq_ctx_term blocks until the
  // context's sockets are closed, so both closes come first.
  int Linger = 0;
  tz::zmq_setsockopt(A, tz::ZMQ_LINGER, &Linger, sizeof Linger);
  tz::zmq_setsockopt(B, tz::ZMQ_LINGER, &Linger, sizeof Linger);
  tz::zmq_close(A);
  tz::zmq_close(B);
  tz::zmq_ctx_term(Ctx);

  tz::UnloadZeroMQ();
  EXPECT_EQ(tz::ZeroMQHandle(), nullptr);
}

// Unloads twice, so both the first call and a repeated one must leave the handle null.
TEST(ZMQAPI, UnloadWhenNothingIsLoadedDoesNothing) {
  tz::UnloadZeroMQ();
  EXPECT_EQ(tz::ZeroMQHandle(), nullptr);
  tz::UnloadZeroMQ();
  EXPECT_EQ(tz::ZeroMQHandle(), nullptr);
}

TEST(ZMQAPI, MissingLibraryFileIsReportedWordForWord) {
  setenv(tz::ZMQ_LIB_ENVIRONMENT_VARIABLE, "libzmq-not-here.so.5", 1);
  std::string Error;
  const std::string Output = LoadAndCapture(Error);
  const std::string Line = "Load libzmq-not-here.so.5 failed.  You must deploy the library with your module.";
  EXPECT_EQ(Output, Line + "\n");
  EXPECT_EQ(Error, "Exception: " + Line);
  // When the file itself can't be opened, neither a handle nor the first entry point is set,
  // unlike a missing entry point, where the handle stays non-null.
  EXPECT_EQ(tz::ZeroMQHandle(), nullptr);
  EXPECT_EQ(tz::zmq_ctx_new, nullptr);
}

// In a child process: loads a stand-in library that lacks AMissing and checks the report,
// which entry points were bound, and that none after the missing one was looked up.
void CheckMissingEntryPointAndExit(const char* ALibrary, const char* AMissing, size_t AMissingIndex) {
  setenv(tz::ZMQ_LIB_ENVIRONMENT_VARIABLE, ALibrary, 1);
  std::string Error;
  const std::string Output = LoadAndCapture(Error);
  const std::string Line = std::string(AMissing) + " is not found";
  const auto Pointers = BoundPointers();
  bool Ok = Output == Line + "\n" && Error == "Exception: " + Line && tz::ZeroMQHandle() != nullptr;
  // A pointer must be set exactly when its index is below the missing one: for index 13, entries 0
  // to 12 are bound and 13 to 21 are null.
  for (size_t I = 0; I < Pointers.size(); ++I) Ok = Ok && ((Pointers[I] != nullptr) == (I < AMissingIndex));
  // On a mismatch the captured texts go to stderr instead, so the parent's failure message shows
  // what was actually reported.
  fprintf(stderr, "%s", Ok ? "checked" : ("output [" + Output + "] error [" + Error + "]").c_str());
  exit(Ok ? 0 : 1);
}

TEST(ZMQAPI, MissingLastEntryPointIsNamed) {
  // The threadsafe style re-executes the test binary for the child, so it starts with nothing
  // bound instead of inheriting the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckMissingEntryPointAndExit(FAKE_ZMQ_NO_CURVE_KEYPAIR, "zmq_curve_keypair", 21),
              testing::ExitedWithCode(0), "checked");
}

TEST(ZMQAPI, NothingAfterAMissingEntryPointIsLookedUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckMissingEntryPointAndExit(FAKE_ZMQ_NO_BIND, "zmq_bind", 13), testing::ExitedWithCode(0),
              "checked");
}

}  // namespace
