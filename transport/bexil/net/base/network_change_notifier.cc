/*
 * Carries network events from a platform notifier to observers, and answers network queries
 * through one process-wide pointer. Notify copies the registrations under the lock and posts one
 * task per observer; each task enters Deliver, which checks that the observer is still registered
 * before calling it. The lock is released before any handler runs, so a handler may itself add or
 * remove observers. While a handler runs, two thread-local values describe its event, and Add
 * reads them to replay that event to a late joiner.
 */
#include "net/base/network_change_notifier.h"

#include <atomic>

namespace net {

namespace {
std::atomic<NetworkChangeNotifier*> g_notifier{nullptr};
// The notification running on this thread, if any.
thread_local NetworkObserverList::Event t_event = nullptr;
// Has a meaning only while t_event is non-null; Deliver sets and restores the two together.
thread_local NetworkHandle t_network = kInvalidNetworkHandle;
}  // namespace

std::unique_lock<std::mutex> NetworkObserverList::Lock() {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

void NetworkObserverList::Add(NetworkObserver* observer) {
  base::SequencedTaskRunner* runner = base::SequencedTaskRunner::GetCurrentDefault();
  if (!runner) return;  // no runner to deliver on
  bool deliver_now = false;
  {
    auto lock = Lock();
    // The map holds one entry per observer, so adding it again replaces its runner instead of
    // doubling its deliveries.
    observers_[observer] = runner;
    // t_event is set only inside a handler that Deliver is running on this thread, so a late
    // joiner is an observer registered from such a handler.
    deliver_now = late_joiners_ && t_event != nullptr;
  }
  if (deliver_now) {
    // The task shares ownership of the list, which therefore outlives its notifier if need be.
    // Event and network are copied here because Deliver restores the thread-local values before
    // the task gets to run.
    auto self = shared_from_this();
    const Event event = t_event;
    const NetworkHandle network = t_network;
    runner->PostTask("NetworkObserverList::Add",
                     [self, observer, event, network] { self->Deliver(observer, event, network); });
  }
}

void NetworkObserverList::Remove(NetworkObserver* observer) {
  auto lock = Lock();
  observers_.erase(observer);
}

bool NetworkObserverList::HasObserver(NetworkObserver* observer) {
  auto lock = Lock();
  return observers_.count(observer) != 0;
}

void NetworkObserverList::Notify(Event event, NetworkHandle network) {
  std::vector<std::pair<NetworkObserver*, base::SequencedTaskRunner*>> targets;
  {
    auto lock = Lock();
    targets.assign(observers_.begin(), observers_.end());
  }
  auto self = shared_from_this();
  for (auto& [observer, runner] : targets)
    runner->PostTask("NetworkObserverList::Notify",
                     [self, o = observer, event, network] { self->Deliver(o, event, network); });
}

void NetworkObserverList::Deliver(NetworkObserver* observer, Event event, NetworkHandle network) {
  {
    // Removed meanwhile (and maybe destroyed): nothing.
    auto lock = Lock();
    if (observers_.count(observer) == 0) return;
  }
  // Saved and put back rather than cleared, so that a delivery nested inside a handler leaves the
  // outer event visible to Add afterwards.
  const Event outer_event = t_event;
  const NetworkHandle outer_network = t_network;
  t_event = event;
  t_network = network;
  (observer->*event)(network);
  t_event = outer_event;
  t_network = outer_network;
}

NetworkChangeNotifier::NetworkChangeNotifier() : observers_(std::make_shared<NetworkObserverList>()) {}

NetworkChangeNotifier::~NetworkChangeNotifier() {
  NetworkChangeNotifier* self = this;
  // Clears the global pointer only if it still names this object; destroying a notifier that was
  // already replaced leaves its successor installed.
  g_notifier.compare_exchange_strong(self, nullptr);
}

void NetworkChangeNotifier::SetInstance(NetworkChangeNotifier* notifier) { g_notifier.store(notifier); }
NetworkChangeNotifier* NetworkChangeNotifier::Get() { return g_notifier.load(); }

void NetworkChangeNotifier::NotifyNetworkConnected(NetworkHandle n) {
  observers_->Notify(&NetworkObserver::OnNetworkConnected, n);
}
void NetworkChangeNotifier::NotifyNetworkDisconnected(NetworkHandle n) {
  observers_->Notify(&NetworkObserver::OnNetworkDisconnected, n);
}
void NetworkChangeNotifier::NotifyNetworkLeaving(NetworkHandle n) {
  observers_->Notify(&NetworkObserver::OnNetworkLeaving, n);
}
void NetworkChangeNotifier::NotifyNewDefaultNetwork(NetworkHandle n) {
  observers_->Notify(&NetworkObserver::OnNewDefaultNetwork, n);
}

bool AreNetworkHandlesSupported() {
  NetworkChangeNotifier* n = NetworkChangeNotifier::Get();
  return n && n->AreNetworkHandlesSupported();
}

std::vector<NetworkHandle> GetConnectedNetworks() {
  std::vector<NetworkHandle> out;
  if (NetworkChangeNotifier* n = NetworkChangeNotifier::Get()) n->GetConnectedNetworks(&out);
  return out;
}

NetworkHandle GetDefaultNetwork() {
  NetworkChangeNotifier* n = NetworkChangeNotifier::Get();
  return n ? n->GetDefaultNetwork() : kInvalidNetworkHandle;
}

int BindSocketToNetwork(int fd, int family, NetworkHandle network) {
  NetworkChangeNotifier* n = NetworkChangeNotifier::Get();
  return n ? n->BindSocketToNetwork(fd, family, network) : 0;
}

void AddNetworkObserver(NetworkObserver* observer) {
  NetworkChangeNotifier* n = NetworkChangeNotifier::Get();
  if (!n || !n->accepts_observers()) return;
  // The observer remembers the list it joined, so removal reaches that same list even after
  // another notifier is installed or this one is gone.
  observer->list_ = n->observers();
  observer->list_->Add(observer);
}

void RemoveNetworkObserver(NetworkObserver* observer) {
  if (!observer->list_) return;
  observer->list_->Remove(observer);
  // Dropping the reference turns a second removal into a no-op.
  observer->list_.reset();
}

}  // namespace net
