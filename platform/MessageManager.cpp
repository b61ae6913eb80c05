#include "platform/MessageManager.h"

#include <algorithm>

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

TMessageManager::TSubscriptionId TMessageManager::SubscribeToMessage(std::type_index AMessageClass,
                                                                     TListener AListener) {
  std::lock_guard<std::mutex> Guard(FLock);
  auto Sub = std::make_shared<TSubscription>();
  Sub->Id = FNextId++;
  Sub->Listener = std::move(AListener);
  FListeners[AMessageClass].push_back(Sub);
  return Sub->Id;
}

void TMessageManager::Unsubscribe(std::type_index AMessageClass, TSubscriptionId AId) {
  std::unique_lock<std::mutex> Guard(FLock);
  auto It = FListeners.find(AMessageClass);
  if (It == FListeners.end()) return;
  auto& List = It->second;
  auto Pos = std::find_if(List.begin(), List.end(), [&](const PSubscription& S) { return S->Id == AId; });
  if (Pos == List.end()) return;
  PSubscription Sub = *Pos;
  List.erase(Pos);
  Sub->Active = false;
  // Calls on this very thread (the listener removing itself) are ours to finish.
  int Own = static_cast<int>(std::count(GActiveCalls.begin(), GActiveCalls.end(), Sub.get()));
  FCallEnded.wait(Guard, [&] { return Sub->Calls <= Own; });
}

void TMessageManager::SendMessage(const void* ASender, std::unique_ptr<TMessageBase> AMessage) {
  if (AMessage) SendMessage(ASender, *AMessage);
}

void TMessageManager::SendMessage(const void* ASender, const TMessageBase& AMessage) {
  std::vector<PSubscription> Targets;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    auto It = FListeners.find(typeid(AMessage));
    if (It == FListeners.end() || It->second.empty()) return;
    Targets = It->second;
  }
  for (const PSubscription& Sub : Targets) {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      if (!Sub->Active) continue;  // removed during this delivery
      ++Sub->Calls;
    }
    GActiveCalls.push_back(Sub.get());
    struct TCallEnd {
      TMessageManager* Self;
      TSubscription* Sub;
      ~TCallEnd() {
        GActiveCalls.pop_back();
        std::lock_guard<std::mutex> Guard(Self->FLock);
        --Sub->Calls;
        if (!Sub->Active) Self->FCallEnded.notify_all();
      }
    } End{this, Sub.get()};
    Sub->Listener(ASender, AMessage);
  }
}

}  // namespace plat
