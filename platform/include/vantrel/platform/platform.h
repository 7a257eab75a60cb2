// Stand-in for the operating-system services the drivers were designed on.
// Every call reports failure as a value; nothing here throws or aborts.
// Built as one shared library (libvantrel-platform.so) so that the keyboard
// state and message queues fed by a host are the ones the drivers read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "thread_safety.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vplat {

// ---------------------------------------------------------------- naming
// Named objects are private to the user and live in a namespace taken from
// the environment variable VANTREL_NAMESPACE (empty by default).
std::string name_space();
// The one runtime folder of the user and namespace, made 0700 on first use:
// $XDG_RUNTIME_DIR/vantrel[-<ns>] when that variable names a private folder
// of the user, else /tmp/vantrel-<uid>[-<ns>]. Named objects, simulated
// boards and the simulator's files all live in it. A folder that is not the
// user's own real folder of mode 0700 (planted by someone else, a link) is
// refused: the answer is empty and *why (and last_error()) says which
// folder, whose it is and what to do. Callers never go on without it.
std::string runtime_dir(std::string* why = nullptr);
// Makes `path` a folder of mode 0700, or checks that the one there is the
// user's own real folder of that mode; the rule of runtime_dir() for any
// private folder. False with the reason in *why (and last_error()).
bool make_private_folder(const std::string& path, std::string* why = nullptr);
// Removes the runtime folder of namespace `ns` with everything in it (named
// objects, simulated boards, simulator state): removing a namespace is
// removing its folder. A folder that is not the user's own is left alone.
// True when it is gone; otherwise *why says why.
bool remove_namespace(std::string_view ns, std::string* why = nullptr);
// The same when this process ends, after every library built on the
// platform has run its own clean-up (which may still use named objects).
// Not done by processes forked from this one.
void remove_namespace_at_exit(std::string_view ns);
// File name, inside the runtime folder, of the named object `base`: no
// folder level, whatever `base` holds; long names shortened with a hash.
std::string object_name(std::string_view base);
// Why the last runtime folder or named object call of the calling thread
// failed (the folder or file, its owner, the fix); empty after a success
// or when the object merely did not exist.
std::string last_error();
// Sets it, for the layers above (the USB kit) whose failures their callers
// read there too.
void set_last_error(std::string why);
// True the first time `what` is asked in this process, false after: one
// memory for every library in the process (each driver library carries its
// own copy of the layers above), so a warning they all give is said once.
bool first_time_in_process(std::string_view what);

// ---------------------------------------------------------------- injected faults
// Test mode: VANTREL_FAULT=<call>:<N>[,<call>:<N>...], read once per process,
// makes the Nth call of that kind in this process (counted from 1, across
// all threads) fail as the system would fail it, with a realistic errno.
// The kinds are the places where the libraries meet the system: opening a
// named object's file, connecting to a board, mapping, sizing and locking
// named files, a board connection's send and receive, and putting memory
// behind a reservation. Unset (the normal case), each place costs one test
// of a flag.
enum class FaultCall : uint8_t { Open, Connect, Mmap, Ftruncate, Fcntl, Send, Recv, Alloc };
constexpr int kFaultCallKinds = 8;
// 1 while no fault is planned (VANTREL_FAULT unset), 2 with a plan, 0 until
// the variable is read; only fault_now reads it.
extern std::atomic<uint8_t> g_fault_plan_state;
bool fault_now_planned(FaultCall c);
// True when this call is to fail: errno is then set and the caller reports
// the failure exactly as it would the system's.
inline bool fault_now(FaultCall c) {
  if (g_fault_plan_state.load(std::memory_order_relaxed) == 1) [[likely]]
    return false;
  return fault_now_planned(c);
}
// Calls of kind `c` counted so far; 0 unless VANTREL_FAULT is set (a plan
// of "<call>:0" counts without failing anything).
uint64_t fault_count(FaultCall c);
// "open", "connect", ...; the names VANTREL_FAULT takes.
const char* fault_call_name(FaultCall c);

