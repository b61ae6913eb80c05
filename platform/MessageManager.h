// The process-wide publish/subscribe message manager.
//
// Listeners subscribe for one message class and are called synchronously, on the
// publishing thread, for every message of exactly that class (listeners of a base class
// are not called). A message sent with ownership is freed once every listener has run,
// also when nobody listens.
//
// A subscription is owned by the TSubscription the subscribe call returns: the listener
// is removed when that owner goes (or is reset), also when an error unwinds past it.
//
// Thread safety: every operation may be called from any thread. Ending a subscription
// guarantees that the listener is not called afterwards: it waits for calls in progress
// on other threads to return, so an object may end its subscription in its destructor and
// then go. A listener may end its own subscription (or another's) while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"

namespace plat {

class TMessageManager;

// Base class of every message object.
class TMessageBase {
 public:
  virtual ~TMessageBase() = default;
};

// Owns one subscription of a TMessageManager, which must outlive it. Move-only; empty
// when default-constructed or moved from. Use one owner from one thread at a time.
class TSubscription {
 public:
  TSubscription() = default;
  TSubscription(TSubscription&& AOther) noexcept;
  // Ends the subscription held so far, then takes AOther's.
  TSubscription& operator=(TSubscription&& AOther) noexcept;
  ~TSubscription() { Reset(); }

  // Ends the subscription now and leaves the owner empty (nothing when it is empty).
  // Returns after every call of the listener on other threads has returned.
  void Reset() noexcept;
  explicit operator bool() const noexcept { return FManager != nullptr; }

 private:
  friend class TMessageManager;
  TSubscription(TMessageManager& AManager, std::type_index AMessageClass, std::int64_t AId) noexcept
      : FManager(&AManager), FMessageClass(AMessageClass), FId(AId) {}

  TMessageManager* FManager = nullptr;  // null: empty
  std::type_index FMessageClass = typeid(void);
  std::int64_t FId = 0;
};

class TMessageManager {
 public:
  // ASender is whatever the publisher passes (null for "no sender").
  using TListener = std::function<void(const void* ASender, const TMessageBase& AMessage)>;

  TMessageManager() = default;
  TMessageManager(const TMessageManager&) = delete;
  TMessageManager& operator=(const TMessageManager&) = delete;

  // The single default instance of the process.
  static TMessageManager& DefaultManager();

  // Subscribes AListener to the messages of exactly AMessageClass for as long as the
  // returned owner holds the subscription.
  [[nodiscard]] TSubscription SubscribeToMessage(std::type_index AMessageClass, TListener AListener);

  // Subscribes a listener that takes the concrete message class.
  template <class TMessage, class F>
  [[nodiscard]] TSubscription SubscribeToMessage(F&& AListener) {
    return SubscribeToMessage(typeid(TMessage), [L = std::forward<F>(AListener)](
                                                    const void* ASender, const TMessageBase& AMessage) {
      L(ASender, static_cast<const TMessage&>(AMessage));
    });
  }

  // Delivers AMessage to the listeners of its exact class, then frees it.
  void SendMessage(const void* ASender, std::unique_ptr<TMessageBase> AMessage);
  // Delivers AMessage; the caller keeps it.
  void SendMessage(const void* ASender, const TMessageBase& AMessage);

 private:
  friend class TSubscription;

  struct TEntry {
    std::int64_t Id;
    TListener Listener;
    // Both guarded by the manager's FLock (which the analysis cannot name from here).
    bool Active = true;
    int Calls = 0;  // calls in progress
  };
  using PEntry = std::shared_ptr<TEntry>;

  // Removes the subscription AId of AMessageClass; unknown ids are ignored. Returns after
  // every call of the listener on other threads has returned.
  void Unsubscribe(std::type_index AMessageClass, std::int64_t AId) EXCLUDES(FLock);

  TMutex FLock;         // guards FListeners, FNextId and every TEntry's state
  TCondVar FCallEnded;  // signalled when a call of an inactive listener returns
  std::unordered_map<std::type_index, std::vector<PEntry>> FListeners GUARDED_BY(FLock);
  std::int64_t FNextId GUARDED_BY(FLock) = 1;
};

}  // namespace plat
