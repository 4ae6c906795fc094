/*
 * Keeps resumption data per server in a list ordered by use, with a map from server id to list
 * node. AddSession stores what a connection received, TakeResumptionState moves one session out
 * for the next connection, and the peek methods lend pointers that die with the entry. These calls
 * go through Lookup, which moves the entry to the front, so peeking also counts as use. List and
 * map must change together, since the map holds iterators into the list.
 */
#include "rtt/bexil_client_session_cache.h"

#include "quic/core/quic_clock.h"

namespace bexil {
namespace {

bool SameApplicationState(const quic::ApplicationState* a, const quic::ApplicationState* b) {
  // Two nulls match, while a null and a state differ, so gaining or losing the state counts as a
  // change in AddSession.
  if (!a || !b) return a == b;
  return *a == *b;
}

}  // namespace

BexilClientSessionCache::BexilClientSessionCache(size_t capacity, const quic::QuicClock* clock)
    : capacity_(capacity), clock_(clock ? clock : quic::QuicDefaultClock::Get()) {}

BexilClientSessionCache::~BexilClientSessionCache() = default;

uint64_t BexilClientSessionCache::NowSeconds() const { return clock_->WallNow().ToUNIXSeconds(); }

// Unsigned comparisons, so a creation time a second ahead of our clock
// (skew between the server and us) still counts.
bool BexilClientSessionCache::IsValid(const SSL_SESSION* session, uint64_t now) const {
  if (!session) return false;
  const uint64_t created = SSL_SESSION_get_time(session);
  const uint64_t lifetime = SSL_SESSION_get_timeout(session);
  // Created at 1000 with a lifetime of 300, a session is valid from 999 through 1299.
  return now >= created - 1 && now < created + lifetime;
}

BexilClientSessionCache::Entry* BexilClientSessionCache::Lookup(const quic::QuicServerId& server_id) {
  auto it = entries_.find(server_id);
  if (it == entries_.end()) return nullptr;
  // splice relinks the node without moving the entry, so the iterator in the map stays good.
  lru_.splice(lru_.begin(), lru_, it->second);
  return &it->second->second;
}

void BexilClientSessionCache::Erase(const quic::QuicServerId& server_id) {
  auto it = entries_.find(server_id);
  if (it == entries_.end()) return;
  // The list node goes first, because its iterator is read from the map element erased next.
  lru_.erase(it->second);
  entries_.erase(it);
}

void BexilClientSessionCache::Insert(const quic::QuicServerId& server_id, Entry entry) {
  while (capacity_ != 0 && !lru_.empty() && entries_.size() >= capacity_) {
    entries_.erase(lru_.back().first);
    lru_.pop_back();
  }
  // The server must have no entry yet, or its old node would stay in the list unreachable;
  // AddSession erases it beforehand.
  lru_.emplace_front(server_id, std::move(entry));
  entries_[server_id] = lru_.begin();
}

void BexilClientSessionCache::AddSession(const quic::QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                                         const quic::TransportParameters& params,
                                         const quic::ApplicationState* application_state) {
  if (Entry* entry = Lookup(server_id)) {
    if (*entry->params == params && SameApplicationState(entry->application_state.get(), application_state)) {
      // With sessions B and A held, adding C leaves C and B and frees A.
      if (entry->sessions[0]) entry->sessions[1] = std::move(entry->sessions[0]);
      entry->sessions[0] = std::move(session);
      return;
    }
    // Both sessions share one set of parameters, so a change drops the old sessions with the
    // entry.
    Erase(server_id);
  }
  Entry entry;
  entry.sessions[0] = std::move(session);
  entry.params = std::make_unique<quic::TransportParameters>(params);
  if (application_state) entry.application_state = std::make_unique<quic::ApplicationState>(*application_state);
  Insert(server_id, std::move(entry));
}

std::unique_ptr<quic::QuicResumptionState> BexilClientSessionCache::TakeResumptionState(
    const quic::QuicServerId& server_id, quic::QuicWallTime, const SSL_CTX*) {
  Entry* entry = Lookup(server_id);
  if (!entry) return nullptr;
  // The check covers the newest session alone, against the cache's own clock; if it has expired,
  // the older one goes too. From valid B and A, the first call yields B, the second A, and the
  // third finds no session and erases the entry.
  if (!IsValid(entry->sessions[0].get(), NowSeconds())) {
    Erase(server_id);
    return nullptr;
  }
  auto state = std::make_unique<quic::QuicResumptionState>();
  state->tls_session = std::move(entry->sessions[0]);
  entry->sessions[0] = std::move(entry->sessions[1]);
  state->transport_params = std::make_unique<quic::TransportParameters>(*entry->params);
  if (entry->application_state)
    state->application_state = std::make_unique<quic::ApplicationState>(*entry->application_state);
  return state;
}

void BexilClientSessionCache::DropEarlyData(const quic::QuicServerId& server_id) {
  Entry* entry = Lookup(server_id);
  if (!entry) return;
  for (auto& session : entry->sessions) {
    if (!session) continue;
    bssl::UniquePtr<SSL_SESSION> copy(SSL_SESSION_copy_without_early_data(session.get()));
    // Without a copy the old session stays: resumption beats none.
    if (copy) session = std::move(copy);
  }
}

const quic::TransportParameters* BexilClientSessionCache::PeekTransportParams(const quic::QuicServerId& server_id) {
  Entry* entry = Lookup(server_id);
  return entry ? entry->params.get() : nullptr;
}

const quic::ApplicationState* BexilClientSessionCache::PeekApplicationState(const quic::QuicServerId& server_id) {
  Entry* entry = Lookup(server_id);
  return entry ? entry->application_state.get() : nullptr;
}

SSL_SESSION* BexilClientSessionCache::PeekTlsSession(const quic::QuicServerId& server_id) {
  Entry* entry = Lookup(server_id);
  return entry ? entry->sessions[0].get() : nullptr;
}

void BexilClientSessionCache::OnMemoryPressure(int level) {
  if (level == kMemoryPressureCritical) {
    entries_.clear();
    lru_.clear();
  } else if (level == kMemoryPressureModerate) {
    const uint64_t now = NowSeconds();
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (IsValid(it->second.sessions[0].get(), now)) {
        ++it;
      } else {
        // The key lives in the list node, so the map element must go before it.
        entries_.erase(it->first);
        it = lru_.erase(it);
      }
    }
  }
}

}  // namespace bexil
