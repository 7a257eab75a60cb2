// The core's exports in one process: configuration defaults, board checks,
// device listing, link speed, revisions, transport faults, pipe maintenance,
// thread arbitration.
#include <cmath>
#include <cstring>
#include <atomic>
#include <thread>

#include "harness.h"
#include <vantrel/usbkit.h>

namespace drvtest {
namespace {

using S = int16_t;
using U = uint16_t;

using Calls = vtl_driver_exports;

// Fixture for the tests below. Boards are added to the simulator first and load() comes after,
// because loading the driver enumerates the boards present at that moment.
class CallsTest : public SimTest {
 protected:
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void load(const std::string& profile = "tavix") {
    drv_ = std::make_unique<Driver>(profile);
    ASSERT_TRUE(drv_->loaded());
    c_ = std::make_unique<Calls>(drv_->x());
  }
  // The table goes before the driver, because its function pointers lead into the library that the
  // driver object holds loaded.
  void TearDown() override {
    c_.reset();
    drv_.reset();
  }
  // Control requests that reached the board, in order.
  std::vector<vsim::LogEntry> controls(int board) {
    // Keeps the log's order and drops the other kinds of entry. Traffic from the enumeration at
    // load is included unless the test called clear_log first.
    std::vector<vsim::LogEntry> out;
    for (auto& e : sim_->log(board))
      if (e.kind == vsim::LogEntry::Kind::Control) out.push_back(e);
    return out;
  }
  std::unique_ptr<Driver> drv_;
  std::unique_ptr<Calls> c_;
};

// ------------------------------------------------------------------ configuration
struct ConfRow {
  // The rows are filled by position, so the order of these fields matters. ports must equal the
  // number of entries in directions, as 2 and {1, 0} do for pimsa.
  const char* profile;
  int16_t type, ad_bits, ad_channels;
  float ad_fs;
  int16_t gains;
  float da_fs;
  int16_t da_range, ports;
  std::vector<int16_t> directions;
  const char *display, *library;
  uint8_t revision;
};

// Stores the low byte first: 300 is 0x012C and becomes 2C 01.
void put16(std::vector<uint8_t>& r, size_t off, int16_t v) {
  r[off] = static_cast<uint8_t>(v & 0xFF);
  r[off + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// Copies the raw bytes with memcpy because the record puts floats at offsets such as 30, which are
// not multiples of four.
void putf(std::vector<uint8_t>& r, size_t off, float f) { std::memcpy(&r[off], &f, 4); }
// Copies no terminator; the zeros that already fill the record end the string.
void puts_(std::vector<uint8_t>& r, size_t off, const char* s) {
  std::memcpy(&r[off], s, std::strlen(s));
}

// Builds the record from literal offsets, independently of the layout constants in the public
// header. It starts as 514 zeros, so every byte not written below is expected to be zero in the
// driver's record too.
std::vector<uint8_t> expected_record(const ConfRow& p) {
  std::vector<uint8_t> r(514, 0);
  put16(r, 2, p.type);
  put16(r, 26, p.ad_bits);
  put16(r, 28, p.ad_channels);
  putf(r, 30, p.ad_fs);
  // One 16-bit entry per channel from offset 34: 16 channels fill bytes 34 to 65, while pimsa's 8
  // end at byte 49 and the rest must stay zero.
  for (int i = 0; i < p.ad_channels; ++i) put16(r, 34 + 2 * size_t(i), 1);
  put16(r, 162, 2);
  putf(r, 164, p.da_fs);
  put16(r, 168, 16);
  put16(r, 170, p.da_range);
  put16(r, 172, p.da_range);
  put16(r, 298, p.ports);
  put16(r, 300, 1);
  // Two bytes per port from offset 304, so pimsa has 1 at 304 and 0 at 306.
  for (size_t i = 0; i < p.directions.size(); ++i) put16(r, 304 + 2 * i, p.directions[i]);
  put16(r, 328, 1);
  puts_(r, 330, p.display);
  puts_(r, 360, p.library);
  puts_(r, 442, "Pas d'extension");
  put16(r, 506, p.gains);
  return r;
}

TEST_F(CallsTest, ConfigurationDefaultsAndRevisionOfEachProfile) {
  const ConfRow rows[] = {
      {"tavix", 300, 16, 16, 10.0f, 4, 5.0f, 1, 1, {3}, "Tavix-M1", "tavix.dll", 101},
      {"korvel", 513, 16, 16, 10.0f, 4, 5.0f, 1, 1, {3}, "Korvel-M1", "korvel.dll", 110},
      {"lundra", 512, 12, 16, 10.0f, 4, 5.0f, 1, 1, {3}, "Lundra-M1", "lundra.dll", 140},
      {"pimsa", 91, 16, 8, 20.0f, 8, 4.096f, 0, 2, {1, 0}, "Pimsa-M1", "pimsa.dll", 120},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profile);
    Driver d(row.profile);
    ASSERT_TRUE(d.loaded());
    // The 0xAA filling exposes bytes the driver fails to write inside the record, and the room
    // after byte 513 shows whether it writes too far.
    std::vector<uint8_t> got(600, 0xAA);
    EXPECT_EQ(d.x().Get_Conf(got.data()), 0);
    const auto want = expected_record(row);
    // The casts to int make a failure print numbers instead of characters, and ASSERT stops at the
    // first wrong byte, whose offset names the field.
    for (size_t i = 0; i < 514; ++i) ASSERT_EQ(int(got[i]), int(want[i])) << "byte " << i;
    EXPECT_EQ(got[514], 0xAA) << "wrote past the record";
    uint8_t rev = 0;
    EXPECT_EQ(d.x().Vtltool_rev(&rev), 0);
    EXPECT_EQ(rev, row.revision);
  }
}

// ------------------------------------------------------------------ argument checks
// Every board call of the core, with a board type and number.
std::vector<std::pair<const char*, std::function<S(const Calls&, U, U)>>> board_calls() {
  // Each lambda passes valid output pointers, so only the board type and number can cause a
  // refusal. The outputs are left uninitialised because the callers look at the status alone.
  return {
      {"Target_rev",
       [](const Calls& c, U t, U b) {
         uint8_t r;
         return c.Target_rev(&r, t, b);
       }},
      {"Get_last_error",
       [](const Calls& c, U t, U b) {
         uint16_t v;
         return c.Get_last_error(&v, 0, 0, t, b);
       }},
      {"Reset_carte", [](const Calls& c, U t, U b) { return c.Reset_carte(1, 0, t, b); }},
      {"Get_devices",
       [](const Calls& c, U t, U b) {
         int16_t n, id;
         char p[260];
         return c.Get_devices(&n, p, &id, t, b);
       }},
      {"GetInfo_Reseau",
       [](const Calls& c, U t, U b) {
         int16_t l, s;
         float r;
         return c.GetInfo_Reseau(&l, &s, &r, 0, t, b);
       }},
      {"Stop_wdg", [](const Calls& c, U t, U b) { return c.Stop_wdg(0, t, b); }},
      {"USB_ResetPort", [](const Calls& c, U t, U b) { return c.USB_ResetPort(t, b); }},
      {"USB_ResetPipe", [](const Calls& c, U t, U b) { return c.USB_ResetPipe(0, t, b); }},
      {"USB_AbortPipe", [](const Calls& c, U t, U b) { return c.USB_AbortPipe(0, t, b); }},
      {"USB_ResetIo", [](const Calls& c, U t, U b) { return c.USB_ResetIo(0, t, b); }},
  };
}

TEST_F(CallsTest, NoBoardEveryBoardCallAnswers50) {
  load();
  EXPECT_EQ(c_->Get_Nb_Cartes(), 0);
  // Type 300 is right for tavix, so 50 here comes from the absent board number and not from the
  // type check, which answers 2 in the next test.
  for (auto& [name, call] : board_calls()) EXPECT_EQ(call(*c_, 300, 0), 50) << name;
  uint8_t rev = 0;
  EXPECT_EQ(c_->Vtltool_rev(&rev), 0);
  EXPECT_EQ(rev, 101);
}

TEST_F(CallsTest, WrongBoardTypeAndNumberNothingSent) {
  const int b = add();
  load();
  EXPECT_EQ(c_->Get_Nb_Cartes(), 1);
  // Loading has already read the board, so the log must be emptied before it can prove that the
  // refused calls sent nothing.
  sim_->clear_log(b);
  for (auto& [name, call] : board_calls()) {
    // Number 0 exists here, so a wrong type alone gives 2; below, the right type with number 1,
    // where only board 0 exists, gives 50.
    EXPECT_EQ(call(*c_, 513, 0), 2) << name;
    EXPECT_EQ(call(*c_, 91, 0), 2) << name;
    EXPECT_EQ(call(*c_, 300, 1), 50) << name;
  }
  EXPECT_TRUE(sim_->log(b).empty());
}

TEST_F(CallsTest, NullOutputPointersAnswer51AndSendNothing) {
  const int b = add();
  load();
  sim_->clear_log(b);
  int16_t n = 0, id = 0;
  char path[260];
  float rate = 0;
  EXPECT_EQ(c_->Get_Conf(nullptr), 51);
  EXPECT_EQ(c_->Vtltool_rev(nullptr), 51);
  EXPECT_EQ(c_->Target_rev(nullptr, 300, 0), 51);
  EXPECT_EQ(c_->Get_last_error(nullptr, 0, 0, 300, 0), 51);
  // One pointer is null at a time, so each of the three must have its own check.
  EXPECT_EQ(c_->Get_devices(nullptr, path, &id, 300, 0), 51);
  EXPECT_EQ(c_->Get_devices(&n, nullptr, &id, 300, 0), 51);
  EXPECT_EQ(c_->Get_devices(&n, path, nullptr, 300, 0), 51);
  EXPECT_EQ(c_->GetInfo_Reseau(nullptr, &n, &rate, 0, 300, 0), 51);
  EXPECT_EQ(c_->GetInfo_Reseau(&n, &id, nullptr, 0, 300, 0), 51);
  EXPECT_TRUE(sim_->log(b).empty());
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);  // board open only now
  // This call answers 52 for a board not yet opened by the process, as
  // PipeMaintenanceOnGoodAndBadPipes shows, so the pointer check is tried after Target_rev has
  // opened it.
  EXPECT_EQ(c_->USB_GetUsbLastError(2, nullptr, nullptr, 300, 0), 51);
}

// ------------------------------------------------------------------ discovery
TEST_F(CallsTest, GetDevicesOnBoardOneOfTwo) {
  vsim::BoardSpec a, bspec;
  // Different identifiers, so that an answer taken from board 0 cannot pass for board 1.
  a.board_id = 11;
  bspec.board_id = 22;
  add(a);
  add(bspec);
  load();
  std::vector<vsim::BoardInfo> boards;  // without the unplugged ones of earlier tests
  for (const vsim::BoardInfo& info : sim_->list())
    if (info.present) boards.push_back(info);
  ASSERT_EQ(boards.size(), 2u);
  int16_t count = 0, id = 0;
  char path[260] = {};
  EXPECT_EQ(c_->Get_devices(&count, path, &id, 300, 1), 0);
  // The count covers both boards, while path and id describe only the board number asked for.
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(vtest::same_device(path, boards[1].path)) << path << " against " << boards[1].path;
  EXPECT_EQ(id, boards[1].spec.board_id);
}

TEST_F(CallsTest, GetInfoReseauSpeedByPacketSize) {
  vsim::BoardSpec full;
  full.full_speed = true;
  const int b = add();
  add(full);
  load();
  for (U board : {U(0), U(1)}) {
    int16_t links = 0, speed = 0;
    // Starts negative so that a call which never stores a rate fails the check for a positive one.
    float rate = -1;
    EXPECT_EQ(c_->GetInfo_Reseau(&links, &speed, &rate, 0, 300, board), 0);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(speed, board == 0 ? 2 : 1);
    EXPECT_GT(rate, 0.0f);
  }
  // Up to 100 conversions of channel 0, gain 0, mode 0x8000.
  auto log = controls(b);
  // Counts on board 0 only. The 16-bit fields of a command travel high byte first, so bytes 80 00
  // at offset 52 read as 0x8000.
  int conversions = 0;
  for (auto& e : log)
    if (e.request == 0xB0 && e.command() == 3) {
      ++conversions;
      EXPECT_EQ(e.data[8] << 8 | e.data[9], 0);
      EXPECT_EQ(e.data[12] << 8 | e.data[13], 0);
      EXPECT_EQ(e.data[52] << 8 | e.data[53], 0x8000);
    }
  EXPECT_EQ(conversions, 100);
}

TEST_F(CallsTest, TargetRevAndTheRevisionThatResetStores) {
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Lundra;  // acknowledges only above revision 10
  spec.firmware_revision = 12;
  const int b = add(spec);
  load("lundra");
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 512, 0), 0);
  EXPECT_EQ(rev, 12);

