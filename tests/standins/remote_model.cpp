#include "remote_model.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace wiiemu {

namespace {

struct ReportSize {
	uint8_t id;
	uint8_t size;
};

// Output reports of the host, payload sizes without the id.
const ReportSize kOutputs[] = {
	{0x10, 1},  // rumble
	{0x11, 1},  // LEDs
	{0x12, 2},  // report mode
	{0x13, 1},  // IR camera clock
	{0x14, 1},  // speaker enable
	{0x15, 1},  // status request
	{0x16, 21}, // memory write
	{0x17, 6},  // memory read
	{0x18, 21}, // speaker data
	{0x19, 1},  // speaker mute
	{0x1a, 1},  // IR camera logic
};

// Input reports of the remote.
const ReportSize kInputs[] = {
	{0x20, 6},  // status
	{0x21, 21}, // read reply
	{0x22, 4},  // acknowledgement
	{0x30, 2},  // buttons
	{0x31, 5},  // buttons, accelerometer
	{0x32, 10}, // buttons, 8 expansion bytes
	{0x33, 17}, // buttons, accelerometer, 12 IR bytes
	{0x34, 21}, // buttons, 19 expansion bytes
	{0x35, 21}, // buttons, accelerometer, 16 expansion bytes
	{0x36, 21}, // buttons, 10 IR bytes, 9 expansion bytes
	{0x37, 21}, // buttons, accelerometer, 10 IR bytes, 6 expansion bytes
	{0x3d, 21}, // 21 expansion bytes
	{0x3e, 21}, // interleaved, first half
	{0x3f, 21}, // interleaved, second half
};

struct NamedButton {
	const char *name;
	uint16_t mask;
};

const NamedButton kButtons[] = {
	{"TWO", BTN_TWO},     {"ONE", BTN_ONE},   {"B", BTN_B},       {"A", BTN_A},
	{"MINUS", BTN_MINUS}, {"HOME", BTN_HOME}, {"LEFT", BTN_LEFT}, {"RIGHT", BTN_RIGHT},
	{"DOWN", BTN_DOWN},   {"UP", BTN_UP},     {"PLUS", BTN_PLUS},
};

struct ExpansionInfo {
	Expansion exp;
	const char *name;
	std::array<uint8_t, 6> id;   // the registers at 0xa400fa
	std::array<uint8_t, 6> data; // everything at rest
};

const ExpansionInfo kExpansions[] = {
	{Expansion::Nunchuk,
         "nunchuk",
         {0x00, 0x00, 0xa4, 0x20, 0x00, 0x00},
         // stick centred, accelerometer level, C and Z up (1 = released)
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x03}},
	{Expansion::Classic,
         "classic",
         {0x00, 0x00, 0xa4, 0x20, 0x01, 0x01},
         // sticks centred, triggers out, every button up
         {0xa0, 0x20, 0x10, 0x00, 0xff, 0xff}},
	{Expansion::Guitar,
         "guitar",
         {0x00, 0x00, 0xa4, 0x20, 0x01, 0x03},
         // stick centred, no touch, whammy at rest, every button up
         {0x20, 0x20, 0x0f, 0x10, 0xff, 0xff}},
};

const ExpansionInfo *info_of(Expansion exp)
{
	for (const ExpansionInfo &info : kExpansions) {
		if (info.exp == exp)
			return &info;
	}
	return nullptr;
}

// Error codes of read replies and acknowledgements.
const uint8_t kErrNoDevice = 7; // an expansion or Motion Plus that is not there
const uint8_t kErrNoMemory = 8; // nothing at that address

const uint32_t kEepromSize = 0x1700;

long long monotonic_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

size_t size_in(const ReportSize *table, size_t n, uint8_t id)
{
	for (size_t i = 0; i < n; ++i) {
		if (table[i].id == id)
			return table[i].size;
	}
	return 0;
}

std::string hex(const uint8_t *data, size_t size)
{
	std::string s;
	char buf[4];
	for (size_t i = 0; i < size; ++i) {
		snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", data[i]);
		s += buf;
	}
	return s;
}

} // namespace

uint16_t button_by_name(const std::string &name)
{
	for (const NamedButton &b : kButtons) {
		if (strcasecmp(b.name, name.c_str()) == 0)
			return b.mask;
	}
	return 0;
}

bool expansion_by_name(const std::string &name, Expansion *out)
{
	for (const ExpansionInfo &info : kExpansions) {
		if (strcasecmp(info.name, name.c_str()) == 0) {
			*out = info.exp;
			return true;
		}
	}
	return false;
}

const char *expansion_name(Expansion exp)
{
	const ExpansionInfo *info = info_of(exp);
	return info ? info->name : "none";
}

size_t output_payload_size(uint8_t id)
{
	return size_in(kOutputs, sizeof kOutputs / sizeof kOutputs[0], id);
}

size_t input_payload_size(uint8_t id)
{
	return size_in(kInputs, sizeof kInputs / sizeof kInputs[0], id);
}

