// Fuzz target of the Linux library's I/O half against the driver stand-in:
// the input is a script of what the remotes and the driver do (reports,
// bursts of them, arbitrary events, read and sync errors, expansions,
// detection, removal and hang-up at any point, hot-plug, libudev calls that
// answer NULL) and of the program's calls, between which the library is
// polled.
//
// Every remote that connects has a model here: the button words it passed
// through, in order, each with the number of the stand-in's event that
// ended its report.  The reports are framed as the kernel's input core
// hands them on: only the keys that changed, in the driver's order, a batch
// of 8 closed by the core's SYN_REPORT 1.  After every wiiuse_poll() each
// button word a record shows must be the remote's next state, with
// btns_held the buttons down in it and in the word shown before; the only
// states it may pass over are those that evdev dropped for SYN_DROPPED,
// and then it shows the state libevdev's sync reads back (when that differs
// from the last word shown).  After a poll that drains everything, the
// record shows what the remote holds now; at its disconnect, it has shown
// every report the remote's reader was handed, but for a frame of releases
// alone that the input core may have made as the device went away.
#include <errno.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver_standin.h"
#include "wiiuse.h"
#include "wiiuse_cleanup.h"

namespace {

const int kSlots = 4;
const int kMaxRemotes = 4;

class Input {
public:
	Input(const uint8_t *data, size_t size) : m_data(data), m_size(size), m_pos(0) {}
	bool more() const { return m_pos < m_size; }
	uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; ++i)
			v = v << 8 | byte();
		return v;
	}

private:
	const uint8_t *m_data;
	size_t m_size;
	size_t m_pos;
};

const char *const kCalls[] = {
	"udev_enumerate_new",
	"udev_list_entry_get_name",
	"udev_device_new_from_syspath",
	"udev_device_get_driver",
	"udev_device_get_syspath",
	"udev_device_get_subsystem",
	"udev_device_get_sysname",
	"udev_device_get_devnode",
	"udev_device_get_parent",
	"udev_device_get_sysattr_value",
	"udev_monitor_new_from_netlink",
	"udev_monitor_receive_device",
};
const char *const kExtensions[] = {"none", "nunchuk", "classic", "guitar", "unknown", "balanceboard", "drums", ""};
const char *const kDevtypes[] = {"gen10", "gen20", "pending", "balanceboard", "unknown"};
const int kErrors[] = {EIO, ENODEV, EINVAL, EBADF, EAGAIN, ENOMEM};

struct CoreKey {
	unsigned short code;
	uint16_t button;
};

// The remote's core keys in the order the driver reports them: the bits of
// the report's two button bytes, low bit first, HOME last.
const CoreKey kCoreKeys[] = {
	{KEY_LEFT, WIIMOTE_BUTTON_LEFT},      {KEY_RIGHT, WIIMOTE_BUTTON_RIGHT}, {KEY_DOWN, WIIMOTE_BUTTON_DOWN},
	{KEY_UP, WIIMOTE_BUTTON_UP},          {KEY_NEXT, WIIMOTE_BUTTON_PLUS},   {BTN_2, WIIMOTE_BUTTON_TWO},
	{BTN_1, WIIMOTE_BUTTON_ONE},          {BTN_B, WIIMOTE_BUTTON_B},         {BTN_A, WIIMOTE_BUTTON_A},
	{KEY_PREVIOUS, WIIMOTE_BUTTON_MINUS}, {BTN_MODE, WIIMOTE_BUTTON_HOME},
};
const int kCoreKeyCount = sizeof(kCoreKeys) / sizeof(kCoreKeys[0]);
// Events the input core hands on in one batch for the remote's core.
const int kCoreBatch = 8;

bool is_core_key(unsigned code)
{
	for (const CoreKey &key : kCoreKeys) {
		if (key.code == code)
			return true;
	}
	return false;
}

// The button word of 11 bits of the input, one for each core key.
uint16_t word_of_bits(unsigned bits)
{
	uint16_t w = 0;
	for (int k = 0; k < kCoreKeyCount; ++k) {
		if (bits & (1u << k))
			w |= kCoreKeys[k].button;
	}
	return w;
}

// Which libudev calls may answer NULL, and the bits that say when they do.
uint32_t g_null_calls;
std::vector<uint8_t> g_null_bits;
size_t g_null_pos;