  // The enumeration stored revision 12 already: the acknowledgement is read.
  vsim::FaultSpec err;
  // The error status is a probe: a driver that reads the acknowledgement returns 10, one that
  // skips it returns 0.
  err.fault = vsim::Fault::ErrorStatus;
  err.status = 10;
  ASSERT_TRUE(sim_->inject_fault(b, err));
  EXPECT_EQ(c_->Stop_wdg(0, 512, 0), 10);
  sim_->clear_faults(b);

  sim_->clear_log(b);
  // With 1 as first argument the call does not enumerate. It sends reset command 20 and then 30,
  // the command Target_rev uses, and that second one refreshes the stored revision.
  ASSERT_EQ(c_->Reset_carte(1, 0, 512, 0), 0);
  auto log = controls(b);
  std::vector<int> commands;
  for (auto& e : log)
    if (e.request == 0xB0) commands.push_back(e.command());
  EXPECT_EQ(commands, (std::vector<int>{20, 30}));

  ASSERT_TRUE(sim_->inject_fault(b, err));
  EXPECT_EQ(c_->Stop_wdg(0, 512, 0), 10);
  sim_->clear_faults(b);

  // Revision 10 stored by the next reset: silent again.
  ASSERT_TRUE(sim_->set_firmware_revision(b, 10));
  // Changing the board's revision does not reach the driver by itself; this reset reads and stores
  // the 10. As 10 is not above lundra's threshold of 10, the injected error then goes unread and
  // Stop_wdg answers 0.
  ASSERT_EQ(c_->Reset_carte(1, 0, 512, 0), 0);
  ASSERT_TRUE(sim_->inject_fault(b, err));
  EXPECT_EQ(c_->Stop_wdg(0, 512, 0), 0);
}

