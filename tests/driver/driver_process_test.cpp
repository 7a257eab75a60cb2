// Several real processes on one library: enumeration, process entries, the
// library lock, board ownership under both lock types, re-enumeration.
#include <algorithm>
#include <set>

#include "harness.h"
#include "state.h"

namespace drvtest {
namespace {

// A look at the shared tables while some helper keeps them alive (attaching
// alone would find them fresh and zero them).
class SharedPeek {
 public:
  SharedPeek() : sec_(vplat::attach_shared_section("tavix", sizeof(drv::SharedState))) {}
  bool ok() const { return sec_ != nullptr && !sec_->fresh(); }
  const drv::SharedState& state() const {
    return *static_cast<const drv::SharedState*>(sec_->data());
  }
  std::vector<uint64_t> entries(int board = 0) const {
    const auto& s = state().slots[board];
    return {s.entry_key, s.entry_key + drv::kProcessEntries};
  }

 private:
  std::unique_ptr<vplat::SharedSection> sec_;
};

int index_of(const std::vector<uint64_t>& keys, int pid) {
  const auto it = std::find(keys.begin(), keys.end(), vplat::process_key_of(pid));
  return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
}

using ProcessTest = SimTest;

TEST_F(ProcessTest, FirstEnumeratesOthersShareTheCountFreshAfterAllGone) {
  add();
  Helper a("tavix", "Get_Nb_Cartes; hold");
  EXPECT_EQ(a.status_of("Get_Nb_Cartes"), 1);
  add();  // a second board the tables do not know yet
  {
    Helper b("tavix", "Get_Nb_Cartes");
    EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 1);
    EXPECT_EQ(b.wait_exit(), 0);
  }
  a.close_input();
  ASSERT_EQ(a.wait_exit(), 0);
  {
    Helper c("tavix", "Get_Nb_Cartes; hold");
    EXPECT_EQ(c.status_of("Get_Nb_Cartes"), 2);
    c.kill_now();  // killed: no detach at all
  }
  add();
  Helper d("tavix", "Get_Nb_Cartes");
  EXPECT_EQ(d.status_of("Get_Nb_Cartes"), 3);
}

TEST_F(ProcessTest, WrongBoardTypeClaimsNothing) {
  add();
  Helper a("tavix", "Target_rev 513 0; Get_devices 91 0; Reset_carte 0 512 0; hold");
  EXPECT_EQ(a.status_of("Target_rev"), 2);
  EXPECT_EQ(a.status_of("Get_devices"), 2);
  EXPECT_EQ(a.status_of("Reset_carte"), 2);
  SharedPeek peek;
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek.state().slots[0].owner, 0u);
  const int32_t generation = peek.state().generation;
  Helper b("tavix", "Target_rev 300 0");
  EXPECT_EQ(b.status_of("Target_rev"), 0);
  EXPECT_EQ(peek.state().generation, generation);
}

TEST_F(ProcessTest, EleventhProcessWorksAndKilledEntryIsTakenOver) {
  add();
  add();
  std::vector<std::unique_ptr<Helper>> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(std::make_unique<Helper>("tavix", "ready; hold"));
    ASSERT_EQ(ten.back()->status_of("ready"), 0);
  }
  SharedPeek peek;
  ASSERT_TRUE(peek.ok());
  for (auto& h : ten) EXPECT_GE(index_of(peek.entries(), h->pid()), 0);

  // No entry of its own: it borrows a live process's handle.
  Helper eleventh("tavix", "Get_Nb_Cartes; Target_rev 300 0; wait; Target_rev 300 1");
  EXPECT_EQ(eleventh.status_of("Get_Nb_Cartes"), 2);
  EXPECT_EQ(eleventh.status_of("Target_rev"), 0);
  EXPECT_EQ(index_of(peek.entries(), eleventh.pid()), -1);

  const int victim = index_of(peek.entries(), ten[3]->pid());
  ASSERT_GE(victim, 0);
  ten[3]->kill_now();
  {
    Helper next("tavix", "ready; hold");
    ASSERT_EQ(next.status_of("ready"), 0);
    EXPECT_EQ(index_of(peek.entries(), next.pid()), victim);
  }

  // Every entry's process gone: opening board 1 enumerates afresh.
  for (auto& h : ten) h->kill_now();
  eleventh.go();
  EXPECT_EQ(eleventh.status_of("Target_rev"), 0);
}

