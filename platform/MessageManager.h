// The process-wide publish/subscribe message manager.
//
// Listeners subscribe for one message class and are called synchronously, on the
// publishing thread, for every message of exactly that class (listeners of a base class
// are not called). A message sent with ownership is freed once every listener has run,
// also when nobody listens.
//
// Thread safety: every operation may be called from any thread. Unsubscribe() guarantees
// that the listener is not called afterwards: it waits for calls in progress on other
// threads to return, so an object may unsubscribe in its destructor and then go. A
// listener may unsubscribe itself (or another listener) while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace plat {

// Base class of every message object.
class TMessageBase {
 public:
  virtual ~TMessageBase() = default;
};

class TMessageManager {
 public:
  // ASender is whatever the publisher passes (null for "no sender").
  using TListener = std::function<void(const void* ASender, const TMessageBase& AMessage)>;
  using TSubscriptionId = std::int64_t;

  TMessageManager() = default;
  TMessageManager(const TMessageManager&) = delete;
  TMessageManager& operator=(const TMessageManager&) = delete;

  // The single default instance of the process.
  static TMessageManager& DefaultManager();

  TSubscriptionId SubscribeToMessage(std::type_index AMessageClass, TListener AListener);

  // Subscribes a listener that takes the concrete message class.
  template <class TMessage, class F>
  TSubscriptionId SubscribeToMessage(F&& AListener) {
    return SubscribeToMessage(
        typeid(TMessage), [L = std::forward<F>(AListener)](const void* ASender, const TMessageBase& AMessage) {
          L(ASender, static_cast<const TMessage&>(AMessage));
        });
  }

  // Removes the subscription; unknown ids are ignored. Returns after every call of the
  // listener on other threads has returned.
  void Unsubscribe(std::type_index AMessageClass, TSubscriptionId AId);

  // Delivers AMessage to the listeners of its exact class, then frees it.
  void SendMessage(const void* ASender, std::unique_ptr<TMessageBase> AMessage);
  // Delivers AMessage; the caller keeps it.
  void SendMessage(const void* ASender, const TMessageBase& AMessage);

 private:
  struct TSubscription {
    TSubscriptionId Id;
    TListener Listener;
    bool Active = true;  // guarded by FLock
    int Calls = 0;       // calls in progress; guarded by FLock
  };
  using PSubscription = std::shared_ptr<TSubscription>;

  std::mutex FLock;                  // guards FListeners, FNextId and every TSubscription's state
  std::condition_variable FCallEnded;  // signalled when a call of an inactive listener returns
  std::unordered_map<std::type_index, std::vector<PSubscription>> FListeners;
  TSubscriptionId FNextId = 1;
};

}  // namespace plat