// The load's enumeration reads each board's revision, so the boards that
// acknowledge only above a revision are heard from the first call on,
// without any Reset_carte.
TEST_F(CallsTest, EnumerationStoresTheRevisionTheAcknowledgementDependsOn) {
  struct Row {
    vsim::Profile profile;
    uint8_t revision;
    S expected;  // with an error status of 10 in the acknowledgement
  };
  // Each profile has rows on both sides of its threshold: 11 and 10 for lundra, 5 and 4 for pimsa.
  const Row rows[] = {{vsim::Profile::Lundra, 20, 10},
                      {vsim::Profile::Lundra, 11, 10},
                      {vsim::Profile::Lundra, 10, 0},
                      {vsim::Profile::Pimsa, 5, 10},
                      {vsim::Profile::Pimsa, 4, 0}};
  std::vector<int> ids;
  for (const Row& r : rows) {
    vsim::BoardSpec spec;
    spec.profile = r.profile;
    spec.firmware_revision = r.revision;
    ids.push_back(add(spec));
  }
  Driver lundra("lundra"), pimsa("pimsa");
  ASSERT_TRUE(lundra.loaded() && pimsa.loaded());
  // Each driver numbers only the boards of its own type from 0, so the fourth row, the first
  // pimsa, is board 0 of the pimsa driver.
  U number[2] = {0, 0};  // board numbers per profile, in the order added
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const bool is_lundra = r.profile == vsim::Profile::Lundra;
    const Driver& d = is_lundra ? lundra : pimsa;
    const U type = vsim::board_type_of(r.profile);
    const U board = number[is_lundra ? 0 : 1]++;
    SCOPED_TRACE(std::string(vsim::profile_name(r.profile)) + " revision " +
                 std::to_string(r.revision));
    std::vector<int> commands;
    for (auto& e : controls(ids[i]))
      if (e.request == 0xB0) commands.push_back(e.command());
    // A single command 30 per board: its own driver read the revision once, and the other driver
    // sent it nothing.
    EXPECT_EQ(commands, std::vector<int>{30});

    vsim::FaultSpec err;
    err.fault = vsim::Fault::ErrorStatus;
    err.status = 10;
    ASSERT_TRUE(sim_->inject_fault(ids[i], err));
    EXPECT_EQ(d.x().Dout(0x55, 0, 0, type, board), r.expected);
    // When the acknowledgement is not read the fault may still be armed, so it is cleared before
    // the next one is injected.
    sim_->clear_faults(ids[i]);
    ASSERT_TRUE(sim_->inject_fault(ids[i], err));
    EXPECT_EQ(d.x().Aout(0x8000, 1, 0, 0, type, board), r.expected);
    sim_->clear_faults(ids[i]);
    // A write must reach the board whether or not its acknowledgement is read, hence the look at
    // the simulated output.
    EXPECT_EQ(d.x().Dout(0xAA, 0, 0, type, board), 0);
    EXPECT_EQ(sim_->digital_output(ids[i], 0), 0xAA);
  }
}