// Where the kernel refuses to duplicate another process's descriptor, the
// device is opened again by its path.
TEST_F(ProcessTest, RefusedDuplicationFallsBackToTheDevicePath) {
  add();
  Helper a("tavix", "ready; hold");
  ASSERT_EQ(a.status_of("ready"), 0);
  Helper b("tavix", "deny_getfd; ready; Target_rev 300 0; hold");
  ASSERT_EQ(b.status_of("ready"), 0);
  SharedPeek peek;
  ASSERT_TRUE(peek.ok());
  EXPECT_GE(index_of(peek.entries(), b.pid()), 0);  // registered all the same
  EXPECT_EQ(b.status_of("Target_rev"), 0);
}

TEST_F(ProcessTest, LibraryLockOfAKilledHolderCostsOneWait) {
  add();
  Helper keeper("tavix", "ready; hold");  // keeps the tables alive
  ASSERT_EQ(keeper.status_of("ready"), 0);
  Helper grabber("tavix", "grablock; hold");
  ASSERT_EQ(grabber.status_of("grablock"), 0);
  grabber.kill_now();

  std::string loaded;
  Helper b("tavix", "Get_Nb_Cartes; Target_rev 300 0");
  ASSERT_EQ(b.status_of("loaded", 15000, &loaded), 0);
  const int ms = std::atoi(field(loaded, "ms").c_str());
  EXPECT_GE(ms, 4000 - 20);
  EXPECT_LT(ms, 4000 + 1500);
  EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 1);
  EXPECT_EQ(b.status_of("Target_rev"), 0);
}

// Calls that take no board guard, each with arguments that give a status
// of its own on a library that attached (nothing asked, a null pointer, no
// scan, a bit out of range, a call that does nothing).
struct UnguardedCall {
  const char* script;
  const char* command;
  int attached;  // status on a library that attached, board 0 never used
};
const UnguardedCall kUnguarded[] = {
    {"Ainscan_buff 0 300 0", "Ainscan_buff", 0},
    {"Multiscan_buff 0 300 0", "Multiscan_buff", 0},
    {"Ainfscan_buff 0 300 0", "Ainfscan_buff", 0},
    {"Multifscan_buff 0 300 0", "Multifscan_buff", 0},
    {"Test_buff 1 300 0", "Test_buff", 51},
    {"StopScan 300 0", "StopScan", 200},
    {"Dinit 0 0 300 0", "Dinit", 0},
    {"BIn 8 0 300 0", "BIn", 55},
    {"USB_GetUsbLastError 2 300 0", "USB_GetUsbLastError", 52},
};

std::string unguarded_script() {
  std::string script;
  for (const auto& c : kUnguarded) script += std::string("; ") + c.script;
  return script;
}

// A load that finds the library lock held (by a live process) waits for it,
// then fails the attach. Where a load can be refused, it is; Linux cannot
// refuse one: a failed attach leaves the library loaded, with no boards and
// every board call answering the attach's status, guarded or not.
TEST_F(ProcessTest, LiveLockHolderMakesTheAttachFail) {
  add();
  {
    Helper attached("tavix", "ready" + unguarded_script());
    for (const auto& c : kUnguarded)
      EXPECT_EQ(attached.status_of(c.command), c.attached) << c.command;
    EXPECT_EQ(attached.wait_exit(), 0);
  }
  // A live holder is one whether or not it has written its key yet.
  for (const char* grab : {"grablock", "grablock bare"}) {
    SCOPED_TRACE(grab);
    Helper grabber("tavix", std::string(grab) + "; hold");
    ASSERT_EQ(grabber.status_of("grablock"), 0);
    if (kFailedAttachRefusesTheLoad) {
      const auto t0 = std::chrono::steady_clock::now();
      Helper b("tavix", "Get_Nb_Cartes");
      const std::string refused = b.line();
      EXPECT_EQ(refused.rfind("! load", 0), 0u) << refused;
      EXPECT_GE(ms_since(t0), 4000 - 20);
      EXPECT_EQ(b.wait_exit(), 1);
      continue;
    }
    std::string loaded;
    Helper b("tavix", "Get_Nb_Cartes; Target_rev 300 0; Reset_carte 1 300 0" + unguarded_script());
    ASSERT_EQ(b.status_of("loaded", 15000, &loaded), 0);
    EXPECT_GE(std::atoi(field(loaded, "ms").c_str()), 4000 - 20);
    EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 0);
    EXPECT_EQ(b.status_of("Target_rev"), 206);
    EXPECT_EQ(b.status_of("Reset_carte"), 206);
    for (const auto& c : kUnguarded) EXPECT_EQ(b.status_of(c.command), 206) << c.command;
    EXPECT_EQ(b.wait_exit(), 0);
  }
}