// ---------------------------------------------------------------- waits
enum class WaitResult { Signaled, Timeout, Failed };
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// ---------------------------------------------------------------- semaphores
// A capability for the lock analysis: state it guards is named by it; the
// holders that wait on it say what they take.
class VTL_CAPABILITY("semaphore") Semaphore {
 public:
  virtual ~Semaphore() = default;
  // Bounded wait in milliseconds; kInfinite waits without a bound.
  virtual WaitResult wait(uint32_t timeout_ms) = 0;
  // Adds `count`; refused (false, nothing changes) when the count would pass
  // the maximum. `previous` receives the count before the release.
  virtual bool release(int32_t count = 1, int32_t* previous = nullptr) = 0;
  // A named semaphore of maximum 1 records the process that took its count
  // (its process key), in the same atomic step as the take; 0 while the
  // count is free, or taken by nobody in particular (created with count 0).
  // Other semaphores record nothing and answer 0.
  virtual uint64_t holder() const { return 0; }
  // Gives the count back when the process that took it has ended (or its pid
  // now names another process), so that a process killed while holding it
  // cannot keep it from the others. A count taken since by a live process
  // stays taken. True when it gave the count back.
  virtual bool release_if_holder_dead() { return false; }
};

// Unnamed, process-local. Null on failure or bad counts.
std::unique_ptr<Semaphore> create_semaphore(int32_t initial, int32_t maximum);
// Named, shared by every process of the user in the namespace: created, or
// opened when the name exists (then `initial`/`maximum` are ignored and
// `*existed` is set). Null on failure.
std::unique_ptr<Semaphore> create_named_semaphore(std::string_view name, int32_t initial,
                                                  int32_t maximum, bool* existed = nullptr);
// Opens an existing named semaphore; null when it does not exist.
std::unique_ptr<Semaphore> open_named_semaphore(std::string_view name);

// ---------------------------------------------------------------- shared section
// One zero-initialised block of `size` bytes per `name`, mapped by every
// process that attaches with that name. It is zeroed for a process that
// attaches while no other live process has it attached (also when the last
// users were killed) and never under a live user. The mapping lives as long
// as the object.
class SharedSection {
 public:
  virtual ~SharedSection() = default;
  virtual void* data() = 0;
  virtual size_t size() const = 0;
  // True when this attach found no other live user and zeroed the block.
  virtual bool fresh() const = 0;
};
std::unique_ptr<SharedSection> attach_shared_section(std::string_view name, size_t size);

// ---------------------------------------------------------------- memory
// Address space reserved whole, with memory behind only the parts in use:
// a sample ring sized for hours of a scan holds pages for what waits in it.
// Offsets are bytes from data(); ranges outside the reservation are refused.
class Reservation {
 public:
  virtual ~Reservation() = default;  // gives the address space back
  virtual uint8_t* data() const = 0;
  virtual size_t size() const = 0;
  // Puts memory behind every page that [offset, offset + length) touches,
  // before it is written. False when the system has none to give (what was
  // committed stays). Committing a page twice changes nothing.
  virtual bool commit(size_t offset, size_t length) = 0;
  // Gives back the memory of the pages lying wholly inside the range (a
  // range that reaches size() takes the last, partial page too); they read
  // as zeros once committed again. Pages only partly inside are kept.
  virtual void decommit(size_t offset, size_t length) = 0;
};
// Null when the address space cannot be reserved (or size is 0). Nothing is
// committed yet.
std::unique_ptr<Reservation> reserve_memory(size_t size);
// The system's page size: the granularity of commit and decommit.
size_t page_size();

// ---------------------------------------------------------------- processes
using Handle = int64_t;                // a file descriptor in this process
constexpr Handle kInvalidHandle = -1;  // all bits set

