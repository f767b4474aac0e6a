// Fuzz target of the Linux library's I/O half against the driver stand-in:
// the input is a script of what the remotes and the driver do (reports and
// arbitrary events, read errors, expansions, detection, removal at any
// point, hot-plug, libudev calls that answer NULL) and of the program's
// calls, between which the library is polled.  It checks what the records
// show: known event codes only, the core's button bits only, one
// disconnect per remote and nothing after it.
#include <errno.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "driver_standin.h"
#include "wiiuse.h"
#include "wiiuse_cleanup.h"

namespace {

const int kSlots = 4;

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
const unsigned kKeys[] = {KEY_LEFT, KEY_RIGHT,    KEY_UP,   KEY_DOWN, BTN_A, BTN_B,
                          KEY_NEXT, KEY_PREVIOUS, BTN_MODE, BTN_1,    BTN_2, BTN_X};
const char *const kExtensions[] = {"none", "nunchuk", "classic", "guitar", "unknown", "balanceboard", "drums", ""};
const char *const kDevtypes[] = {"gen10", "gen20", "pending", "balanceboard", "unknown"};
const int kErrors[] = {EIO, ENODEV, EINVAL, EBADF, EAGAIN, ENOMEM};

// Which libudev calls may answer NULL, and the bits that say when they do.
uint32_t g_null_calls;
std::vector<uint8_t> g_null_bits;
size_t g_null_pos;

bool answers_null(const char *szCall)
{
	for (size_t i = 0; i < sizeof(kCalls) / sizeof(kCalls[0]); ++i) {
		if (strcmp(kCalls[i], szCall) != 0 || !(g_null_calls & (1u << i)) || g_null_bits.empty())
			continue;
		size_t bit = g_null_pos++ % (g_null_bits.size() * 8);
		return (g_null_bits[bit / 8] >> (bit % 8)) & 1;
	}
	return false;
}

[[noreturn]] void fault(const char *szWhat, int slot)
{
	fprintf(stderr, "io_fuzz: slot %d: %s\n", slot, szWhat);
	abort();
}

struct Seen {
	bool gone;
	bool connected;
};

// Polls until nothing more is delivered.  The last poll sleeps until the
// interval timer interrupts it.
void poll_all(wiimote **wm, Seen *seen)
{
	for (int round = 0; round < 300; ++round) {
		if (!wiiuse_poll(wm, kSlots))
			return;
		for (int i = 0; i < kSlots; ++i) {
			const wiimote &rec = *wm[i];
			if (rec.event == WIIUSE_NONE)
				continue;
			if (rec.event < WIIUSE_NONE || rec.event > WIIUSE_GUITAR_HERO_3_CTRL_REMOVED)
				fault("unknown event code", i);
			if (seen[i].gone)
				fault("an event after the disconnect", i);
			if (rec.btns & ~0x1f9f || rec.btns_held & ~rec.btns)
				fault("button bits the core does not have", i);
			if (rec.event == WIIUSE_STATUS)
				seen[i].connected = true;
			if (rec.event == WIIUSE_UNEXPECTED_DISCONNECT) {
				if (!seen[i].connected || (rec.state & WIIMOTE_STATE_CONNECTED))
					fault("a disconnect of a remote that was not connected", i);
				seen[i].gone = true;
			}
			if (rec.exp.type < EXP_NONE || rec.exp.type > EXP_GUITAR_HERO_3)
				fault("an unknown expansion", i);
		}
	}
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
	struct itimerval every = {{0, 2000}, {0, 2000}};
	return setitimer(ITIMER_REAL, &every, nullptr) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool bTimer = start_timer();
	(void)bTimer;
	Input in(data, size);
	driver_standin::reset();
	int remotes = in.byte() % 5;
	driver_standin::set_queue_size(2 + in.byte() % 80);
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
	Seen seen[kSlots] = {};
	wiiuse_find(wm, kSlots, 0);
	wiiuse_connect(wm, kSlots);

	while (in.more()) {
		uint8_t op = in.byte();
		int r = remotes ? in.byte() % remotes : -1;
		switch (op % 12) {
		case 0: {
			std::vector<driver_standin::Key> keys;
			for (int n = 1 + in.byte() % 3; n > 0; --n)
				keys.push_back({kKeys[in.byte() % 12], in.byte() % 3});
			if (r >= 0)
				driver_standin::send_keys(r, keys);
			break;
		}
		case 1: {
			std::vector<driver_standin::Event> events;
			for (int n = 1 + in.byte() % 4; n > 0; --n) {
				unsigned short type = (unsigned short)(in.byte() % 6);
				unsigned short code = (unsigned short)(in.byte() | (in.byte() & 1) << 8);
				events.push_back({type, code, (int8_t)in.byte()});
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
			if (r >= 0)
				driver_standin::begin_unplug(r);
			break;
		case 4:
			if (r >= 0)
				driver_standin::unplug(r);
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
			poll_all(wm, seen);
			break;
		case 11:
			if (r >= 0)
				driver_standin::plug(r);
			break;
		}
	}
	poll_all(wm, seen);
	for (int i = 0; i < remotes; ++i)
		driver_standin::unplug(i);
	poll_all(wm, seen);
	for (int i = 0; i < kSlots; ++i) {
		if (seen[i].connected && !seen[i].gone)
			fault("a remote that went away never disconnected", i);
	}
	wiiuse_cleanup(wm, kSlots);
	driver_standin::on_udev_answer(nullptr);
	return 0;
}