// A board that another process owns may be scanning: a re-enumeration sends
// it nothing and keeps the revision stored for it.
TEST_F(CallsTest, ReenumerationLeavesABoardOwnedElsewhereAlone) {
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Lundra;
  const int b0 = add(spec), b1 = add(spec), b2 = add(spec);
  Helper owner("lundra", "Stop_wdg 512 0; wait; Stop_wdg 512 0");
  // Waiting for the helper's first result makes sure that it owns board 0 before this process
  // loads and enumerates.
  ASSERT_EQ(owner.status_of("Stop_wdg"), 0);
  load("lundra");
  // Drops the traffic of the helper and of the load, leaving only what the reset below sends.
  for (int b : {b0, b1, b2}) sim_->clear_log(b);
  ASSERT_EQ(c_->Reset_carte(0, 0, 512, 1), 0);
  auto commands = [&](int b) {
    std::vector<int> out;
    for (auto& e : controls(b))
      if (e.request == 0xB0) out.push_back(e.command());
    return out;
  };
  EXPECT_EQ(commands(b0), std::vector<int>{});
  // Board 1 is this process's own by now: only the reset reads it.
  EXPECT_EQ(commands(b1), (std::vector<int>{20, 30}));
  // Nobody owns board 2, so the enumeration is free to read its revision, and no reset goes to it.
  EXPECT_EQ(commands(b2), std::vector<int>{30});

  vsim::FaultSpec err;
  err.fault = vsim::Fault::ErrorStatus;
  err.status = 10;
  // If the re-enumeration had lost the stored revision, the helper's second Stop_wdg would skip
  // the acknowledgement and return 0 instead of 10.
  ASSERT_TRUE(sim_->inject_fault(b0, err));
  owner.go();
  EXPECT_EQ(owner.status_of("Stop_wdg"), 10);
}

