/*
 * remote_model.h - the protocol side of our emulated Wii Remote.
 *
 * Principles of operation
 *   A Wii Remote talks HID over Bluetooth: the host sends numbered output
 *   reports (0x10 to 0x1a), the remote answers with numbered input reports
 *   (0x20 to 0x3f).  RemoteModel is that remote without any I/O: it takes
 *   the host's output reports and our own commands (buttons, expansions,
 *   battery) and hands back the input reports to send and the log lines to
 *   print.  The uhid program around it only moves bytes.
 *
 *   What it answers, as the kernel's hid-wiimote driver needs it:
 *   - 0x15 status request: status report 0x20 (buttons, LED bits,
 *     expansion bit, battery byte);
 *   - 0x17 memory read: read replies 0x21 in chunks of 16 bytes, with the
 *     expansion's identifier at 0xa400fa, and an error for unmapped space
 *     (nothing plugged, no Motion Plus at 0xa6xxxx);
 *   - 0x16 memory write: acknowledgement 0x22 (an error where unmapped);
 *   - 0x12 report mode: remembered, and every later button or expansion
 *     change is sent in that mode;
 *   - any output report with the acknowledgement bit (0x02 of its first
 *     payload byte): 0x22;
 *   - 0x11 LEDs, and the rumble bit (0x01 of the first payload byte) of
 *     every output report: tracked and logged on change.
 *   Plugging or pulling an expansion sends an unsolicited status report,
 *   which is how the remote tells the host.
 *
 * Reports are held with their report id as byte 0.
 */
#ifndef WIIDRIVE_REMOTE_MODEL_H
#define WIIDRIVE_REMOTE_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wiiemu {

using Report = std::vector<uint8_t>;

// Core buttons, in the order they travel: the first button byte is the
// high byte of the word.
enum Button : uint16_t {
	BTN_TWO = 0x0001,
	BTN_ONE = 0x0002,
	BTN_B = 0x0004,
	BTN_A = 0x0008,
	BTN_MINUS = 0x0010,
	BTN_HOME = 0x0080,
	BTN_LEFT = 0x0100,
	BTN_RIGHT = 0x0200,
	BTN_DOWN = 0x0400,
	BTN_UP = 0x0800,
	BTN_PLUS = 0x1000,
};

// The mask of a button name ("LEFT", "home", ...), 0 when there is none.
uint16_t button_by_name(const std::string &name);

// Every core button together.
const uint16_t kAllButtons =
	BTN_TWO | BTN_ONE | BTN_B | BTN_A | BTN_MINUS | BTN_HOME | BTN_LEFT | BTN_RIGHT | BTN_DOWN | BTN_UP | BTN_PLUS;

// The button words of a stream of reports: each differs from the one
// before, any mix of the core buttons, the same sequence for the same seed.
class ButtonStream {
public:
	explicit ButtonStream(uint32_t seed) : state_(seed ? seed : 1) {}
	uint16_t next(uint16_t prev);

private:
	uint32_t state_;
};

enum class Expansion { None, Nunchuk, Classic, Guitar };

// "nunchuk", "classic", "guitar"; false for anything else.
bool expansion_by_name(const std::string &name, Expansion *out);
const char *expansion_name(Expansion exp);

// What one step of the model wants done.
struct Effects {
	std::vector<Report> reports;  // input reports, in order
	std::vector<std::string> log; // lines without their line end
};

// Payload sizes (report id not counted) of every report we declare.
size_t output_payload_size(uint8_t id); // 0 for an id that is not an output
size_t input_payload_size(uint8_t id);  // 0 for an id that is not an input

// The HID report descriptor that declares all of the above on a vendor page.
std::vector<uint8_t> report_descriptor();

class RemoteModel {
public:
	// battery: the status report's battery byte (0 to 255).
	explicit RemoteModel(uint8_t battery = 0xcc);

	// One output report from the host.  Malformed ones are logged and
	// otherwise ignored.
	void on_output(const uint8_t *data, size_t size, Effects &out);

	// Our commands.  Each sends at most one report.
	void set_buttons(uint16_t buttons, Effects &out);
	void plug(Expansion exp, Effects &out);
	void set_battery(uint8_t battery) { battery_ = battery; } // read at the next status request

	uint16_t buttons() const { return buttons_; }
	uint8_t leds() const { return leds_; } // 0x10 LED 1 ... 0x80 LED 4
	bool rumble() const { return rumble_; }
	uint8_t report_mode() const { return mode_; }
	Expansion expansion() const { return exp_; }

	// The clock of the rumble log, in milliseconds; defaults to
	// CLOCK_MONOTONIC.  Tests set their own.
	void set_clock(long long (*now_ms)()) { now_ms_ = now_ms; }

private:
	void track_rumble(uint8_t flags, Effects &out);
	void status_report(Effects &out) const;
	void data_report(Effects &out) const;
	void ack(uint8_t id, uint8_t error, Effects &out) const;
	void read_memory(const uint8_t *p, Effects &out) const;
	void write_memory(const uint8_t *p, Effects &out);
	// The byte at a register address, or an error code (nonzero) for
	// unmapped space.
	uint8_t read_register(uint32_t addr, uint8_t *value) const;
	uint8_t write_register(uint32_t addr, uint8_t value);
	std::array<uint8_t, 6> expansion_data() const;
	void push_buttons(Report &r) const;

	uint16_t buttons_ = 0;
	uint8_t leds_ = 0;
	bool rumble_ = false;
	long long rumble_since_ms_ = 0;
	uint8_t mode_ = 0x30;
	uint8_t battery_;
	Expansion exp_ = Expansion::None;
	std::array<uint8_t, 256> ext_regs_{}; // 0xa400xx while plugged
	std::array<uint8_t, 256> ir_regs_{};  // 0xb000xx
	long long (*now_ms_)();
};

} // namespace wiiemu

#endif
