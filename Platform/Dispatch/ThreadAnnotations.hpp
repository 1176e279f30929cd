#pragma once
// What a mutex guards, said so that clang's -Wthread-safety checks it: members are
// LUMETRA_GUARDED_BY(lock_), helpers that expect the lock held are LUMETRA_REQUIRES(lock_).
// Use lumetra::Mutex and lumetra::LockGuard / UniqueLock (std::mutex carries no capability);
// a condition variable waits with std::condition_variable_any on a UniqueLock.
// Other compilers see plain code.
#include <mutex>

#if defined(__clang__)
#define LUMETRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMETRA_THREAD_ANNOTATION(x)
#endif

#define LUMETRA_CAPABILITY(name) LUMETRA_THREAD_ANNOTATION(capability(name))
#define LUMETRA_SCOPED_CAPABILITY LUMETRA_THREAD_ANNOTATION(scoped_lockable)
#define LUMETRA_GUARDED_BY(x) LUMETRA_THREAD_ANNOTATION(guarded_by(x))
#define LUMETRA_PT_GUARDED_BY(x) LUMETRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define LUMETRA_REQUIRES(...) LUMETRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LUMETRA_ACQUIRE(...) LUMETRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LUMETRA_RELEASE(...) LUMETRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LUMETRA_TRY_ACQUIRE(...) LUMETRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LUMETRA_EXCLUDES(...) LUMETRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LUMETRA_RETURN_CAPABILITY(x) LUMETRA_THREAD_ANNOTATION(lock_returned(x))
#define LUMETRA_ASSERT_CAPABILITY(x) LUMETRA_THREAD_ANNOTATION(assert_capability(x))
#define LUMETRA_NO_THREAD_SAFETY_ANALYSIS LUMETRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace lumetra {

class LUMETRA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() LUMETRA_ACQUIRE() { m_.lock(); }
    void unlock() LUMETRA_RELEASE() { m_.unlock(); }
    bool try_lock() LUMETRA_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope.
class LUMETRA_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) LUMETRA_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() LUMETRA_RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

// A guard that can let go and take the lock again inside its scope (around a callback, or in
// std::condition_variable_any::wait).
class LUMETRA_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) LUMETRA_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueLock() LUMETRA_RELEASE() {
        if (held_) m_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() LUMETRA_ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() LUMETRA_RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace lumetra