TEST_F(CallsTest, GetLastErrorSendsSelectorAndReturnsBoardStatus) {
  const int b = add();
  load();
  uint16_t value = 0xBEEF;
  EXPECT_EQ(c_->Get_last_error(&value, 0, 0, 300, 0), 0);
  EXPECT_NE(value, 0xBEEF);
  sim_->clear_log(b);
  // The status is ignored because this call serves only to put selector 5 into the log.
  c_->Get_last_error(&value, 5, 0, 300, 0);
  auto log = controls(b);
  ASSERT_FALSE(log.empty());
  const auto& e = log.back();
  EXPECT_EQ(e.request_type, 0x40);
  EXPECT_EQ(e.request, 0xB0);
  // The command block is 60 bytes long whatever the command; the selector sits in bytes 2 and 3,
  // high byte first.
  ASSERT_EQ(e.data.size(), 60u);
  EXPECT_EQ(e.command(), 37);
  EXPECT_EQ(e.data[2] << 8 | e.data[3], 5);

  vsim::FaultSpec err;
  err.fault = vsim::Fault::ErrorStatus;
  err.status = 10;
  ASSERT_TRUE(sim_->inject_fault(b, err));
  EXPECT_EQ(c_->Get_last_error(&value, 0, 0, 300, 0), 10);
}

