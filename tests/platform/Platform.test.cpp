/*
 * Exercises the platform layer: error descriptions, a thread base class, message delivery, console
 * output and signals, dynamic libraries and page ranges. Outside the console cases each test works
 * on objects of its own. The console cases share the process's standard output, its signal
 * handlers and the plat::Control_C flag: the first signal case expects the flag clear and leaves
 * it set, and the later two clear it before they wait. What happens on other threads is observed
 * through atomics, a promise and polling with ptest::Eventually.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/Console.h"
#include "platform/DynamicLibrary.h"
#include "platform/Pages.h"
#include "platform/Exceptions.h"
#include "platform/MessageManager.h"
#include "platform/Thread.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// Standard exceptions are mapped too: std::bad_alloc becomes EOutOfMemory with a fixed text, while
// std::runtime_error("m5") becomes a plain Exception that keeps its message.
TEST(Exceptions, ClassNamesAndDescriptions) {
  struct {
    std::exception_ptr Error;
    const char* ClassName;
    const char* Message;
  } Cases[] = {
      {std::make_exception_ptr(plat::Exception("m1")), "Exception", "m1"},
      {std::make_exception_ptr(plat::EArgumentOutOfRangeException("m2")), "EArgumentOutOfRangeException",
       "m2"},
      {std::make_exception_ptr(plat::EListError("m3")), "EListError", "m3"},
      {std::make_exception_ptr(plat::EConvertError("m4")), "EConvertError", "m4"},
      {std::make_exception_ptr(std::bad_alloc()), "EOutOfMemory", "Out of memory"},
      {std::make_exception_ptr(std::runtime_error("m5")), "Exception", "m5"},
  };
  for (const auto& C : Cases) {
    plat::TErrorDescription D = plat::DescribeError(C.Error);
    EXPECT_EQ(D.ClassName, C.ClassName);
    EXPECT_EQ(D.Message, C.Message);
  }
  // The argument errors share a base, as callers catch them together.
  EXPECT_THROW(throw plat::EArgumentNilException("x"), plat::EArgumentException);
}

TEST(Exceptions, AssertionFailureIsAnExceptionNamingTheModule) {
  try {
    plat::Assert(false, "Some.Module");
    // Reached only if Assert returns; without it the test would pass when nothing is thrown.
    ADD_FAILURE();
  } catch (const plat::EAssertionFailed& E) {
    EXPECT_EQ(E.Message(), "Assertion failure (Some.Module)");
    EXPECT_STREQ(E.ClassName(), "EAssertionFailed");
  }
  EXPECT_NO_THROW(plat::Assert(true, "Some.Module"));
}

// Counts the passes of its loop, can end itself with an error, and records what the end hook sees.
class TRecordingThread : public plat::TThread {
 public:
  explicit TRecordingThread(bool AFail) : FFail(AFail) {}
  // Stops the run while this class's members still exist. The base destructor would be too late,
  // as Execute and DoTerminate use those members.
  ~TRecordingThread() override { Stop(); }
  std::atomic<int> Passes{0};
  std::atomic<bool> EndHookSawError{false};
  std::atomic<bool> EndHookRan{false};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++Passes;
      // Passes is already raised here, so passes 1 and 2 sleep, the third throws, and the count
      // stays at 3.
      if (FFail && Passes == 3) throw plat::EListError("boom");
      Sleep(1);
    }
  }
  // The hook reads FatalException(), so the error must be stored before the hook runs. EndHookRan
  // is set last: whoever sees it true also sees the final EndHookSawError.
  void DoTerminate() override {
    EndHookSawError = FatalException() != nullptr;
    EndHookRan = true;
  }

 private:
  const bool FFail;
};

TEST(TThread, RunsOnlyAfterStartAndStopsOnTerminate) {
  TRecordingThread T(false);
  // Gives a thread that was started too early time to make a pass, so that the zero below means
  // something.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(T.Passes, 0);  // not started by construction
  T.Start();
  ASSERT_TRUE(ptest::Eventually([&] { return T.Passes >= 2; }));
  // The checks that follow do not wait, so Stop has to return only after the run and its end hook
  // are over.
  T.Stop();
  EXPECT_TRUE(T.Finished());
  EXPECT_TRUE(T.EndHookRan);
  EXPECT_FALSE(T.EndHookSawError);
  EXPECT_EQ(T.FatalException(), nullptr);
  // A finished thread cannot be started a second time.
  EXPECT_THROW(T.Start(), plat::EInvalidOperation);
}

TEST(TThread, TheErrorThatEndedTheRunIsKept) {
  TRecordingThread T(true);
  T.Start();
  // Nobody asks this thread to stop; it ends by its own throw. WaitFor returns normally, and the
  // error is read from FatalException() instead.
  T.WaitFor();
  EXPECT_TRUE(T.EndHookSawError);
  EXPECT_EQ(plat::DescribeError(T.FatalException()).Message, "boom");
  EXPECT_EQ(T.Passes, 3);
}

TEST(TThread, NeverStartedThreadIsDestroyedQuietly) {
  TRecordingThread T(false);
  // With no run to wait for, WaitFor must return instead of blocking, and Finished() stays false
  // because nothing ran. The destructor's Stop then meets the same never started thread.
  T.WaitFor();
  EXPECT_FALSE(T.Finished());
  EXPECT_GE(plat::TThread::ProcessorCount(), 1);
}

// A message that reports its own destruction through an optional counter. The counter is not owned
// and must outlive the message; null turns counting off.
struct TPing : plat::TMessageBase {
  explicit TPing(int AValue, std::atomic<int>* AFreed = nullptr) : Value(AValue), Freed(AFreed) {}
  ~TPing() override {
    if (Freed) ++*Freed;
  }
  int Value;
  std::atomic<int>* Freed;
};
// Same data as TPing but another class, which is what shows whether delivery looks at the exact
// type.
struct TSubPing : TPing {
  using TPing::TPing;
};

TEST(TMessageManager, DeliversToExactClassOnlyAndFreesAfterDelivery) {
  plat::TMessageManager M;
  std::vector<int> Pings, SubPings;
  // Subscriptions are declared after the manager throughout these tests, so they are destroyed,
  // and thereby ended, before it.
  auto A = M.SubscribeToMessage<TPing>([&](const void*, const TPing& P) { Pings.push_back(P.Value); });
  auto B =
      M.SubscribeToMessage<TSubPing>([&](const void*, const TSubPing& P) { SubPings.push_back(P.Value); });
  std::atomic<int> Freed{0};
  M.SendMessage(nullptr, std::make_unique<TPing>(1, &Freed));
  M.SendMessage(nullptr, std::make_unique<TSubPing>(2, &Freed));
  M.SendMessage(nullptr, std::make_unique<TPing>(3, &Freed));
  EXPECT_EQ(Pings, (std::vector<int>{1, 3}));
  EXPECT_EQ(SubPings, (std::vector<int>{2}));
  // Read without waiting: each message is gone by the time its SendMessage returns.
  EXPECT_EQ(Freed, 3);
  A.Reset();
  B.Reset();
  M.SendMessage(nullptr, std::make_unique<TPing>(4, &Freed));  // nobody listens: freed at once
  EXPECT_EQ(Freed, 4);
  EXPECT_EQ(Pings.size(), 2u);
  A.Reset();  // twice: ignored
}

TEST(TMessageManager, AListenerRemovedDuringDeliveryIsNotCalledAfterwards) {
  plat::TMessageManager M;
  int SecondCalls = 0;
  // Declared before First so that First's listener can refer to it, and filled only afterwards. On
  // the second message it is already empty, and Reset does nothing.
  plat::TSubscription Second;
  const auto First = M.SubscribeToMessage<TPing>([&](const void*, const TPing&) { Second.Reset(); });
  Second = M.SubscribeToMessage<TPing>([&](const void*, const TPing&) { ++SecondCalls; });
  M.SendMessage(nullptr, std::make_unique<TPing>(1));
  M.SendMessage(nullptr, std::make_unique<TPing>(2));
  EXPECT_EQ(SecondCalls, 0);
}

// Entered proves that the listener is running before Reset is called, so Reset meets a call in
// progress.
TEST(TMessageManager, EndingASubscriptionWaitsForACallInProgressOnAnotherThread) {
  plat::TMessageManager M;
  std::promise<void> Entered;
  std::atomic<bool> Release{false}, Returned{false};
  auto Subscription = M.SubscribeToMessage<TPing>([&](const void*, const TPing&) {
    Entered.set_value();
    while (!Release) std::this_thread::sleep_for(1ms);
    // Keeps the call going while the main thread enters Reset; a Reset that did not wait would
    // most likely find Returned still false.
    std::this_thread::sleep_for(20ms);
    Returned = true;
  });
  std::thread Publisher([&] { M.SendMessage(nullptr, std::make_unique<TPing>(1)); });
  Entered.get_future().wait();
  // Must come before Reset: Reset waits for the listener, and the listener waits for Release.
  Release = true;
  Subscription.Reset();
  EXPECT_TRUE(Returned);  // the listener's object could go now
  Publisher.join();
}

TEST(TMessageManager, ASubscriptionLastsAsLongAsItsOwnerHoldsIt) {
  plat::TMessageManager M;
  int Calls[3] = {};
  auto Listen = [&](int AIndex) {
    // The index is captured by value because the listener outlives this call's parameter.
    return M.SubscribeToMessage<TPing>([&Calls, AIndex](const void*, const TPing&) { ++Calls[AIndex]; });
  };
  auto Publish = [&] { M.SendMessage(nullptr, TPing(0)); };
  plat::TSubscription Kept;
  {
    plat::TSubscription Made = Listen(0);
    plat::TSubscription Constructed(std::move(Made));
    Kept = std::move(Constructed);  // the ends of the moved-from owners end nothing
    EXPECT_FALSE(Made);
    EXPECT_FALSE(Constructed);
  }
  try {
    // Unwinding destroys this owner, which ends the subscription, so Calls[1] stays 0.
    const plat::TSubscription Unwound = Listen(1);
    throw std::runtime_error("an error between subscribing and unsubscribing");
  } catch (const std::runtime_error&) {
  }
  Publish();
  EXPECT_EQ(Calls[0], 1);
  EXPECT_EQ(Calls[1], 0);
  Kept = Listen(2);  // ends the subscription it held
  Publish();
  EXPECT_EQ(Calls[0], 1);
  EXPECT_EQ(Calls[2], 1);
  EXPECT_TRUE(Kept);
  Kept.Reset();
  Publish();
  EXPECT_EQ(Calls[2], 1);
  EXPECT_FALSE(Kept);
}

TEST(TMessageManager, PublicationOrderPerThreadIsKept) {
  plat::TMessageManager M;
  std::mutex Lock;
  std::vector<int> Seen[2];
  const auto Subscription = M.SubscribeToMessage<TPing>([&](const void*, const TPing& P) {
    std::lock_guard<std::mutex> G(Lock);
    // The value carries both publisher and position: 100042 is message 42 of thread 1. The 2000
    // messages per thread stay well below the factor of 100000.
    Seen[P.Value / 100000].push_back(P.Value % 100000);
  });
  auto Publish = [&](int AThread) {
    for (int I = 0; I < 2000; ++I) M.SendMessage(nullptr, std::make_unique<TPing>(AThread * 100000 + I));
  };
  std::thread T0(Publish, 0), T1(Publish, 1);
  T0.join();
  T1.join();
  for (auto& S : Seen) {
    ASSERT_EQ(S.size(), 2000u);
    // Together with the exact count this shows order within each publisher; nothing is required
    // about how the two interleave.
    EXPECT_TRUE(std::is_sorted(S.begin(), S.end()));
  }
}

TEST(Console, WriteLineWritesWholeLinesAtOnce) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  // Keeps the real standard output so that it can be put back after the writers are joined.
  const int Saved = dup(STDOUT_FILENO);
  dup2(Pipe[1], STDOUT_FILENO);
  std::thread A([] {
    for (int I = 0; I < 200; ++I) plat::WriteLine(std::string(100, 'a'));
  });
  std::thread B([] {
    for (int I = 0; I < 200; ++I) plat::WriteLine(std::string(100, 'b'));
  });
  std::string Output;
  char Buf[4096];
  size_t Expected = 400 * 101;
  // Counts bytes instead of reading to the end of the file, which would not come while this
  // process itself holds the write end open.
  while (Output.size() < Expected) {
    ssize_t N = read(Pipe[0], Buf, sizeof Buf);  // unbuffered: the lines are in the pipe already
    ASSERT_GT(N, 0);
    Output.append(Buf, static_cast<size_t>(N));
  }
  A.join();
  B.join();
  dup2(Saved, STDOUT_FILENO);
  close(Saved);
  close(Pipe[0]);
  close(Pipe[1]);
  // Steps line by line; a line broken into by the other thread would show up as mixed letters.
  for (size_t Pos = 0; Pos < Output.size(); Pos += 101) {
    const std::string Line = Output.substr(Pos, 101);
    EXPECT_TRUE(Line == std::string(100, 'a') + "\n" || Line == std::string(100, 'b') + "\n") << Line;
  }
}

TEST(Console, SigintAndSigtermSetTheFlag) {
  plat::InstallCtrlCHandler();
  EXPECT_FALSE(plat::Control_C);
  // raise returns only after the handler has run, so the flag can be checked at once.
  raise(SIGTERM);
  EXPECT_TRUE(plat::Control_C);
  const auto Start = std::chrono::steady_clock::now();
  plat::WaitForCtrlC();  // already set: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 20ms);
}

TEST(Console, WaitForCtrlCReturnsSoonAfterSigint) {
  plat::InstallCtrlCHandler();
  // An earlier signal may have left the flag set, and the wait would then return immediately.
  plat::Control_C = false;
  std::thread Presser([] {
    std::this_thread::sleep_for(50ms);
    // Sent to the process, so the handler may run on either thread; the waiting thread must notice
    // the flag in both cases.
    kill(getpid(), SIGINT);
  });
  const auto Start = std::chrono::steady_clock::now();
  plat::WaitForCtrlC();
  const auto Waited = std::chrono::steady_clock::now() - Start;
  Presser.join();
  // Slightly under 50 ms, because the other thread's sleep can begin before Start is taken.
  EXPECT_GE(Waited, 45ms);
  EXPECT_LT(Waited, 1000ms);
}

// The reload runs on the waiting thread, once for the SIGHUP that came, and the wait still
// ends on SIGINT.
TEST(Console, WaitForCtrlCWithAReloadCallsItForSighupOnTheWaitingThread) {
  plat::InstallCtrlCHandler();
  plat::Control_C = false;
  std::atomic<int> Reloads{0};
  std::thread::id ReloadThread;
  std::thread Presser([&] {
    // SIGHUP only once the wait has installed its handler: before, it ends the process.
    auto HangUpHandled = [] {
      struct sigaction Current {};
      // With a null new action sigaction only reads the current one.
      sigaction(SIGHUP, nullptr, &Current);
      return Current.sa_handler != SIG_DFL;
    };
    // If no handler appears, SIGHUP is not sent, and the test fails on the reload count instead of
    // the process ending.
    if (ptest::Eventually(HangUpHandled)) kill(getpid(), SIGHUP);
    // Holds SIGINT back until the reload has run. The result is ignored because SIGINT must follow
    // either way, or the wait would not end.
    ptest::Eventually([&] { return Reloads.load() > 0; });
    kill(getpid(), SIGINT);
  });
  plat::WaitForCtrlC([&] {
    ReloadThread = std::this_thread::get_id();
    ++Reloads;
  });
  Presser.join();
  EXPECT_EQ(Reloads, 1);
  EXPECT_EQ(ReloadThread, std::this_thread::get_id());
}

TEST(TDynamicLibrary, LoadsLooksUpAndReportsFailures) {
  // A failed load does not throw; it gives an object that is not loaded, with the reason in
  // LastError().
  plat::TDynamicLibrary Missing = plat::TDynamicLibrary::Load("libdoes-not-exist.so.0");
  EXPECT_FALSE(Missing.Loaded());
  EXPECT_NE(plat::TDynamicLibrary::LastError().find("libdoes-not-exist"), std::string::npos);
  plat::TDynamicLibrary C = plat::TDynamicLibrary::Load("libc.so.6");
  ASSERT_TRUE(C.Loaded());
  EXPECT_NE(C.Symbol("strlen"), nullptr);
  EXPECT_EQ(C.Symbol("no_such_symbol_here"), nullptr);
  // The move hands over the library, leaving C unloaded, so only Moved has something to free.
  plat::TDynamicLibrary Moved = std::move(C);
  EXPECT_FALSE(C.Loaded());
  EXPECT_TRUE(Moved.Free());
  EXPECT_FALSE(Moved.Loaded());
}

}  // namespace

// Ranges from the system in whole pages: zeroed, writable to their last byte, and beyond
// kHugePagesAbove whole and aligned 2 MiB (where huge pages can back them).
TEST(Pages, RangesAreZeroedWritableAndInWholePages) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  const std::size_t Page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kAbove = plat::kHugePagesAbove;
  static_assert(kAbove < kHuge && kAbove % 4096 == 0);
  // Sizes on both sides of each boundary: nothing, one page, the switch to huge pages, and one
  // huge page.
  for (std::size_t Size : {std::size_t(0), std::size_t(1), Page, Page + 1, kAbove - 1, kAbove, kAbove + 1,
                           kHuge / 2, kHuge - 1, kHuge, kHuge + 1, 5 * kHuge + 12345}) {
    const std::size_t Taken = plat::PagesSize(Size);
    // A request for 0 bytes still takes a page.
    EXPECT_GE(Taken, std::max<std::size_t>(Size, 1)) << Size;
    // kAbove itself stays in ordinary pages; kAbove + 1 already takes a whole 2 MiB, though it
    // asks for less.
    EXPECT_EQ(Taken >= kHuge, Size > kAbove) << Size;
    EXPECT_EQ(Taken % (Taken >= kHuge ? kHuge : Page), 0u) << Size;
    auto* P = static_cast<unsigned char*>(plat::AllocatePages(Size));
    if (Taken >= kHuge) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(P) % kHuge, 0u) << Size;
    }
    EXPECT_EQ(std::count(P, P + Taken, 0), static_cast<std::ptrdiff_t>(Taken)) << Size;
    // Writes up to Taken, not just Size, to reach the last byte of the rounded range. It also
    // leaves the memory dirty, so a later range that reused it unzeroed would fail the count
    // above.
    std::fill(P, P + Taken, 0xA5);
    // Takes the size that was requested, not the rounded one.
    plat::FreePages(P, Size);
  }
  plat::FreePages(nullptr, 1);
}