TEST_F(ProcessTest, HeldLockRefusesOthersUntilTheOwnerUnloads) {
  add();
  // Switching to the per-call lock later does not give up a board held.
  Helper a("tavix",
           "Target_rev 300 0; Set_Verrouillage_Type 1; Target_rev 300 0; wait; unload; "
           "hold");
  ASSERT_EQ(a.status_of("Target_rev"), 0);
  ASSERT_EQ(a.status_of("Target_rev"), 0);
  Helper b("tavix", "Target_rev 300 0; Get_last_error 0 300 0; wait; Target_rev 300 0");
  EXPECT_EQ(b.status_of("Target_rev"), 202);
  EXPECT_EQ(b.status_of("Get_last_error"), 202);
  a.go();
  ASSERT_EQ(a.status_of("unload"), 0);
  b.go();
  EXPECT_EQ(b.status_of("Target_rev"), 0);
}

TEST_F(ProcessTest, PerCallLockSharesTheBoardBetweenCalls) {
  const int board = add();
  Helper a("tavix",
           "Set_Verrouillage_Type 1; Target_rev 300 0; wait; Target_rev 300 0; wait; "
           "Target_rev 300 0");
  ASSERT_EQ(a.status_of("Target_rev"), 0);
  Helper b("tavix", "Set_Verrouillage_Type 1; Target_rev 300 0; wait; Target_rev 300 0");
  EXPECT_EQ(b.status_of("Target_rev"), 0);
  a.go();
  EXPECT_EQ(a.status_of("Target_rev"), 0);

  // While A's call is under way, B is refused.
  vsim::FaultSpec slow;
  slow.fault = vsim::Fault::SlowReply;
  slow.delay_ms = 2500;
  ASSERT_TRUE(sim_->inject_fault(board, slow));
  a.go();
  vplat::sleep_ms(800);
  b.go();
  EXPECT_EQ(b.status_of("Target_rev"), 202);
  EXPECT_EQ(a.status_of("Target_rev"), 0);
}

TEST_F(ProcessTest, KilledOwnerLosesTheBoardToTheNextCaller) {
  add();
  Helper a("tavix", "Target_rev 300 0; hold");
  ASSERT_EQ(a.status_of("Target_rev"), 0);
  a.kill_now();
  std::string line;
  Helper b("tavix", "Target_rev 300 0; hold");
  EXPECT_EQ(b.status_of("Target_rev", 15000, &line), 0);
  EXPECT_LT(std::atoi(field(line, "ms").c_str()), 2000);
  SharedPeek peek;
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek.state().slots[0].owner, vplat::process_key_of(b.pid()));
}

// A process killed right after taking a board's station semaphore, before
// it recorded itself as owner, must not keep the count from the others while
// a keeper holds the semaphore open.
TEST_F(ProcessTest, ClaimOfAProcessKilledInsideItIsGivenBack) {
  add();
  // Its first call opens the board, which closes the semaphore it claimed
  // with; the second keeps it open.
  Helper keeper("tavix",
                "Set_Verrouillage_Type 1; Target_rev 300 0; Target_rev 300 0; wait; "
                "Target_rev 300 0");
  ASSERT_EQ(keeper.status_of("Target_rev"), 0);
  ASSERT_EQ(keeper.status_of("Target_rev"), 0);
  Helper victim("tavix", "Target_rev 300 0", "station-claim");
  ASSERT_TRUE(victim.stopped());
  victim.kill_now();

  std::string line;
  Helper b("tavix", "Set_Verrouillage_Type 1; Target_rev 300 0; Ain 0 0 0 300 0");
  EXPECT_EQ(b.status_of("Target_rev", 15000, &line), 0);
  EXPECT_EQ(field(line, "rev"), "20");
  EXPECT_LT(std::atoi(field(line, "ms").c_str()), 1000);
  EXPECT_EQ(b.status_of("Ain"), 0);
  EXPECT_EQ(b.wait_exit(), 0);
  keeper.go();
  EXPECT_EQ(keeper.status_of("Target_rev", 15000, &line), 0);
  EXPECT_LT(std::atoi(field(line, "ms").c_str()), 1000);
}