// ------------------------------------------------------------------ transport faults
TEST_F(CallsTest, ReplyThatNeverComesTimesOutAfterLengthPlus4000) {
  const int b = add();
  load();
  uint8_t rev = 0;
  // Opens the board first, so that the time measured below is the wait for the reply and not the
  // opening.
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  vsim::FaultSpec f;
  f.fault = vsim::Fault::NoReply;
  ASSERT_TRUE(sim_->inject_fault(b, f));
  rev = 0xEE;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), -35);
  const double ms = ms_since(t0);
  // The limit is 4000 ms plus the reply length of 2, giving 4002. The 20 ms below it allow for
  // timer granularity, the 1000 ms above for a busy machine.
  EXPECT_GE(ms, 4002 - 20);
  EXPECT_LT(ms, 4002 + 1000);
  // A failed call leaves the caller's variable alone.
  EXPECT_EQ(rev, 0xEE);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  EXPECT_EQ(rev, 20);
}

TEST_F(CallsTest, ShortReplyGives46AndTheNextCommandWorks) {
  const int b = add();
  load();
  vsim::FaultSpec f;
  f.fault = vsim::Fault::ShortReply;
  ASSERT_TRUE(sim_->inject_fault(b, f));
  uint8_t rev = 0xEE;
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 46);
  EXPECT_EQ(rev, 0xEE);
  uint16_t value = 0;
  // A different command comes first, so leftovers of the short reply would show up as a wrong
  // answer here or in the revision read after it.
  EXPECT_EQ(c_->Get_last_error(&value, 0, 0, 300, 0), 0);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  EXPECT_EQ(rev, 20);
}

TEST_F(CallsTest, StalledInEndpointIsQueriedAndResetSoTheNextCommandWorks) {
  const int b = add();
  load();
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  vsim::FaultSpec f;
  f.fault = vsim::Fault::StallIn;
  ASSERT_TRUE(sim_->inject_fault(b, f));
  sim_->clear_log(b);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 43);
  auto log = controls(b);
  // Exactly two control requests: the command itself, then the query of the stalled endpoint.
  // Index 0x86 is endpoint 6 with the IN direction bit 0x80 set.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].command(), 30);
  EXPECT_EQ(log[1].request_type, 0x82);  // GET_STATUS of an endpoint
  EXPECT_EQ(log[1].request, 0);
  EXPECT_EQ(log[1].index, 0x86);
  // The halt is gone only if the pipe was reset.
  sim_->clear_faults(b);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  EXPECT_EQ(rev, 20);
}

