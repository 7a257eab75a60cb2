// Minimal firmware, built only while the full model (fw_model.cpp) is
// absent: enough for enumeration, the board reset and the revision calls.
#include "firmware.h"

namespace vsim {
namespace {

class StubFirmware final : public Firmware {
 public:
  StubFirmware(const BoardSpec& spec, Bus& bus) : spec_(spec), bus_(bus) {}

  bool control_out(uint8_t request, uint16_t, uint16_t, const uint8_t* data, size_t n) override {
    if (request == 0xB1) {
      bus_.in_flush();
      return true;
    }
    if (request != 0xB0) return false;
    if (n != 60) {
      reply16(31);  // "commande invalide"
      return true;
    }
    switch (static_cast<uint16_t>(data[0] << 8 | data[1])) {
      case 0:   // board identifier
        reply16(spec_.board_id);
        break;
      case 20:  // I/O reset: the host reads nothing back
        break;
      case 30: {  // firmware revision, byte 1 unused
        uint8_t r[2] = {spec_.firmware_revision, 0};
        bus_.in_write(r, 2, true);
        break;
      }
      case 32:  // watchdog stop: a write-type command
        ack(0);
        break;
      case 37: {  // last error: value 0, status 0
        uint8_t r[4] = {0, 0, 0, 0};
        bus_.in_write(r, 4, true);
        break;
      }
      default:
        ack(31);
    }
    return true;
  }

  size_t bulk_out(const uint8_t*, size_t n) override { return n; }
  void tick() override {}
  void port_reset() override {}
  void set_signal(int, const Signal&) override {}
  void set_digital_inputs(int, uint16_t) override {}
  void set_trigger_line(bool) override {}
  void set_firmware_revision(uint8_t rev) override { spec_.firmware_revision = rev; }
  void set_abort_reaction(AbortReaction) override {}
  void set_unpaced(bool) override {}
  uint16_t analog_output(int) const override { return 0; }
  uint16_t digital_output(int) const override { return 0; }

 private:
  void reply16(uint16_t v) {
    uint8_t r[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    bus_.in_write(r, 2, true);
  }
  // The acknowledgement goes out only where the host reads one.
  void ack(uint16_t status) {
    bool reads_ack = spec_.profile == Profile::Tavix || spec_.profile == Profile::Korvel ||
                     (spec_.profile == Profile::Lundra && spec_.firmware_revision > 10) ||
                     (spec_.profile == Profile::Pimsa && spec_.firmware_revision > 4);
    if (reads_ack) reply16(status);
  }

  BoardSpec spec_;
  Bus& bus_;
};

}  // namespace

std::unique_ptr<Firmware> make_firmware(const BoardSpec& spec, const std::string&, Bus& bus) {
  return std::make_unique<StubFirmware>(spec, bus);
}

}  // namespace vsim