// A process killed during its background scan leaves the board streaming,
// perhaps with its data in the pipe: the next command of another process
// first stops the stream and clears the pipe, then gets its own reply.
TEST_F(ProcessTest, ScanOfAKilledOwnerIsStoppedBeforeTheNextCommand) {
  const int board = add();
  vsim::Signal level;
  level.offset = 1.5f;
  ASSERT_TRUE(sim_->set_signal(board, 0, level));
  Helper bystander("tavix",
                   "Set_Verrouillage_Type 1; Ain 0 0 0 300 0; wait; Ain 0 0 0 300 0; "
                   "Ain 0 0 0 300 0");
  std::string before, line;
  ASSERT_EQ(bystander.status_of("Ain", 15000, &before), 0);
  Helper victim("tavix", "Set_Verrouillage_Type 1; Ainscan 20000 300 0; hold");
  ASSERT_EQ(victim.status_of("Ainscan"), 0);
  vplat::sleep_ms(100);
  victim.kill_now();
  ASSERT_TRUE(sim_->clear_log(board));
  bystander.go();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bystander.status_of("Ain", 15000, &line), 0);
    EXPECT_EQ(field(line, "value"), field(before, "value"));
    EXPECT_LT(std::atoi(field(line, "ms").c_str()), 1000);
  }
  std::vector<std::string> requests;
  for (const auto& e : sim_->log(board))
    if (e.kind == vsim::LogEntry::Kind::Control && (e.request == 0xB0 || e.request == 0xB1))
      requests.push_back(e.request == 0xB1 ? "abort" : "command " + std::to_string(e.command()));
  EXPECT_EQ(requests, (std::vector<std::string>{"abort", "command 3", "command 3"}));
}

TEST_F(ProcessTest, ReenumerationMakesOthersReopenAtTheirNextCall) {
  add();
  Helper a("tavix",
           "Set_Verrouillage_Type 1; Target_rev 300 0; wait; Get_Nb_Cartes; "
           "Target_rev 300 0; Target_rev 300 1");
  ASSERT_EQ(a.status_of("Target_rev"), 0);
  add();
  Helper b("tavix", "Set_Verrouillage_Type 1; Reset_carte 0 300 0; hold");
  ASSERT_EQ(b.status_of("Reset_carte"), 0);
  a.go();
  EXPECT_EQ(a.status_of("Get_Nb_Cartes"), 2);
  EXPECT_EQ(a.status_of("Target_rev"), 0);
  EXPECT_EQ(a.status_of("Target_rev"), 0);  // board 1, found by B's enumeration
}

// Under the per-call lock a running background scan keeps the board for its
// whole life: a retrieval call, which finds the board already claimed by its
// process, must not give that claim away at its end.
TEST_F(ProcessTest, RetrievalCallLeavesTheScansClaimInPlace) {
  add();
  Driver a("tavix");
  ASSERT_TRUE(a.loaded());
  using U = uint16_t;
  a.x().Set_Verrouillage_Type(1);
  const U gains[16] = {};
  const uint32_t hz = 10000;
  ASSERT_EQ(a.x().Ainscan(0, 0, 1, 1, gains, 1000000, &hz, 0x2010, nullptr, 1, 300, 0), 0);
  auto test_buff = a.x().Test_buff;
  Helper b("tavix", "Target_rev 300 0; wait; Target_rev 300 0");
  EXPECT_EQ(b.status_of("Target_rev"), 202);
  uint32_t available = 0;
  U ended = 1;
  EXPECT_EQ(test_buff(&available, &ended, 0, 300, 0), 0);
  SharedPeek peek;
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek.state().slots[0].owner, vplat::current_process_key());
  b.go();
  EXPECT_EQ(b.status_of("Target_rev"), 202);
  EXPECT_EQ(test_buff(&available, &ended, 0, 300, 0), 0);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(a.x().StopScan(0, 300, 0), 0);
  // The thread's end gives the board up.
  EXPECT_EQ(peek.state().slots[0].owner, 0u);
}

// Two boards that do not answer the load's revision read cost the loading
// process its time, never another's: the reads run outside the library lock.
TEST_F(ProcessTest, SilentBoardsAtTheLoadDoNotHoldOthersBack) {
  vsim::FaultSpec silent;
  silent.fault = vsim::Fault::NoReply;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim_->inject_fault(add(), silent));
  Helper a("tavix", "ready; hold");
  vplat::sleep_ms(1000);  // A's load is in its reads by now
  std::string loaded;
  Helper b("tavix", "Get_Nb_Cartes");
  ASSERT_EQ(b.status_of("loaded", 15000, &loaded), 0);
  EXPECT_LT(std::atoi(field(loaded, "ms").c_str()), 1000);
  EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 2);
  EXPECT_EQ(a.status_of("ready"), 0);
}