bool answers_null(const char *call)
{
	for (size_t i = 0; i < sizeof(kCalls) / sizeof(kCalls[0]); ++i) {
		if (strcmp(kCalls[i], call) != 0 || !(g_null_calls & (1u << i)) || g_null_bits.empty())
			continue;
		size_t bit = g_null_pos++ % (g_null_bits.size() * 8);
		return (g_null_bits[bit / 8] >> (bit % 8)) & 1;
	}
	return false;
}

[[noreturn]] void fault(const char *what, int slot)
{
	fprintf(stderr, "io_fuzz: slot %d: %s\n", slot, what);
	abort();
}

// One state of a remote: its button word after a report.  A report that
// ends with the core's SYN_REPORT 1 (exactly 8 changes) may be held by the
// library until something else comes; one of releases only may be the
// core's own as the device goes away, and is dropped when it hangs up.
struct State {
	uint16_t word;
	long last_event; // the stand-in's number of the event that ended its report
	bool ends_held;
	bool release_only;
};

// A sync of the remote's reader after SYN_DROPPED.
struct Sync {
	size_t at;      // the state it reads back: the one at the poll it happened in
	size_t read;    // the latest state whose report the reader was handed before the drop
	bool read_held; // that report may still have been held, and is lost with the drop
};

// What a remote did, and what its record may show of it.
struct Truth {
	int remote = -1; // the stand-in's remote of the slot; -1: the slot did not connect
	std::vector<State> states;
	std::vector<Sync> syncs;
	// Every reading of the record shown so far: (the state accounted for
	// last, the first sync not yet taken into account).
	std::set<std::pair<size_t, size_t>> at;
	uint16_t last_word = 0; // of the button event shown last
	uint16_t last_held = 0;
	bool connected = false;
	bool gone = false;   // the record showed the disconnect
	bool leaves = false; // the remote went away or hung up: the record must show the disconnect
};

struct Run {
	Truth slots[kSlots];
	int slot_of[kMaxRemotes] = {-1, -1, -1, -1};
	uint16_t keys[kMaxRemotes] = {}; // the core keys down, as the input core has them
	bool gone[kMaxRemotes] = {};     // unplugged or hung up: sends nothing more
};

// Where the states after `from` may lead without a button event: a sync
// whose state has the word shown last is taken silently.
std::set<std::pair<size_t, size_t>> closure(const Truth &t, std::set<std::pair<size_t, size_t>> from)
{
	std::vector<std::pair<size_t, size_t>> todo(from.begin(), from.end());
	while (!todo.empty()) {
		std::pair<size_t, size_t> c = todo.back();
		todo.pop_back();
		if (c.second >= t.syncs.size())
			continue;
		const Sync &y = t.syncs[c.second];
		bool reached = c.first >= y.read || (c.first + 1 == y.read && y.read_held);
		if (reached && t.states[y.at].word == t.states[c.first].word) {
			std::pair<size_t, size_t> next(y.at, c.second + 1);
			if (from.insert(next).second)
				todo.push_back(next);
		}
	}
	return from;
}

// A button event with `word` shown: the readings it fits.
void step(Truth &t, uint16_t word, int slot)
{
	std::set<std::pair<size_t, size_t>> next;
	for (const std::pair<size_t, size_t> &c : closure(t, t.at)) {
		size_t p = c.first, j = c.second;
		// Without a sync on the way, the next state; states whose reports
		// the reader lost to a drop come only through the sync after it.
		size_t limit = j < t.syncs.size() ? t.syncs[j].read : t.states.size() - 1;
		if (p + 1 <= limit && t.states[p + 1].word == word)
			next.insert({p + 1, j});
		if (j < t.syncs.size()) {
			const Sync &y = t.syncs[j];
			bool reached = p >= y.read || (p + 1 == y.read && y.read_held);
			if (reached && t.states[y.at].word == word && word != t.states[p].word)
				next.insert({y.at, j + 1});
		}
	}
	if (next.empty())
		fault("a button word that is not the remote's next state", slot);
	t.at = next;
}

bool accounted_up_to(const Truth &t, size_t state)
{
	for (const std::pair<size_t, size_t> &c : closure(t, t.at)) {
		if (c.first >= state)
			return true;
	}
	return false;
}

