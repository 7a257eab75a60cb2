// Lock annotations for clang's -Wthread-safety, and a mutex that carries
// them (std::mutex of libstdc++ carries none). Under other compilers the
// annotations are empty.
#pragma once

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
#define VTL_RETURN_CAPABILITY(x) VTL_THREAD_ANNOTATION(lock_returned(x))
#define VTL_NO_THREAD_SAFETY_ANALYSIS VTL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vplat {

class VTL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VTL_ACQUIRE() { m_.lock(); }
  void unlock() VTL_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class VTL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VTL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VTL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace vplat
