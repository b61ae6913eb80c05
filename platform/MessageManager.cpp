/*
 * SendMessage copies the list of subscriptions for the message's class under FLock, then calls the
 * listeners one by one with the lock released, so that a listener may itself subscribe,
 * unsubscribe or send. Each entry counts its calls in progress; Unsubscribe marks the entry
 * inactive and waits for that count to fall. GActiveCalls tells it how many of those calls lie on
 * its own stack and must not be waited for.
 */
#include "platform/MessageManager.h"

#include <algorithm>
#include <utility>

namespace plat {

namespace {
// The subscriptions whose listener runs on this thread right now, innermost last, so that
// a listener unsubscribing itself does not wait for its own call to end.
thread_local std::vector<const void*> GActiveCalls;
}  // namespace

TMessageManager& TMessageManager::DefaultManager() {
  static TMessageManager Instance;
  return Instance;
}

TSubscription::TSubscription(TSubscription&& AOther) noexcept
    : FManager(std::exchange(AOther.FManager, nullptr)),
      FMessageClass(AOther.FMessageClass),
      FId(AOther.FId) {}

TSubscription& TSubscription::operator=(TSubscription&& AOther) noexcept {
  if (this != &AOther) {
    Reset();
    FManager = std::exchange(AOther.FManager, nullptr);
    FMessageClass = AOther.FMessageClass;
    FId = AOther.FId;
  }
  return *this;
}

void TSubscription::Reset() noexcept {
  // FManager is emptied before the call, so a second Reset() finds null and does nothing.
  if (TMessageManager* Manager = std::exchange(FManager, nullptr)) Manager->Unsubscribe(FMessageClass, FId);
}

TSubscription TMessageManager::SubscribeToMessage(std::type_index AMessageClass, TListener AListener) {
  TMutexLock Guard(FLock);
  auto Entry = std::make_shared<TEntry>();
  Entry->Id = FNextId++;
  Entry->Listener = std::move(AListener);
  FListeners[AMessageClass].push_back(Entry);
  return TSubscription(*this, AMessageClass, Entry->Id);
}

void TMessageManager::Unsubscribe(std::type_index AMessageClass, std::int64_t AId) {
  TMutexLock Guard(FLock);
  auto It = FListeners.find(AMessageClass);
  if (It == FListeners.end()) return;
  auto& List = It->second;
  auto Pos = std::find_if(List.begin(), List.end(), [&](const PEntry& S) { return S->Id == AId; });
  if (Pos == List.end()) return;
  // This reference keeps the entry alive through the wait, after the list has dropped its own.
  PEntry Sub = *Pos;
  List.erase(Pos);
  // From here no new call can start, so the count can only fall. With Calls at 3 and one of them
  // on this thread, the wait ends at 1.
  Sub->Active = false;
  // Calls on this very thread (the listener removing itself) are ours to finish.
  int Own = static_cast<int>(std::count(GActiveCalls.begin(), GActiveCalls.end(), Sub.get()));
  while (Sub->Calls > Own) FCallEnded.Wait(FLock);
}

void TMessageManager::SendMessage(const void* ASender, std::unique_ptr<TMessageBase> AMessage) {
  if (AMessage) SendMessage(ASender, *AMessage);
}

void TMessageManager::SendMessage(const void* ASender, const TMessageBase& AMessage) {
  std::vector<PEntry> Targets;
  {
    TMutexLock Guard(FLock);
    // typeid of a reference to a polymorphic object gives its dynamic class, which is the key.
    auto It = FListeners.find(typeid(AMessage));
    if (It == FListeners.end() || It->second.empty()) return;
    Targets = It->second;
  }
  for (const PEntry& Sub : Targets) {
    {
      TMutexLock Guard(FLock);
      if (!Sub->Active) continue;  // removed during this delivery
      ++Sub->Calls;
    }
    GActiveCalls.push_back(Sub.get());
    // A destructor does the counting down, so a listener that raises still lowers Calls and cannot
    // leave Unsubscribe waiting.
    struct TCallEnd {
      TMessageManager* Self;
      TEntry* Sub;
      ~TCallEnd() {
        GActiveCalls.pop_back();
        TMutexLock Guard(Self->FLock);
        --Sub->Calls;
        if (!Sub->Active) Self->FCallEnded.NotifyAll();
      }
    } End{this, Sub.get()};
    Sub->Listener(ASender, AMessage);
  }
}

}  // namespace plat