// ------------------------------------------------------------------ pipe maintenance
TEST_F(CallsTest, PipeMaintenanceOnGoodAndBadPipes) {
  const int b = add();
  add();
  load();
  // Indexed by pipe number: 0 to 2 are accepted, 3 is the first one refused, with 45.
  const S ok_to_3[] = {0, 0, 0, 45};
  for (U pipe = 0; pipe < 4; ++pipe) {
    EXPECT_EQ(c_->USB_ResetPipe(pipe, 300, 0), ok_to_3[pipe]) << pipe;
    EXPECT_EQ(c_->USB_AbortPipe(pipe, 300, 0), ok_to_3[pipe]) << pipe;
  }
  uint32_t st = 0xFFFF;
  EXPECT_EQ(c_->USB_GetUsbLastError(5, &st, nullptr, 300, 0), 30);
  // A refused pipe still sets the output to zero, which the 0xFFFF put there beforehand makes
  // visible.
  EXPECT_EQ(st, 0u);
  st = 0xFFFF;
  EXPECT_EQ(c_->USB_GetUsbLastError(2, &st, nullptr, 513, 0), 0);  // type not checked
  EXPECT_EQ(st, usbkit::kUsbdSuccess);
  EXPECT_EQ(c_->USB_GetUsbLastError(2, &st, nullptr, 300, 1), 52);  // never opened here
  EXPECT_EQ(c_->USB_GetUsbLastError(2, &st, nullptr, 300, 128), 52);

  sim_->clear_log(b);
  EXPECT_EQ(c_->USB_ResetIo(7, 300, 0), 0);
  auto log = controls(b);
  // The one command sent is 20, with the caller's 7 in bytes 2 and 3.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command(), 20);
  EXPECT_EQ(log[0].data[2] << 8 | log[0].data[3], 7);

  EXPECT_EQ(c_->USB_ResetPort(300, 0), 0);
  uint8_t rev = 0;
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  uint16_t v = 0;
  EXPECT_EQ(c_->Read_eeprom(&v, 1, 300, 0), -31);
  // On tavix this call answers -31 for good and bad arguments alike, before any complaint about
  // the null pointer or the board type.
  EXPECT_EQ(c_->Read_eeprom(nullptr, 0, 0, 0), -31);
}

// ------------------------------------------------------------------ threads
TEST_F(CallsTest, ThreadsSerialiseOnOneBoardAndOverlapOnTwo) {
  const int b0 = add(), b1 = add();
  load();
  uint8_t rev = 0;
  // Both boards are opened beforehand so that the timings below contain only the delayed replies.
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  ASSERT_EQ(c_->Target_rev(&rev, 300, 1), 0);
  vsim::FaultSpec slow;
  slow.fault = vsim::Fault::SlowReply;
  slow.delay_ms = 400;
  // A count of -1 keeps the delay in force for all four calls that follow.
  slow.count = -1;
  ASSERT_TRUE(sim_->inject_fault(b0, slow));
  ASSERT_TRUE(sim_->inject_fault(b1, slow));
  auto pair_ms = [&](U first, U second) {
    // Starts at -1 so that a thread which stored no result would fail the check for 0.
    S s1 = -1, s2 = -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread t1([&] {
      uint8_t r;
      s1 = c_->Target_rev(&r, 300, first);
    });
    std::thread t2([&] {
      uint8_t r;
      s2 = c_->Target_rev(&r, 300, second);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);
    return ms_since(t0);
  };
  // On one board the two 400 ms replies must follow each other, about 800 ms in all. On two boards
  // they overlap, so anything under 780 ms shows they did not wait for each other.
  EXPECT_GE(pair_ms(0, 0), 800 - 20);
  EXPECT_LT(pair_ms(0, 1), 780);
}

// Another process enumerates while a thread of this one is inside a call on
// board 1; a call on board 0 then resynchronises. The call under way keeps
// its endpoints, and board 1 is reopened at its own next call.
TEST_F(CallsTest, ResynchronisationSparesACallUnderWayOnAnotherBoard) {
  add();
  const int b1 = add();
  load();
  c_->Set_Verrouillage_Type(1);
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  ASSERT_EQ(c_->Target_rev(&rev, 300, 1), 0);
  vsim::FaultSpec slow;
  slow.fault = vsim::Fault::SlowReply;
  // The reply has to be still outstanding after the 200 ms pause, the helper's whole run and the
  // call on board 0, so shortening this delay could empty the test.
  slow.delay_ms = 3000;
  ASSERT_TRUE(sim_->inject_fault(b1, slow));

  S under_way = -1;
  uint8_t rev1 = 0;
  std::thread t([&] { under_way = c_->Target_rev(&rev1, 300, 1); });
  vplat::sleep_ms(200);
  {
    Helper other("tavix", "Set_Verrouillage_Type 1; Reset_carte 0 300 0");
    EXPECT_EQ(other.status_of("Reset_carte"), 0);
  }
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  t.join();
  EXPECT_EQ(under_way, 0);
  EXPECT_EQ(rev1, 20);
  sim_->clear_faults(b1);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 1), 0);
}