std::vector<uint8_t> report_descriptor()
{
	std::vector<uint8_t> rd = {
		0x06, 0x00, 0xff, // Usage Page (vendor 0xff00)
		0x09, 0x01,       // Usage (1)
		0xa1, 0x01,       // Collection (Application)
		0x15, 0x00,       //   Logical Minimum (0)
		0x26, 0xff, 0x00, //   Logical Maximum (255)
		0x75, 0x08,       //   Report Size (8)
	};
	auto declare = [&rd](const ReportSize &r, uint8_t main_item) {
		rd.insert(rd.end(), {
					    0x85, r.id,      // Report ID
					    0x95, r.size,    // Report Count
					    0x09, 0x01,      // Usage (1)
					    main_item, 0x02, // Output or Input (Data, Variable, Absolute)
				    });
	};
	for (const ReportSize &r : kOutputs)
		declare(r, 0x91);
	for (const ReportSize &r : kInputs)
		declare(r, 0x81);
	rd.push_back(0xc0); // End Collection
	return rd;
}

RemoteModel::RemoteModel(uint8_t battery) : battery_(battery), now_ms_(monotonic_ms) {}

void RemoteModel::push_buttons(Report &r) const
{
	r.push_back((uint8_t)(buttons_ >> 8));
	r.push_back((uint8_t)(buttons_ & 0xff));
}

std::array<uint8_t, 6> RemoteModel::expansion_data() const
{
	const ExpansionInfo *info = info_of(exp_);
	if (!info) {
		std::array<uint8_t, 6> none;
		none.fill(0xff);
		return none;
	}
	return info->data;
}

void RemoteModel::status_report(Effects &out) const
{
	Report r{0x20};
	push_buttons(r);
	uint8_t flags = leds_ & 0xf0;
	if (exp_ != Expansion::None)
		flags |= 0x02;
	if (battery_ < 0x20)
		flags |= 0x01;
	r.push_back(flags);
	r.push_back(0x00);
	r.push_back(0x00);
	r.push_back(battery_);
	out.reports.push_back(r);
}

void RemoteModel::data_report(Effects &out) const
{
	Report r{mode_};
	if (mode_ != 0x3d)
		push_buttons(r);
	size_t accel = 0, ir = 0;
	switch (mode_) {
	case 0x31:
		accel = 3;
		break;
	case 0x33:
		accel = 3;
		ir = 12;
		break;
	case 0x35:
		accel = 3;
		break;
	case 0x36:
		ir = 10;
		break;
	case 0x37:
		accel = 3;
		ir = 10;
		break;
	case 0x3e:
	case 0x3f:
		ir = 19;
		break; // accelerometer and IR interleaved
	default:
		break;
	}
	r.insert(r.end(), accel, 0x80); // level, at rest
	r.insert(r.end(), ir, 0xff);    // no IR source in sight
	// The rest is expansion bytes: its data, then zeros.
	size_t total = 1 + input_payload_size(mode_);
	size_t ext = total > r.size() ? total - r.size() : 0;
	std::array<uint8_t, 6> data = expansion_data();
	for (size_t i = 0; i < ext; ++i)
		r.push_back(i < data.size() ? data[i] : (exp_ == Expansion::None ? 0xff : 0x00));
	out.reports.push_back(r);
}

void RemoteModel::ack(uint8_t id, uint8_t error, Effects &out) const
{
	Report r{0x22};
	push_buttons(r);
	r.push_back(id);
	r.push_back(error);
	out.reports.push_back(r);
}

uint8_t RemoteModel::read_register(uint32_t addr, uint8_t *value) const
{
	switch (addr >> 16) {
	case 0xa2: // speaker
		*value = 0;
		return 0;
	case 0xa4: // expansion
		if (exp_ == Expansion::None)
			return kErrNoDevice;
		*value = ext_regs_[addr & 0xff];
		return 0;
	case 0xa6: // Motion Plus: this remote has none
		return kErrNoDevice;
	case 0xb0: // IR camera
		*value = ir_regs_[addr & 0xff];
		return 0;
	default:
		return kErrNoMemory;
	}
}

uint8_t RemoteModel::write_register(uint32_t addr, uint8_t value)
{
	switch (addr >> 16) {
	case 0xa2:
		return 0;
	case 0xa4:
		if (exp_ == Expansion::None)
			return kErrNoDevice;
		if ((addr & 0xff) < 0xfa) // the identifier is read-only
			ext_regs_[addr & 0xff] = value;
		return 0;
	case 0xa6:
		return kErrNoDevice;
	case 0xb0:
		ir_regs_[addr & 0xff] = value;
		return 0;
	default:
		return kErrNoMemory;
	}
}