// The latest state whose report ended at or before the stand-in's event
// `number`, and not before the latest sync.
size_t state_read_by(const Truth &t, long number, bool *from_reports)
{
	size_t read = t.syncs.empty() ? 0 : t.syncs.back().at;
	size_t by_number = 0;
	for (size_t k = 0; k < t.states.size() && t.states[k].last_event <= number; ++k)
		by_number = k;
	*from_reports = by_number > read;
	return by_number > read ? by_number : read;
}

// The syncs the reader made since the last look, each reading back the
// state the remote has now (no report comes during a poll).
void take_syncs(Truth &t)
{
	std::vector<long> handed = driver_standin::syncs(t.remote);
	while (t.syncs.size() < handed.size()) {
		long before_drop = handed[t.syncs.size()];
		bool from_reports = false;
		size_t read = state_read_by(t, before_drop, &from_reports);
		const State &s = t.states[read];
		t.syncs.push_back(
			{t.states.size() - 1, read, from_reports && s.ends_held && s.last_event == before_drop});
	}
}

// The disconnect: every report the reader was handed has been shown, but a
// frame of releases alone that was still held (the core's, as the device
// went away).
void check_disconnect(const Truth &t, int slot)
{
	long handed = driver_standin::handed_when_gone(t.remote);
	if (handed < 0)
		fault("a disconnect of a remote that is still there", slot);
	bool from_reports = false;
	size_t read = state_read_by(t, handed, &from_reports);
	const State &s = t.states[read];
	bool droppable = from_reports && s.release_only && s.last_event == handed;
	if (!accounted_up_to(t, droppable ? read - 1 : read))
		fault("a disconnect before reports the reader was handed", slot);
}

// The checks of every record after a poll.
void check_records(Run &run, wiimote **wm)
{
	for (int i = 0; i < kSlots; ++i) {
		const wiimote &rec = *wm[i];
		Truth &t = run.slots[i];
		if (t.remote >= 0 && !t.gone)
			take_syncs(t);
		if (rec.event == WIIUSE_NONE)
			continue;
		if (rec.event < WIIUSE_NONE || rec.event > WIIUSE_GUITAR_HERO_3_CTRL_REMOVED)
			fault("unknown event code", i);
		if (t.gone)
			fault("an event after the disconnect", i);
		if (rec.btns & ~0x1f9f || rec.btns_held & ~rec.btns)
			fault("button bits the core does not have", i);
		if (rec.exp.type < EXP_NONE || rec.exp.type > EXP_GUITAR_HERO_3)
			fault("an unknown expansion", i);
		if (rec.event == WIIUSE_STATUS) {
			if (t.connected)
				fault("a second connect", i);
			t.connected = true;
		} else if (!t.connected) {
			fault("an event before the connect", i);
		}
		if (rec.event == WIIUSE_UNEXPECTED_DISCONNECT) {
			if (rec.state & WIIMOTE_STATE_CONNECTED)
				fault("a disconnect that leaves the remote connected", i);
			if (t.remote >= 0)
				check_disconnect(t, i);
			t.gone = true;
			continue;
		}
		if (t.remote < 0)
			continue;
		if (rec.event == WIIUSE_EVENT) {
			if (rec.btns_held != (t.last_word & rec.btns))
				fault("btns_held is not the buttons down in this and the word before", i);
			step(t, rec.btns, i);
			t.last_word = rec.btns;
			t.last_held = rec.btns_held;
		} else if (rec.btns != t.last_word || rec.btns_held != t.last_held) {
			fault("an event whose buttons are not those of the last button event", i);
		}
	}
}

int poll_once(Run &run, wiimote **wm)
{
	int any = wiiuse_poll(wm, kSlots);
	check_records(run, wm);
	return any;
}

// Polls until a poll delivers nothing.  The last poll sleeps until the
// interval timer interrupts it.
void poll_all(Run &run, wiimote **wm)
{
	for (int round = 0; poll_once(run, wm); ++round) {
		if (round > 20000)
			fault("the polls never run dry", -1);
	}
}

long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Whether the record lags behind its remote: it does not show yet the state
// the remote holds now, or the disconnect of one that went away.
bool lags(const Truth &t)
{
	return t.remote >= 0 && !t.gone && (t.leaves || !accounted_up_to(t, t.states.size() - 1));
}