// Calls without the board guard read the board's endpoint objects while
// another thread's USB_ResetPort replaces them: they see the old set or the
// new one, never one being freed or half built.
TEST_F(CallsTest, UnguardedCallsSurviveAReopenInAnotherThread) {
  add();
  load();
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  // The pointer is copied out before the threads start.
  auto stop_scan = drv_->x().StopScan;
  std::atomic<bool> done{false};
  std::atomic<int> last_error_bad{0}, stop_bad{0}, reopen_bad{0}, rounds{0};
  std::thread reader([&] {
    while (!done) {
      uint32_t st = 0xFFFF;
      if (c_->USB_GetUsbLastError(2, &st, nullptr, 300, 0) != 0) ++last_error_bad;
      rounds++;
    }
  });
  std::thread stopper([&] {
    while (!done)
      if (stop_scan(0, 300, 0) != 0) ++stop_bad;
  });
  // 200 reopenings against two threads that loop without pause make an overlap likely, though no
  // single run forces one.
  for (int i = 0; i < 200; ++i)
    if (c_->USB_ResetPort(300, 0) != 0) ++reopen_bad;
  // The counters are read only after both threads have been joined, so the totals are final.
  done = true;
  reader.join();
  stopper.join();
  EXPECT_EQ(reopen_bad, 0);
  EXPECT_EQ(last_error_bad, 0) << "of " << rounds;
  EXPECT_EQ(stop_bad, 0);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
}

// A process whose enumeration found no board (all unplugged) gets them back
// with the next enumerating Reset_carte, which answers for the board found.
TEST_F(CallsTest, EnumeratingResetFindsTheBoardsAgainAfterAllWereAway) {
  const int b = add();
  load();
  uint8_t rev = 0;
  ASSERT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  ASSERT_TRUE(sim_->unplug(b));
  EXPECT_EQ(c_->Reset_carte(0, 0, 300, 0), 50);  // nothing at board number 0 now
  EXPECT_EQ(c_->Get_Nb_Cartes(), 0);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 50);
  ASSERT_TRUE(sim_->replug(b));
  // Replugging alone is not enough: the driver works from its list of boards, and only the
  // enumerating form of Reset_carte, with 0 as first argument, rebuilds it.
  EXPECT_EQ(c_->Reset_carte(1, 0, 300, 0), 50);  // no enumeration: still none known
  EXPECT_EQ(c_->Reset_carte(0, 0, 300, 0), 0);
  EXPECT_EQ(c_->Get_Nb_Cartes(), 1);
  rev = 0;
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);
  EXPECT_EQ(rev, 20);
}

// A process's own enumeration does not stop its own scans: a call on board
// 1 after Reset_carte of board 1 leaves board 0's background scan running.
TEST_F(CallsTest, OwnEnumerationLeavesOwnScansRunning) {
  add();
  add();
  load();
  const U gains[16] = {};
  const uint32_t hz = 10000;
  // 1000000 values at 10000 Hz take about 100 s, far longer than the 100 ms pause below, so the
  // scan cannot finish by itself during the test.
  ASSERT_EQ(c_->Ainscan(0, 0, 1, 1, gains, 1000000, &hz, 0x2010, nullptr, 1, 300, 0), 0);
  ASSERT_EQ(c_->Reset_carte(0, 0, 300, 1), 0);
  uint8_t rev = 0;
  EXPECT_EQ(c_->Target_rev(&rev, 300, 1), 0);
  vplat::sleep_ms(100);
  uint32_t available = 0;
  // Starts at 1 so that only a value written by Test_buff can show the scan as still running.
  U ended = 1;
  EXPECT_EQ(c_->Test_buff(&available, &ended, 0, 300, 0), 0);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(c_->StopScan(0, 300, 0), 0);
  EXPECT_EQ(c_->Target_rev(&rev, 300, 0), 0);  // reopened at its own next call
}

}  // namespace
}  // namespace drvtest