int32_t current_pid();
// A process key is the pid (low 32 bits) with the low 32 bits of the
// process's start time (high 32 bits), so a reused pid cannot pass for the
// process that had it before. Store keys where liveness is tested later.
uint64_t current_process_key();
uint64_t process_key_of(int32_t pid);  // 0 when no such process
constexpr int32_t pid_of_key(uint64_t key) { return static_cast<int32_t>(key & 0xFFFFFFFFu); }
// Alive: the process exists, one of its threads has not ended (a process
// whose first thread ended lives on in the others), and (for a key) it
// started at the recorded time. A key whose high half is 0 (a bare pid) is tested by the
// pid alone. An ended process is never alive, whatever its exit status.
bool process_alive(uint64_t key);
// Duplicates descriptor `handle` of the live process `key` into this process
// (pidfd_getfd). kInvalidHandle when the process is gone or the kernel
// refuses (the caller then reopens the resource by its path). The duplicate
// is close-on-exec, like every descriptor made here.
Handle duplicate_from_process(uint64_t key, Handle handle);
Handle duplicate_handle(Handle own);  // within this process
bool close_handle(Handle h);
// ---------------------------------------------------------------- fork
// A forked child is a new process: what the parent's objects hold (their
// connections, shared files, claims) stays the parent's. The layers record
// the descriptors of their objects here, and a child closes them all as it
// starts, without a word to the other end, so that nothing of the parent's
// is read, written or released through them; the child's own objects open
// their own.
Handle keep_for_parent(Handle fd);  // records fd (kInvalidHandle passes); returns it
bool close_kept(Handle fd);         // forgets, then closes (recorded or not)
// Holds forks off for a scope: opening a descriptor and keep() (or
// close_kept()) then reach a child as one step. No other ForkHold, and no
// keep_for_parent or close_kept, inside one.
class ForkHold {
 public:
  ForkHold();
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
  Handle keep(Handle fd);
  bool close_kept(Handle fd);
};
// Registers fork handlers of the calling library (pthread_atfork). Inline,
// so that they are the caller's: they go when its library unloads. A no-op
// where processes do not fork.
inline int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
#if defined(_WIN32)
  (void)prepare, (void)parent, (void)child;
  return 0;
#else
  return pthread_atfork(prepare, parent, child);
#endif
}
// How many forks lie between this process and the first one of its line: 0
// there, the parent's count + 1 in a child (counted as the child starts).
uint64_t fork_generation();

// Command name of a process (for listings); empty when unknown.
std::string process_name(int32_t pid);
// Test hook: when $VANTREL_PAUSE_AT names `point`, the process stops itself
// (SIGSTOP) there, so that a test can kill it at that exact place. Costs one
// comparison otherwise; the variable is read once.
void pause_point(const char* point);

// ---------------------------------------------------------------- threads
constexpr int32_t kStillActive = 259;

enum class Priority { Normal, AboveNormal, Highest };

class Thread {
 public:
  virtual ~Thread() = default;  // joins (the body must be able to return)
  // Best effort: a process that may not raise its priority keeps the normal
  // one and gets false.
  virtual bool set_priority(Priority p) = 0;
  // The truthful test: a body may itself return kStillActive.
  virtual bool running() const = 0;
  // kStillActive while running, then the body's result (or the code given
  // to force_end; -1 when the body threw).
  virtual int32_t exit_code() const = 0;
  // True when the thread has ended within the bound.
  virtual bool join(uint32_t timeout_ms) = 0;
  // There is no safe way to kill a thread: records `code` as the exit code,
  // calls `unblock` (which must make the body return, e.g. by aborting its
  // transfers) until the thread ends or `timeout_ms` passes. True when it ended.
  // A thread that did not end keeps running (and exit_code() kStillActive):
  // what it uses must stay alive, and destroying the object waits for it.
  virtual bool force_end(int32_t code, const std::function<void()>& unblock,
                         uint32_t timeout_ms) = 0;
  // Id usable with post_thread_message.
  virtual uint64_t id() const = 0;
};
// Starts at once; null on failure.
std::unique_ptr<Thread> start_thread(std::function<int32_t()> body);
// Waits until every thread has ended or the bound passes; true when all ended
// (also for an empty list; null entries are skipped).
bool join_all(const std::vector<Thread*>& threads, uint32_t timeout_ms);
uint64_t current_thread_id();