// Polls until every record has caught up.  A frame the library holds (for
// the rest of a cut report, or for the hang-up that would make it the core's
// release) comes out when its wait ends, 50 ms at most.
void drain(Run &run, wiimote **wm)
{
	long long deadline = now_ms() + 1000;
	for (bool late = false;; late = now_ms() > deadline) {
		poll_all(run, wm);
		bool lagging = false;
		for (int i = 0; i < kSlots; ++i) {
			const Truth &t = run.slots[i];
			if (!lags(t))
				continue;
			if (late)
				fault(t.leaves ? "a remote that went away never disconnected"
				               : "the record does not show what the remote holds",
				      i);
			lagging = true;
		}
		if (!lagging)
			return;
	}
}

Truth *truth_of(Run &run, int r)
{
	int slot = run.slot_of[r];
	return slot >= 0 && !run.slots[slot].gone ? &run.slots[slot] : nullptr;
}

// A new state of the remote, after its events were queued.
void add_state(Run &run, int r, uint16_t word, bool ends_held, bool release_only)
{
	if (Truth *t = truth_of(run, r))
		t->states.push_back({word, driver_standin::events_sent(r), ends_held, release_only});
}

// A report of the remote with the buttons `word`, as the input core hands it
// on.
void report(Run &run, int r, uint16_t word)
{
	uint16_t before = run.keys[r];
	std::vector<driver_standin::Event> events;
	int changes = 0;
	bool pressed = false;
	for (const CoreKey &key : kCoreKeys) {
		bool down = word & key.button;
		if (down == bool(before & key.button))
			continue;
		events.push_back({EV_KEY, key.code, down ? 1 : 0});
		pressed = pressed || down;
		if (++changes == kCoreBatch)
			events.push_back({EV_SYN, SYN_REPORT, 1});
	}
	if (!changes)
		return;
	// The driver's own SYN_REPORT passes only after a key event.
	if (changes != kCoreBatch)
		events.push_back({EV_SYN, SYN_REPORT, 0});
	if (!driver_standin::send_events(r, events))
		return;
	run.keys[r] = word;
	add_state(run, r, word, changes == kCoreBatch, changes == kCoreBatch && !pressed);
}

// The input core releases every key still down as the remote goes away, in a
// frame it ends with SYN_REPORT 1.
void release_all(Run &run, int r)
{
	if (run.gone[r] || !run.keys[r])
		return;
	run.keys[r] = 0;
	add_state(run, r, 0, true, true);
}

// The remote goes away: the input core's release of the keys still down,
// which the reader is never handed, then the hang-up.
void go_away(Run &run, int r)
{
	driver_standin::unplug(r);
	release_all(run, r);
	run.gone[r] = true;
	if (Truth *t = truth_of(run, r))
		t->leaves = true;
}

void on_alarm(int sig)
{
	(void)sig;
}

bool start_timer()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; // no SA_RESTART: a sleeping poll returns
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval every = {{0, 500}, {0, 500}};
	return setitimer(ITIMER_REAL, &every, nullptr) == 0;
}

// evdev's queue for each reader: small ones drop all the time, large ones
// let the record queue fill first.
int queue_size(uint8_t b)
{
	return b < 128 ? 2 + b % 64 : 64 + (b - 128) * 8;
}