// An attach that found the library lock taken is tried again by the next
// call, which then succeeds once the holder has gone. Where the failed
// attach refused the load, the next load attaches.
TEST_F(ProcessTest, FailedAttachIsTriedAgainByTheNextCall) {
  add();
  Helper grabber("tavix", "grablock; hold");
  ASSERT_EQ(grabber.status_of("grablock"), 0);
  if (kFailedAttachRefusesTheLoad) {
    Helper refused("tavix", "Get_Nb_Cartes");
    const std::string l = refused.line();
    EXPECT_EQ(l.rfind("! load", 0), 0u) << l;
    grabber.kill_now();
    Helper next("tavix", "Get_Nb_Cartes; Target_rev 300 0");
    EXPECT_EQ(next.status_of("Get_Nb_Cartes"), 1);
    EXPECT_EQ(next.status_of("Target_rev"), 0);
    return;
  }
  Helper b("tavix", "Get_Nb_Cartes; wait; Get_Nb_Cartes; Target_rev 300 0");
  ASSERT_EQ(b.status_of("loaded"), 0);
  EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 0);  // the holder still lives
  grabber.kill_now();
  b.go();
  EXPECT_EQ(b.status_of("Get_Nb_Cartes"), 1);
  EXPECT_EQ(b.status_of("Target_rev"), 0);
}

// Reset_carte without an enumeration resets the device its board number
// stood for at the last enumeration, found by its path: after board 0 was
// unplugged, the listing's index 1 is board 2, whose scan must go on.
TEST_F(ProcessTest, ResetAfterAnUnplugResetsOnlyItsOwnBoard) {
  const int b0 = add();
  add();
  add();
  Driver scanner("tavix");
  ASSERT_TRUE(scanner.loaded());
  const uint16_t gains[16] = {};
  const uint32_t hz = 10000;
  ASSERT_EQ(scanner.x().Ainscan(0, 0, 1, 1, gains, 1000000, &hz, 0x2010, nullptr, 1, 300, 2), 0);
  ASSERT_TRUE(sim_->unplug(b0));
  Helper a("tavix", "Reset_carte 1 300 1");
  EXPECT_EQ(a.status_of("Reset_carte"), 0);
  vplat::sleep_ms(100);
  uint32_t available = 0;
  uint16_t ended = 1;
  EXPECT_EQ(scanner.x().Test_buff(&available, &ended, 0, 300, 2), 0);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(scanner.x().StopScan(0, 300, 2), 0);
}

// Every re-enumeration by another process replaces this process's entry
// handles; the ones it replaced are closed, not kept open for good. A runs
// in a helper of its own: the simulator's sockets may live in the test
// process.
TEST_F(ProcessTest, ReenumerationsElsewhereLeakNoDescriptors) {
  add();
  add();
  constexpr int kRounds = 5;
  std::string a_script = "unload; ready; wait; load; Target_rev 300 0; ready; ";
  std::string b_script = "Set_Verrouillage_Type 1; ready; ";
  for (int round = 0; round < kRounds; ++round) {
    a_script += "wait; Target_rev 300 0; ready; ";
    b_script += "wait; Reset_carte 0 300 1; ";
  }
  // Loaded, unloaded and loaded again: the first unload shows what the
  // process holds without the library.
  Helper a("tavix", a_script + "wait; unload; ready; hold");
  auto fds = [&a] { return vtest::open_handles(a.pid()); };
  ASSERT_EQ(a.status_of("ready"), 0);
  const std::vector<std::string> unloaded = fds();
  ASSERT_FALSE(unloaded.empty()) << "the helper's handles cannot be read";
  Helper b("tavix", b_script + "hold");
  ASSERT_EQ(b.status_of("ready"), 0);
  a.go();
  ASSERT_EQ(a.status_of("Target_rev"), 0);  // A owns board 0 from now on
  ASSERT_EQ(a.status_of("ready"), 0);
  const std::vector<std::string> first = fds();
  for (int round = 0; round < kRounds; ++round) {
    b.go();
    ASSERT_EQ(b.status_of("Reset_carte"), 0);
    a.go();
    ASSERT_EQ(a.status_of("Target_rev"), 0);  // resynchronises
    ASSERT_EQ(a.status_of("ready"), 0);
    EXPECT_EQ(fds().size(), first.size()) << "after enumeration " << round + 1;
  }
  // Unloading closes every descriptor the library opened, replaced ones too.
  a.go();
  ASSERT_EQ(a.status_of("unload"), 0);
  ASSERT_EQ(a.status_of("ready"), 0);
  const std::vector<std::string> after = fds();
  std::vector<std::string> more;  // what is open now that was not before
  for (const std::string& h : after)
    if (std::find(unloaded.begin(), unloaded.end(), h) == unloaded.end()) more.push_back(h);
  EXPECT_EQ(after.size(), unloaded.size()) << "more: " << ::testing::PrintToString(more);
}

}  // namespace
}  // namespace drvtest
