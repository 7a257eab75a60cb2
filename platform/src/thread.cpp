#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "internal.h"
#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

using Clock = std::chrono::steady_clock;  // waits run on CLOCK_MONOTONIC

Clock::time_point deadline_after(uint32_t ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

struct ThreadState {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool forced = false;
  int32_t forced_code = 0;
  int32_t exit_code = kStillActive;
  uint64_t tid = 0;  // the system's id
  uint64_t id = 0;

  // Waits for the end until `deadline` (nullopt-like: infinite when null).
  bool wait_done(const Clock::time_point* deadline) {
    std::unique_lock<std::mutex> lk(m);
    if (deadline == nullptr) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    return cv.wait_until(lk, *deadline, [&] { return done; });
  }
};

void run_body(ThreadState& st, std::function<int32_t()>& body) {
  {
    std::lock_guard<std::mutex> lk(st.m);
    st.tid = vplat_impl::os_thread_id();
    st.id = vplat_impl::register_current_thread();
    st.started = true;
  }
  st.cv.notify_all();
  int32_t result;
  try {
    result = body();
  } catch (...) {
    result = -1;  // an escaping exception must not end the process
  }
  {
    std::lock_guard<std::mutex> lk(st.m);
    st.exit_code = st.forced ? st.forced_code : result;
    st.done = true;
  }
  st.cv.notify_all();
}

class StdThread final : public Thread {
 public:
  explicit StdThread(std::shared_ptr<ThreadState> st) : st_(std::move(st)) {}
  ~StdThread() override {
    if (!t_.joinable()) return;
    // A thread cannot join itself, so it detaches when it is the one that drops this object. The
    // lambda in begin holds its own reference to the state, which run_body still writes after this
    // object is gone.
    if (t_.get_id() == std::this_thread::get_id())
      t_.detach();
    else
      t_.join();
  }
  bool begin(std::function<int32_t()> body) {
    try {
      t_ = std::thread([st = st_, b = std::move(body)]() mutable { run_body(*st, b); });
    } catch (...) {
      return false;
    }
    std::unique_lock<std::mutex> lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->started; });
    return true;
  }

  bool set_priority(Priority p) override {
    std::lock_guard<std::mutex> lk(st_->m);
    if (st_->done) return false;
    return vplat_impl::os_set_thread_priority(st_->tid, p);
  }
  bool running() const override {
    std::lock_guard<std::mutex> lk(st_->m);
    return !st_->done;
  }
  int32_t exit_code() const override {
    std::lock_guard<std::mutex> lk(st_->m);
    return st_->exit_code;
  }
  bool join(uint32_t timeout_ms) override {
    if (timeout_ms == kInfinite) return st_->wait_done(nullptr);
    auto deadline = deadline_after(timeout_ms);
    return st_->wait_done(&deadline);
  }
  bool force_end(int32_t code, const std::function<void()>& unblock, uint32_t timeout_ms) override {
    {
      std::lock_guard<std::mutex> lk(st_->m);
      if (st_->done) return true;
      st_->forced = true;
      st_->forced_code = code;
    }
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
      if (unblock) {
        try {
          unblock();
        } catch (...) {
        }
      }
      // The body may block again after an unblock (a transfer queued anew),
      // so unblock is repeated until it returns.
      auto step = Clock::now() + std::chrono::milliseconds(10);
      if (timeout_ms != kInfinite && step > deadline) step = deadline;
      if (st_->wait_done(&step)) return true;
      if (timeout_ms != kInfinite && Clock::now() >= deadline) return false;
    }
  }
  uint64_t id() const override {
    std::lock_guard<std::mutex> lk(st_->m);
    return st_->id;
  }

 private:
  std::shared_ptr<ThreadState> st_;
  std::thread t_;
};

}  // namespace

std::unique_ptr<Thread> start_thread(std::function<int32_t()> body) {
  if (!body) return nullptr;
  try {
    auto t = std::make_unique<StdThread>(std::make_shared<ThreadState>());
    if (!t->begin(std::move(body))) return nullptr;
    return t;
  } catch (...) {
    return nullptr;
  }
}

bool join_all(const std::vector<Thread*>& threads, uint32_t timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  for (Thread* t : threads) {
    if (t == nullptr) continue;
    uint32_t left = kInfinite;
    if (timeout_ms != kInfinite) {
      // Rounded up: the bound is never cut short.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A passed deadline gives 0, and join(0) still succeeds for a thread already done; 0.2 ms
      // left gives 1.
      left = ms > 0 ? static_cast<uint32_t>(ms) : 0;
    }
    if (!t->join(left)) return false;
  }
  return true;
}

uint64_t current_thread_id() { return vplat_impl::register_current_thread(); }

}  // namespace vplat