void RemoteModel::read_memory(const uint8_t *p, Effects &out) const
{
	bool registers = p[0] & 0x04;
	uint32_t addr = (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
	uint32_t size = (uint32_t)p[4] << 8 | p[5];

	auto reply = [&](uint32_t at, const uint8_t *data, uint8_t n, uint8_t error) {
		Report r{0x21};
		push_buttons(r);
		r.push_back((uint8_t)((n ? n - 1 : 0) << 4 | error));
		r.push_back((uint8_t)(at >> 8));
		r.push_back((uint8_t)at);
		for (int i = 0; i < 16; ++i)
			r.push_back(i < n ? data[i] : 0);
		out.reports.push_back(r);
	};

	if (size == 0)
		return;
	for (uint32_t done = 0; done < size; done += 16) {
		uint8_t chunk[16] = {};
		uint8_t n = (uint8_t)(size - done < 16 ? size - done : 16);
		uint8_t error = 0;
		for (uint8_t i = 0; i < n && !error; ++i) {
			uint32_t at = addr + done + i;
			if (registers)
				error = read_register(at, &chunk[i]);
			else if (at >= kEepromSize)
				error = kErrNoMemory;
		}
		if (error) {
			// The remote gives up on the whole read at the first error.
			reply(addr + done, chunk, 0, error);
			return;
		}
		reply(addr + done, chunk, n, 0);
	}
}

void RemoteModel::write_memory(const uint8_t *p, Effects &out)
{
	bool registers = p[0] & 0x04;
	uint32_t addr = (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
	uint8_t size = p[4];
	uint8_t error = 0;
	if (size == 0 || size > 16)
		error = kErrNoMemory;
	for (uint8_t i = 0; i < size && !error; ++i) {
		if (registers)
			error = write_register(addr + i, p[5 + i]);
		else if (addr + i >= kEepromSize)
			error = kErrNoMemory;
	}
	ack(0x16, error, out);
}

void RemoteModel::track_rumble(uint8_t flags, Effects &out)
{
	bool on = flags & 0x01;
	if (on == rumble_)
		return;
	rumble_ = on;
	long long now = now_ms_();
	if (on) {
		rumble_since_ms_ = now;
		out.log.push_back("rumble on");
	} else {
		out.log.push_back("rumble off after " + std::to_string(now - rumble_since_ms_) + " ms");
	}
}

void RemoteModel::on_output(const uint8_t *data, size_t size, Effects &out)
{
	if (size < 2) {
		out.log.push_back("note: output report too short: " + hex(data, size));
		return;
	}
	uint8_t id = data[0];
	size_t want = output_payload_size(id);
	if (!want || size - 1 < want) {
		out.log.push_back("note: unexpected output report: " + hex(data, size));
		return;
	}
	const uint8_t *p = data + 1;
	track_rumble(p[0], out);
	bool ack_wanted = p[0] & 0x02;

	switch (id) {
	case 0x10: // rumble only
		break;
	case 0x11: {
		uint8_t leds = p[0] & 0xf0;
		if (leds != leds_) {
			leds_ = leds;
			char line[32];
			snprintf(line, sizeof line, "leds %d %d %d %d", !!(leds & 0x10), !!(leds & 0x20),
			         !!(leds & 0x40), !!(leds & 0x80));
			out.log.push_back(line);
		}
		break;
	}
	case 0x12: {
		uint8_t mode = p[1];
		if (mode < 0x30 || !input_payload_size(mode)) {
			out.log.push_back("note: unknown report mode 0x" + hex(&mode, 1));
			if (ack_wanted)
				ack(id, kErrNoMemory, out);
			return;
		}
		if (mode != mode_) {
			mode_ = mode;
			out.log.push_back("mode 0x" + hex(&mode, 1));
		}
		break;
	}
	case 0x15:
		status_report(out);
		return; // the status report is the answer
	case 0x16:
		write_memory(p, out);
		return;
	case 0x17:
		read_memory(p, out);
		return;
	default: // IR camera and speaker: accepted, nothing to model
		break;
	}
	if (ack_wanted)
		ack(id, 0, out);
}

void RemoteModel::set_buttons(uint16_t buttons, Effects &out)
{
	if (buttons == buttons_)
		return;
	buttons_ = buttons;
	data_report(out);
}

void RemoteModel::plug(Expansion exp, Effects &out)
{
	if (exp == exp_)
		return;
	exp_ = exp;
	ext_regs_.fill(0);
	if (const ExpansionInfo *info = info_of(exp)) {
		memcpy(&ext_regs_[0x00], info->data.data(), info->data.size());
		memcpy(&ext_regs_[0x08], info->data.data(), info->data.size());
		memcpy(&ext_regs_[0xfa], info->id.data(), info->id.size());
	}
	status_report(out);
}

uint16_t ButtonStream::next(uint16_t prev)
{
	// xorshift32
	state_ ^= state_ << 13;
	state_ ^= state_ >> 17;
	state_ ^= state_ << 5;
	uint16_t word = (uint16_t)(state_ & kAllButtons);
	if (word == prev)
		word ^= kButtons[(state_ >> 16) % (sizeof kButtons / sizeof kButtons[0])].mask;
	return word;
}

} // namespace wiiemu
