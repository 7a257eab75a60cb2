// Lock annotations for clang's -Wthread-safety, and a mutex that carries
// them (std::mutex of libstdc++ carries none). Under other compilers the
// annotations are empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VTL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VTL_THREAD_ANNOTATION(x)
#endif

#define VTL_CAPABILITY(x) VTL_THREAD_ANNOTATION(capability(x))
#define VTL_SCOPED_CAPABILITY VTL_THREAD_ANNOTATION(scoped_lockable)
#define VTL_GUARDED_BY(x) VTL_THREAD_ANNOTATION(guarded_by(x))
#define VTL_PT_GUARDED_BY(x) VTL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VTL_REQUIRES(...) VTL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VTL_ACQUIRE(...) VTL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VTL_RELEASE(...) VTL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VTL_TRY_ACQUIRE(...) VTL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VTL_EXCLUDES(...) VTL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VTL_ASSERT_CAPABILITY(x) VTL_THREAD_ANNOTATION(assert_capability(x))
#define VTL_RETURN_CAPABILITY(x) VTL_THREAD_ANNOTATION(lock_returned(x))
#define VTL_NO_THREAD_SAFETY_ANALYSIS VTL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vplat {

class CondVar;

class VTL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VTL_ACQUIRE() { m_.lock(); }
  void unlock() VTL_RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for its scope. unlock() and lock() let it go and take it
// again inside the scope (a slow call made without it); the end of the scope
// releases it only when held.
class VTL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VTL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VTL_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() VTL_RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() VTL_ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable waited on with a Mutex held; the wait lets it go and
// takes it again, as std::condition_variable does with its own lock.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }
  void wait(Mutex& m) VTL_REQUIRES(m) {
    Adopted lk(m);
    cv_.wait(lk.lock);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& m, const std::chrono::duration<Rep, Period>& d) VTL_REQUIRES(m) {
    Adopted lk(m);
    return cv_.wait_for(lk.lock, d);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      VTL_REQUIRES(m) {
    Adopted lk(m);
    return cv_.wait_until(lk.lock, t);
  }

 private:
  // The caller's hold, lent to the wait and left held after it.
  struct Adopted {
    explicit Adopted(Mutex& m) : lock(m.m_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace vplat
