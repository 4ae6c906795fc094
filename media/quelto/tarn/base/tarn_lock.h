// Locks of the media protocol objects: a recursive critical section, a
// reader/writer lock, their scope guards, and a signalable event.
#ifndef TARN_BASE_TARN_LOCK_H
#define TARN_BASE_TARN_LOCK_H

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

// Writers first: with readers that keep overlapping (several threads calling
// into a connection while one creates and deletes streams), a reader-first
// lock can hold a writer off for as long as they run. No thread may take the
// shared lock again while it holds it: behind a waiting writer it would block.
class RWLock {
public:
    RWLock()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~RWLock() { pthread_rwlock_destroy(&m_lock); }
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void AcquireLockExclusive() { pthread_rwlock_wrlock(&m_lock); }
    void ReleaseLockExclusive() { pthread_rwlock_unlock(&m_lock); }
    void AcquireLockShared() { pthread_rwlock_rdlock(&m_lock); }
    void ReleaseLockShared() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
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
