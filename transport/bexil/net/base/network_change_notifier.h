// Network events and queries that a platform layer may provide.  The
// library installs no notifier: without one the queries answer "no handles",
// no networks and -1, and no event arrives.  Observers hear each event on
// the runner of the thread that registered them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quic/base/task_runner.h"

namespace net {

using NetworkHandle = int64_t;
constexpr NetworkHandle kInvalidNetworkHandle = -1;

class NetworkObserverList;

class NetworkObserver {
 public:
  virtual void OnNetworkConnected(NetworkHandle network) = 0;
  virtual void OnNetworkDisconnected(NetworkHandle network) = 0;
  virtual void OnNetworkLeaving(NetworkHandle network) = 0;
  virtual void OnNewDefaultNetwork(NetworkHandle network) = 0;
  virtual ~NetworkObserver() = default;

 private:
  friend class NetworkObserverList;
  friend void AddNetworkObserver(NetworkObserver*);
  friend void RemoveNetworkObserver(NetworkObserver*);
  std::shared_ptr<NetworkObserverList> list_;
};

// Observers by the runner they registered on.
class NetworkObserverList : public std::enable_shared_from_this<NetworkObserverList> {
 public:
  using Event = void (NetworkObserver::*)(NetworkHandle);
  // deliver_to_late_joiners: an observer that registers while a
  // notification runs on its thread gets that notification too.
  explicit NetworkObserverList(bool deliver_to_late_joiners = false) : late_joiners_(deliver_to_late_joiners) {}
  void Add(NetworkObserver* observer);
  void Remove(NetworkObserver* observer);
  void Notify(Event event, NetworkHandle network);
  bool HasObserver(NetworkObserver* observer);

 private:
  void Deliver(NetworkObserver* observer, Event event, NetworkHandle network);
  std::unique_lock<std::mutex> Lock();

  std::mutex mu_;
  bool late_joiners_;
  std::unordered_map<NetworkObserver*, base::SequencedTaskRunner*> observers_;
};

class NetworkChangeNotifier {
 public:
  NetworkChangeNotifier();
  virtual ~NetworkChangeNotifier();
  virtual bool AreNetworkHandlesSupported() const = 0;
  virtual void GetConnectedNetworks(std::vector<NetworkHandle>* networks) const = 0;
  virtual NetworkHandle GetDefaultNetwork() const = 0;
  // Ties an open, unconnected socket to a network: 0 or a net error.
  virtual int BindSocketToNetwork(int fd, int family, NetworkHandle network) const {
    (void)fd;
    (void)family;
    (void)network;
    return 0;
  }

  // The process-wide instance (null: none).  The caller keeps it alive
  // while installed.
  static void SetInstance(NetworkChangeNotifier* notifier);
  static NetworkChangeNotifier* Get();

  bool accepts_observers() const { return accepts_observers_; }
  const std::shared_ptr<NetworkObserverList>& observers() const { return observers_; }

 protected:
  void NotifyNetworkConnected(NetworkHandle network);
  void NotifyNetworkDisconnected(NetworkHandle network);
  void NotifyNetworkLeaving(NetworkHandle network);
  void NotifyNewDefaultNetwork(NetworkHandle network);
  void set_accepts_observers(bool accepts) { accepts_observers_ = accepts; }

 private:
  bool accepts_observers_ = true;
  std::shared_ptr<NetworkObserverList> observers_;
};

// The global notifier's answers, with the defaults when there is none.
bool AreNetworkHandlesSupported();
std::vector<NetworkHandle> GetConnectedNetworks();
NetworkHandle GetDefaultNetwork();
void AddNetworkObserver(NetworkObserver* observer);
void RemoveNetworkObserver(NetworkObserver* observer);
// Without a notifier a socket stays where the system puts it (0).
int BindSocketToNetwork(int fd, int family, NetworkHandle network);

}  // namespace net