// ---------------------------------------------------------------- clocks
// 32-bit millisecond tick that wraps about every 49.7 days.
uint32_t tick_ms();
// Wrap-safe: true once `now` has reached `deadline` (difference read as signed).
constexpr bool tick_reached(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) >= 0;
}
// Makes the tick read `value` now and count on from there (tests put the
// wrap close ahead with it). A process started with VANTREL_TICK_START=<n>
// in its environment gets the same at load.
void set_tick_origin(uint32_t value);
// High-resolution counter; false when unavailable.
bool perf_counter(int64_t* value);
bool perf_frequency(int64_t* per_second);
void sleep_ms(uint32_t ms);

// ---------------------------------------------------------------- keyboard
// There is no global key state on Linux: a host application (or a test)
// feeds it. query() answers "down now, or pressed since the last query";
// the "pressed since" memory is per process and cleared by the query.
enum class Key { F10, Escape };
void key_press(Key k);  // a press and release
void key_set_down(Key k, bool down);
bool key_query(Key k);
void key_reset();  // clears all state (tests)

// The host's interrupt (SIGINT: Ctrl-C on its terminal) as a key. While an
// InterruptAsKey lives, an interrupt presses `k` instead of reaching the
// host's own handler. Destroying it puts the host's handling back exactly as
// it was; an interrupt whose press nobody has queried by then is handed to
// the host, so that it is never lost. One lives at a time (a second one
// stays inactive); made and destroyed by one thread.
class InterruptAsKey {
 public:
  explicit InterruptAsKey(Key k);
  ~InterruptAsKey();
  InterruptAsKey(const InterruptAsKey&) = delete;
  InterruptAsKey& operator=(const InterruptAsKey&) = delete;
  // False when the handler could not be installed (the host's stays).
  bool active() const { return active_; }

 private:
  Key key_;
  bool active_ = false;
};

// ---------------------------------------------------------------- messages
struct Message {
  uint32_t code = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  // What dispatching the message does (a window procedure); may be empty.
  std::function<void(const Message&)> handler;
};
// Posts to the queue of thread `thread_id` (see current_thread_id(), which
// gives the calling thread its queue; threads of start_thread have one from
// the start). False for a thread without a queue, an ended one, or a queue
// already holding 10000 messages.
bool post_thread_message(uint64_t thread_id, Message m);
// Peek; with remove, the message leaves the queue. False when empty.
bool peek_message(Message* out, bool remove);
void translate_message(const Message& m);
void dispatch_message(const Message& m);
// The wait step's service: removes, translates and dispatches at most one
// message of the calling thread's queue. True when one was dispatched.
bool pump_one_message();

// ---------------------------------------------------------------- modules
// File name of the module that contains `address` (dladdr); empty on failure.
std::string module_path_of(const void* address);
char path_separator();
// "tavix.dll" -> "libtavix.so.0.1", the SONAME of our build; other names
// pass unchanged.
std::string platform_library_file_name(std::string_view table_name);

class Module {
 public:
  virtual ~Module() = default;  // does not unload: release() does
  virtual void* symbol(std::string_view name) const = 0;
  // Export names from the ELF dynamic symbol table, in table order
  // (defined functions and objects only), bounds-checked against the image.
  virtual std::vector<std::string> export_names() const = 0;
  virtual const std::string& path() const = 0;
  virtual void release() = 0;  // dlclose
};
// Loads by path (a name without '/' is refused: it would be searched for);
// null on failure (error text in *error when given).
std::unique_ptr<Module> load_module(const std::string& path, std::string* error = nullptr);
// The module loaded from `path` if it is loaded now; never loads it. The
// result holds one reference of its own: release() it when done.
std::unique_ptr<Module> find_loaded_module(const std::string& path);
// An export of whatever the process has loaded into its global scope (the
// program and the libraries loaded globally), looked up now; null if none.
void* process_symbol(const char* name);

}  // namespace vplat
