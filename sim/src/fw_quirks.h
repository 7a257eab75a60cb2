// The liberties a real board's firmware may take that the model does not
// (vsim::Quirks), around any firmware: the transport holds this wrapper,
// the firmware inside talks to the transport through it.
#pragma once

#include <functional>
#include <memory>

#include "firmware.h"

namespace vsim {

class QuirkFirmware final : public Firmware, private Bus {
 public:
  using Make = std::function<std::unique_ptr<Firmware>(Bus&)>;
  // `make` builds the firmware inside, on this wrapper's bus; null when it fails.
  QuirkFirmware(Bus& bus, const Make& make);
  bool ok() const { return inner_ != nullptr; }
  void set_quirks(const Quirks& q) { q_ = q; }
  const Quirks& quirks() const { return q_; }

  bool control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                   size_t n) override;
  size_t bulk_out(const uint8_t* data, size_t n) override;
  void tick() override { inner_->tick(); }
  uint64_t next_due_us() const override { return inner_->next_due_us(); }
  void port_reset() override { inner_->port_reset(); }
  void set_signal(int channel, const Signal& s) override { inner_->set_signal(channel, s); }
  void set_digital_inputs(int port, uint16_t value) override {
    inner_->set_digital_inputs(port, value);
  }
  void set_trigger_line(bool high) override { inner_->set_trigger_line(high); }
  void set_firmware_revision(uint8_t rev) override { inner_->set_firmware_revision(rev); }
  void set_abort_reaction(AbortReaction r) override { inner_->set_abort_reaction(r); }
  void set_unpaced(bool unpaced) override { inner_->set_unpaced(unpaced); }
  uint16_t analog_output(int channel) const override { return inner_->analog_output(channel); }
  uint16_t digital_output(int port) const override { return inner_->digital_output(port); }
  TimerSettings timer_settings() const override { return inner_->timer_settings(); }

 private:
  // Bus, as the firmware inside sees it.
  void in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply) override;
  size_t in_backlog() const override { return bus_.in_backlog(); }
  size_t in_demand() const override { return bus_.in_demand(); }
  void in_flush() override;
  uint64_t now_us() const override { return bus_.now_us(); }

  Bus& bus_;
  Quirks q_;
  std::unique_ptr<Firmware> inner_;
};

}  // namespace vsim
