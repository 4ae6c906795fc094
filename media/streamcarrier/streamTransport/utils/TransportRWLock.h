// Reader/writer lock over the platform rwlock, with scope guards.
#ifndef TRANSPORT_RW_LOCK_H
#define TRANSPORT_RW_LOCK_H

#include <pthread.h>

namespace streamCarrier {

// Not recursive: shared holders may overlap, one exclusive holder excludes all.
class TransportRWLock {
public:
    TransportRWLock() { pthread_rwlock_init(&m_lock, nullptr); }
    ~TransportRWLock() { pthread_rwlock_destroy(&m_lock); }
    // A pthread rwlock is valid only at the address where it was initialised, so the object is
    // neither copied nor assigned.
    TransportRWLock(const TransportRWLock&) = delete;
    TransportRWLock& operator=(const TransportRWLock&) = delete;

    int AcquireLockExclusive() { return pthread_rwlock_wrlock(&m_lock); }
    int ReleaseLockExclusive() { return pthread_rwlock_unlock(&m_lock); }
    int AcquireLockShared() { return pthread_rwlock_rdlock(&m_lock); }
    int ReleaseLockShared() { return pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

// Holds the lock shared from construction to the end of the scope. It keeps only a reference, so
// the lock must outlive the guard.
class ReadLockScoped {
public:
    explicit ReadLockScoped(TransportRWLock& lock) : m_lock(lock) { (void)m_lock.AcquireLockShared(); }
    ~ReadLockScoped() { (void)m_lock.ReleaseLockShared(); }
    // A copied guard would unlock a second time for one acquisition.
    ReadLockScoped(const ReadLockScoped&) = delete;
    ReadLockScoped& operator=(const ReadLockScoped&) = delete;

private:
    TransportRWLock& m_lock;
};

// Exclusive counterpart of ReadLockScoped. There is no upgrade: a thread must end its read guard
// before it opens a write guard on the same lock.
class WriteLockScoped {
public:
    explicit WriteLockScoped(TransportRWLock& lock) : m_lock(lock) { (void)m_lock.AcquireLockExclusive(); }
    ~WriteLockScoped() { (void)m_lock.ReleaseLockExclusive(); }
    WriteLockScoped(const WriteLockScoped&) = delete;
    WriteLockScoped& operator=(const WriteLockScoped&) = delete;

private:
    TransportRWLock& m_lock;
};

}  // namespace streamCarrier

#endif
