// Locks of the media protocol objects: a recursive critical section, a
// reader/writer lock, their scope guards, and a signalable event.
#ifndef TARN_BASE_TARN_LOCK_H
#define TARN_BASE_TARN_LOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace tarn {

class CriticalSection {
public:
    CriticalSection() = default;
    virtual ~CriticalSection() = default;
    virtual void Enter() { m_mutex.lock(); }
    virtual void Leave() { m_mutex.unlock(); }

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    std::recursive_mutex m_mutex;
};

class CriticalSectionScoped {
public:
    explicit CriticalSectionScoped(CriticalSection& cs) : m_cs(&cs) { m_cs->Enter(); }
    explicit CriticalSectionScoped(CriticalSection* cs) : m_cs(cs) { m_cs->Enter(); }
    ~CriticalSectionScoped()
    {
        if (m_cs != nullptr) {
            m_cs->Leave();
            m_cs = nullptr;
        }
    }
    CriticalSectionScoped(const CriticalSectionScoped&) = delete;
    CriticalSectionScoped& operator=(const CriticalSectionScoped&) = delete;

private:
    CriticalSection* m_cs;
};

class RWLock {
public:
    void AcquireLockExclusive() { m_mutex.lock(); }
    void ReleaseLockExclusive() { m_mutex.unlock(); }
    void AcquireLockShared() { m_mutex.lock_shared(); }
    void ReleaseLockShared() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

class ReadLockScoped {
public:
    explicit ReadLockScoped(RWLock& l) : m_lock(l) { m_lock.AcquireLockShared(); }
    ~ReadLockScoped() { m_lock.ReleaseLockShared(); }
    ReadLockScoped(const ReadLockScoped&) = delete;
    ReadLockScoped& operator=(const ReadLockScoped&) = delete;

private:
    RWLock& m_lock;
};

class WriteLockScoped {
public:
    explicit WriteLockScoped(RWLock& l) : m_lock(l) { m_lock.AcquireLockExclusive(); }
    ~WriteLockScoped() { m_lock.ReleaseLockExclusive(); }
    WriteLockScoped(const WriteLockScoped&) = delete;
    WriteLockScoped& operator=(const WriteLockScoped&) = delete;

private:
    RWLock& m_lock;
};

// No signalled flag: a Set with nobody waiting is lost.
class Event {
public:
    enum : int32_t { kSignaled = 1, kTimeout = 3 };
    int32_t Set();
    int32_t Wait(int64_t ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

}  // namespace tarn

#endif
