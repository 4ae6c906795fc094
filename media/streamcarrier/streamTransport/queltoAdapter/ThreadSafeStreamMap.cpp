/*
 * Keeps shared pointers to streams in a map keyed by SSRC, with one mutex taken by each method.
 * Lookups and removals hand out or drop single references, while the list getters go through
 * Select, which copies matching pointers under the lock so that callers can iterate without it.
 * The mutex is not recursive, so code that runs while it is held must not call back into the same
 * map.
 */
#include "queltoAdapter/ThreadSafeStreamMap.h"

namespace streamCarrier {

void ThreadSafeStreamMap::Insert(uint32_t ssrc, std::shared_ptr<QueltoStreamBase> stream)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    // An existing entry for the SSRC is replaced.
    m_streams[ssrc] = std::move(stream);
}

std::shared_ptr<QueltoStreamBase> ThreadSafeStreamMap::GetValueIfExist(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(ssrc);
    return it == m_streams.end() ? nullptr : it->second;
}

uint32_t ThreadSafeStreamMap::GetStreamDirection(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(ssrc);
    // The stream is queried with the mutex held; a null pointer stored in the map also gives 0.
    return it == m_streams.end() || it->second == nullptr ? 0 : it->second->GetStreamDirection();
}

std::shared_ptr<QueltoStreamBase> ThreadSafeStreamMap::PopValue(uint32_t ssrc)
{
    std::shared_ptr<QueltoStreamBase> out;
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(ssrc);
    if (it != m_streams.end()) {
        out = std::move(it->second);
        m_streams.erase(it);
    }
    return out;
}

void ThreadSafeStreamMap::Delete(const uint32_t& ssrc)
{
    // Locals are destroyed in reverse order, so declaring this ahead of the lock guard lets the
    // mutex go first. If this was the last reference, the stream's destructor then runs unlocked.
    std::shared_ptr<QueltoStreamBase> last;  // released after the mutex
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(ssrc);
    if (it != m_streams.end()) {
        last = std::move(it->second);
        m_streams.erase(it);
    }
}

void ThreadSafeStreamMap::Delete(const std::shared_ptr<QueltoStreamBase>& stream)
{
    std::shared_ptr<QueltoStreamBase> last;
    std::lock_guard<std::mutex> lk(m_mutex);
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        // Compares pointer identity and stops at the first match, the one with the lowest SSRC.
        if (it->second == stream) {
            last = std::move(it->second);
            m_streams.erase(it);
            return;
        }
    }
}

size_t ThreadSafeStreamMap::Size()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_streams.size();
}

void ThreadSafeStreamMap::Clear()
{
    // Same declaration order as in Delete: the old streams are released once the mutex is free.
    std::map<uint32_t, std::shared_ptr<QueltoStreamBase>> old;
    std::lock_guard<std::mutex> lk(m_mutex);
    old.swap(m_streams);
}

template <typename Pred>
std::vector<std::shared_ptr<QueltoStreamBase>> ThreadSafeStreamMap::Select(Pred pred)
{
    std::vector<std::shared_ptr<QueltoStreamBase>> out;
    std::lock_guard<std::mutex> lk(m_mutex);
    out.reserve(m_streams.size());
    for (auto& kv : m_streams) {
        // Null entries are dropped first, as the predicate takes a reference.
        if (kv.second != nullptr && pred(*kv.second)) {
            out.push_back(kv.second);
        }
    }
    return out;
}

std::vector<std::shared_ptr<QueltoStreamBase>> ThreadSafeStreamMap::GetAll()
{
    return Select([](QueltoStreamBase&) { return true; });
}

std::vector<std::shared_ptr<QueltoStreamBase>> ThreadSafeStreamMap::GetAllValid()
{
    return Select([](QueltoStreamBase& s) { return s.IsValid(); });
}

std::vector<std::shared_ptr<QueltoStreamBase>> ThreadSafeStreamMap::GetAllVideoValid()
{
    return Select([](QueltoStreamBase& s) { return s.GetStreamType() == 0 && s.IsValid(); });
}

std::vector<std::shared_ptr<QueltoStreamBase>> ThreadSafeStreamMap::GetAllNotVideoValid()
{
    return Select([](QueltoStreamBase& s) { return s.GetStreamType() != 0 && s.IsValid(); });
}

}  // namespace streamCarrier