// After wiiuse_connect(): which remote each connected slot has.  Slots are
// bound in the order the remotes are listed and opened in slot order, so the
// connected slots, in order, have the remotes with a reader, in order.
void map_slots(Run &run, wiimote **wm, int remotes)
{
	wiiuse_poll(wm, kSlots); // every slot that connected shows its WIIUSE_STATUS
	std::vector<int> opened;
	for (int r = 0; r < remotes; ++r) {
		if (driver_standin::observed(r).live_readers > 0)
			opened.push_back(r);
	}
	size_t k = 0;
	for (int i = 0; i < kSlots; ++i) {
		if (wm[i]->event != WIIUSE_STATUS)
			continue;
		if (k == opened.size())
			fault("a slot connected with no reader of a remote", i);
		Truth &t = run.slots[i];
		t.remote = opened[k++];
		t.states.push_back({0, driver_standin::events_sent(t.remote), false, false});
		t.at.insert({0, 0});
		run.slot_of[t.remote] = i;
	}
	if (k != opened.size())
		fault("a remote's reader without a connected slot", -1);
	check_records(run, wm);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool timer_started = start_timer();
	(void)timer_started;
	Input in(data, size);
	driver_standin::reset();
	int remotes = in.byte() % (kMaxRemotes + 1);
	driver_standin::set_queue_size(queue_size(in.byte()));
	g_null_calls = in.u32();
	g_null_bits.clear();
	g_null_pos = 0;
	for (int i = 0; i < 4; ++i)
		g_null_bits.push_back(in.byte());
	driver_standin::on_udev_answer(answers_null);

	uint8_t present = in.byte();
	for (int i = 0; i < remotes; ++i)
		driver_standin::add_remote((present >> i) & 1);
	wiimote **wm = wiiuse_init(kSlots);
	Run run;
	wiiuse_find(wm, kSlots, 0);
	wiiuse_connect(wm, kSlots);
	map_slots(run, wm, remotes);

	while (in.more()) {
		uint8_t op = in.byte();
		int r = remotes ? in.byte() % remotes : -1;
		switch (op % 16) {
		case 0: {
			// A report that toggles the buttons of 11 bits.
			unsigned bits = (unsigned)in.byte() << 8 | in.byte();
			if (r >= 0)
				report(run, r, run.keys[r] ^ word_of_bits(bits));
			break;
		}
		case 1: {
			// Events of any kind but the core's keys, after a SYN_REPORT at
			// their time (which ends what the library holds, as a report
			// would).
			std::vector<driver_standin::Event> events = {{EV_SYN, SYN_REPORT, in.byte() & 1}};
			for (int n = in.byte() % 4; n > 0; --n) {
				unsigned short type = (unsigned short)(in.byte() % 6);
				unsigned short code = (unsigned short)(in.byte() | (in.byte() & 1) << 8);
				int8_t value = (int8_t)in.byte();
				if (type != EV_KEY || !is_core_key(code))
					events.push_back({type, code, value});
			}
			if (r >= 0)
				driver_standin::send_events(r, events);
			break;
		}
		case 2:
			if (r >= 0)
				driver_standin::set_extension(r, kExtensions[in.byte() % 8]);
			break;
		case 3:
			if (r >= 0) {
				driver_standin::begin_unplug(r);
				release_all(run, r);
			}
			break;
		case 4:
			if (r >= 0)
				go_away(run, r);
			break;
		case 5:
			if (r >= 0)
				driver_standin::fail_read(r, kErrors[in.byte() % 6]);
			break;
		case 6:
			if (r >= 0)
				driver_standin::finish_detection(r);
			break;
		case 7:
			if (r >= 0)
				driver_standin::set_devtype(r, kDevtypes[in.byte() % 5]);
			break;
		case 8:
			wiiuse_set_leds(wm[in.byte() % kSlots], in.byte());
			break;
		case 9:
			wiiuse_rumble(wm[in.byte() % kSlots], in.byte() & 1);
			break;
		case 10:
			drain(run, wm);
			break;
		case 11:
			if (r >= 0)
				driver_standin::plug(r);
			break;
		case 12:
			if (r >= 0 && !run.gone[r]) {
				driver_standin::hang_up(r);
				run.gone[r] = true;
				if (Truth *t = truth_of(run, r))
					t->leaves = true;
			}
			break;
		case 13: {
			int err = kErrors[in.byte() % 6];
			if (r >= 0)
				driver_standin::fail_sync(r, err == EAGAIN ? ENODEV : err);
			break;
		}
		case 14: {
			// A burst of reports, each changing one or two buttons, faster
			// than the program reads them.
			int n = 8 + in.byte() % 120;
			unsigned seed = in.byte();
			for (int k = 0; k < n && r >= 0; ++k) {
				seed = seed * 1103515245u + 12345u;
				uint16_t flip = kCoreKeys[(seed >> 16) % kCoreKeyCount].button;
				if ((seed >> 8) & 1)
					flip |= kCoreKeys[(seed >> 20) % kCoreKeyCount].button;
				report(run, r, run.keys[r] ^ flip);
			}
			break;
		}
		case 15:
			poll_once(run, wm);
			break;
		}
	}
	drain(run, wm);
	for (int i = 0; i < remotes; ++i)
		go_away(run, i);
	drain(run, wm);
	for (int i = 0; i < kSlots; ++i) {
		if (run.slots[i].connected && !run.slots[i].gone)
			fault("a remote that went away never disconnected", i);
	}
	wiiuse_cleanup(wm, kSlots);
	driver_standin::on_udev_answer(nullptr);
	return 0;
}
