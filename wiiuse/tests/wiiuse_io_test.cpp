// The Linux library's six calls against a stand-in of libxwiimote whose
// descriptors are real pipes: the search's and the poll's own poll() calls
// do the waiting.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bluez_standin.h"
#include "wiiuse.h"
#include "xwii_standin.h"

namespace {

using xwii_standin::Key;

long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double cpu_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

struct timeval at(long t_ms)
{
	struct timeval tv;
	tv.tv_sec = t_ms / 1000;
	tv.tv_usec = (t_ms % 1000) * 1000;
	return tv;
}

// The library owns its records and never frees them; keeping them reachable
// to the end (this list is never destroyed) keeps the leak checker quiet
// about what the program never frees either.
std::vector<wiimote **> &g_records = *new std::vector<wiimote **>;

wiimote **init(int n)
{
	wiimote **wm = wiiuse_init(n);
	g_records.push_back(wm);
	return wm;
}

// Runs fn on another thread after delay_ms; joins when it goes.
class Later {
public:
	Later(long delay_ms, std::function<void()> fn)
	    : m_thread([delay_ms, fn] {
		      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
		      fn();
	      })
	{}
	~Later() { m_thread.join(); }

private:
	std::thread m_thread;
};

struct Seen {
	int slot;
	WIIUSE_EVENT_TYPE event;
	uint16_t btns;
	uint16_t held;
	int32_t exp_type;
};

// One poll: the events it left, by slot.
std::vector<Seen> poll_once(wiimote **wm, int n, int *result = nullptr)
{
	int r = wiiuse_poll(wm, n);
	if (result)
		*result = r;
	std::vector<Seen> seen;
	for (int i = 0; i < n; ++i) {
		if (wm[i]->event != WIIUSE_NONE)
			seen.push_back({i, wm[i]->event, wm[i]->btns, wm[i]->btns_held, wm[i]->exp.type});
	}
	EXPECT_EQ(r != 0, !seen.empty());
	return seen;
}

// Polls until the time is up, or until the first event when bUntilEvent.
std::vector<Seen> poll_for(wiimote **wm, int n, long ms, bool bUntilEvent = false)
{
	std::vector<Seen> all;
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		std::vector<Seen> seen = poll_once(wm, n);
		all.insert(all.end(), seen.begin(), seen.end());
		if (bUntilEvent && !seen.empty())
			break;
	}
	return all;
}

// A second of polls with nothing to report: how many polls it took, and the
// CPU time they cost.
struct Idle {
	int polls;
	double cpu_ms;
};

Idle idle_second(wiimote **wm)
{
	Idle idle = {0, cpu_ms()};
	long long end = now_ms() + 1000;
	while (now_ms() < end) {
		EXPECT_TRUE(poll_once(wm, 4).empty());
		idle.polls++;
	}
	idle.cpu_ms = cpu_ms() - idle.cpu_ms;
	return idle;
}

// The Bluetooth search was started and ended once, and was told that
// remotes 0..found-1 are bound, in slot order.
void expect_search_ended(int found)
{
	bluez_standin::Record r = bluez_standin::record();
	EXPECT_EQ(r.starts, 1);
	EXPECT_EQ(r.finishes, 1);
	EXPECT_FALSE(r.live);
	std::vector<std::string> want;
	for (int i = 0; i < found; ++i)
		want.push_back(xwii_standin::address(i));
	EXPECT_EQ(r.bound, want);
}

class WiiuseIo : public ::testing::Test {
protected:
	void SetUp() override
	{
		xwii_standin::reset();
		bluez_standin::reset();
	}
	void TearDown() override
	{
		xwii_standin::reset();
		bluez_standin::reset();
	}

	// n remotes the driver presents, found in slots 0.. and not connected yet.
	wiimote **found(int n, int slots = 4)
	{
		for (int i = 0; i < n; ++i)
			xwii_standin::add_remote(true);
		wiimote **wm = init(slots);
		EXPECT_EQ(wiiuse_find(wm, slots, 0), n);
		return wm;
	}

	// The same, connected, status events taken.
	wiimote **connected(int n, int slots = 4)
	{
		wiimote **wm = found(n, slots);
		EXPECT_EQ(wiiuse_connect(wm, slots), n);
		std::vector<Seen> seen = poll_once(wm, slots);
		EXPECT_EQ((int)seen.size(), n);
		for (const Seen &s : seen)
			EXPECT_EQ(s.event, WIIUSE_STATUS);
		return wm;
	}
};

TEST_F(WiiuseIo, InitHandsOutEmptyRecords)
{
	EXPECT_EQ(wiiuse_init(0), nullptr);
	wiimote **wm = init(4);
	ASSERT_NE(wm, nullptr);
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(wm[i]->unid, i + 1);
		EXPECT_EQ(wm[i]->state, 0);
		EXPECT_EQ(wm[i]->event, WIIUSE_NONE);
		EXPECT_EQ(wm[i]->exp.type, EXP_NONE);
		// Harmless on a slot with no remote; the record keeps the mask.
		wiiuse_set_leds(wm[i], WIIMOTE_LED_1 << i);
		wiiuse_rumble(wm[i], 1);
		wiiuse_rumble(wm[i], 0);
		EXPECT_EQ(wm[i]->leds, WIIMOTE_LED_1 << i);
	}
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
	EXPECT_TRUE(poll_once(wm, 4).empty());
}

struct Plan {
	long at_ms;
	enum { PLUG, PLUG_QUIETLY } what;
	int remote;
};

TEST_F(WiiuseIo, FindWaitsForRemotesUntilTheTimeOut)
{
	using xwii_standin::MonitorMode;
	struct Case {
		const char *szName;
		int present; // remotes 0..present-1 are there at the start
		int absent;  // remotes present.. appear later, or never
		int n;
		MonitorMode monitors;
		std::vector<Plan> plan;
		int setup_arrival; // a remote that appears while the monitor is set up, or -1
		int found;         // remotes 0..found-1, in that order
		long min_ms, max_ms;
	};
	const long T = 1000; // the time-out, 1 s
	const long slack = 400;
	const Case cases[] = {
		{"no remote: 0 after the time-out", 0, 0, 4, xwii_standin::MONITORS_ALL, {}, -1, 0, T, T + slack},
		{"no udev at all: 0 after the time-out", 0, 0, 4, xwii_standin::MONITORS_NONE, {}, -1, 0, T, T + slack},
		{"as many as asked for: at once", 2, 0, 2, xwii_standin::MONITORS_ALL, {}, -1, 2, 0, slack},
		{"fewer than asked for: after the time-out",
	         1,
	         0,
	         4,
	         xwii_standin::MONITORS_ALL,
	         {},
	         -1,
	         1,
	         T,
	         T + slack},
		{"more than asked for: the first ones", 3, 0, 2, xwii_standin::MONITORS_ALL, {}, -1, 2, 0, slack},
		{"hot-plugged in the window",
	         0,
	         1,
	         1,
	         xwii_standin::MONITORS_ALL,
	         {{300, Plan::PLUG, 0}},
	         -1,
	         1,
	         300,
	         300 + slack},
		{"hot-plugged next to one present",
	         1,
	         1,
	         2,
	         xwii_standin::MONITORS_ALL,
	         {{300, Plan::PLUG, 1}},
	         -1,
	         2,
	         300,
	         300 + slack},
		{"hot-plugged, the event passed on as nothing",
	         0,
	         1,
	         1,
	         xwii_standin::MONITORS_ALL,
	         {{300, Plan::PLUG_QUIETLY, 0}},
	         -1,
	         1,
	         300,
	         300 + slack},
		{"appeared while the monitor was set up", 0, 1, 1, xwii_standin::MONITORS_ALL, {}, 0, 1, 0, slack},
		{"no hot-plug monitor: enumerated again",
	         0,
	         1,
	         1,
	         xwii_standin::MONITORS_NO_HOTPLUG,
	         {{300, Plan::PLUG_QUIETLY, 0}},
	         -1,
	         1,
	         300,
	         300 + 500 + slack},
		{"one after the other up to n",
	         0,
	         2,
	         2,
	         xwii_standin::MONITORS_ALL,
	         {{200, Plan::PLUG, 0}, {400, Plan::PLUG, 1}},
	         -1,
	         2,
	         400,
	         400 + slack},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		xwii_standin::reset();
		bluez_standin::reset();
		xwii_standin::set_monitor_mode(c.monitors);
		for (int i = 0; i < c.present + c.absent; ++i)
			xwii_standin::add_remote(i < c.present);
		if (c.setup_arrival >= 0)
			xwii_standin::plug_during_monitor_setup(c.setup_arrival);
		wiimote **wm = init(c.n);

		long long start = now_ms();
		double cpu = cpu_ms();
		int found;
		{
			std::vector<std::unique_ptr<Later>> later;
			for (const Plan &p : c.plan) {
				later.emplace_back(new Later(p.at_ms, [p] {
					if (p.what == Plan::PLUG)
						xwii_standin::plug(p.remote);
					else
						xwii_standin::plug_quietly(p.remote);
				}));
			}
			found = wiiuse_find(wm, c.n, 1);
		}
		long elapsed = (long)(now_ms() - start);
		EXPECT_EQ(found, c.found);
		EXPECT_GE(elapsed, c.min_ms);
		EXPECT_LE(elapsed, c.max_ms);
		EXPECT_LT(cpu_ms() - cpu, 50.0); // the window is spent waiting
		expect_search_ended(c.found);
	}
}

TEST_F(WiiuseIo, FindDrivesTheBluetoothSearchInItsLoop)
{
	// The Bluetooth search pairs a remote; the driver presents it.
	xwii_standin::add_remote(false);
	bluez_standin::enable(-1);
	bluez_standin::on_process([] { xwii_standin::plug(0); });
	wiimote **wm = init(4);
	long long start = now_ms();
	int found;
	{
		Later poke(200, [] { bluez_standin::poke(); });
		found = wiiuse_find(wm, 1, 5);
	}
	long elapsed = (long)(now_ms() - start);
	EXPECT_EQ(found, 1);
	EXPECT_GE(elapsed, 200);
	EXPECT_LT(elapsed, 1000);
	EXPECT_GE(bluez_standin::record().processes_readable, 1);
	expect_search_ended(1);
}

TEST_F(WiiuseIo, FindHonoursTheBluetoothSearchTimeOut)
{
	bluez_standin::enable(100);
	wiimote **wm = init(4);
	long long start = now_ms();
	EXPECT_EQ(wiiuse_find(wm, 4, 1), 0);
	long elapsed = (long)(now_ms() - start);
	EXPECT_GE(elapsed, 1000);
	EXPECT_LT(elapsed, 1400);
	bluez_standin::Record r = bluez_standin::record();
	// Once every 100 ms, give or take the scheduler.
	EXPECT_GE(r.processes, 8);
	EXPECT_LE(r.processes, 11);
	EXPECT_EQ(r.processes_readable, 0);
	expect_search_ended(0);
}

TEST_F(WiiuseIo, ConnectOpensTheCoreWritableAndNothingElse)
{
	xwii_standin::add_remote(true);
	xwii_standin::add_remote(true);
	xwii_standin::set_battery(1, 70);
	xwii_standin::set_extension(1, "nunchuk");
	wiimote **wm = init(4);
	ASSERT_EQ(wiiuse_find(wm, 4, 1), 2);
	EXPECT_EQ(wiiuse_connect(wm, 4), 2);
	for (int i = 0; i < 2; ++i) {
		SCOPED_TRACE(i);
		xwii_standin::Observed seen = xwii_standin::observed(i);
		EXPECT_EQ(seen.requested & ~(unsigned)(XWII_IFACE_CORE | XWII_IFACE_WRITABLE), 0u);
		EXPECT_TRUE(seen.opened_writable);
		EXPECT_EQ(seen.live_ifaces, 1);
		EXPECT_EQ(seen.watched_ifaces, 1);
	}

	// One status each, in the first poll.
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].slot, 0);
	EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
	EXPECT_FLOAT_EQ(wm[0]->battery_level, 1.0f);
	EXPECT_EQ(seen[1].slot, 1);
	EXPECT_EQ(seen[1].event, WIIUSE_STATUS);
	EXPECT_FLOAT_EQ(wm[1]->battery_level, 0.7f);
	EXPECT_EQ(seen[1].exp_type, EXP_NUNCHUK);
	EXPECT_EQ(wm[1]->state & WIIMOTE_STATE_CONNECTED, WIIMOTE_STATE_CONNECTED);
	EXPECT_TRUE(poll_once(wm, 4).empty());
}

TEST_F(WiiuseIo, ConnectFallsBackToReadOnly)
{
	wiimote **wm = found(1);
	xwii_standin::set_writable(0, false);
	ASSERT_EQ(wiiuse_connect(wm, 4), 1);
	EXPECT_FALSE(xwii_standin::observed(0).opened_writable);
	poll_once(wm, 4);

	wiiuse_rumble(wm[0], 1); // no write access: nothing, quietly
	xwii_standin::send_keys(0, {{XWII_KEY_A, 1}}, at(10));
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_A);
	EXPECT_TRUE(xwii_standin::observed(0).rumble.empty());
}

TEST_F(WiiuseIo, ConnectWaitsForTheDriversDetection)
{
	wiimote **wm = found(1);
	xwii_standin::set_devtype(0, "pending");
	long long start = now_ms();
	int connected;
	{
		Later done(300, [] { xwii_standin::finish_detection(0); });
		connected = wiiuse_connect(wm, 4);
	}
	long elapsed = (long)(now_ms() - start);
	EXPECT_EQ(connected, 1);
	EXPECT_GE(elapsed, 300);
	EXPECT_LT(elapsed, 800);
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
}

TEST_F(WiiuseIo, RemoteDetectedLateOpensInThePollWithItsLeds)
{
	wiimote **wm = found(1);
	xwii_standin::set_devtype(0, "pending");
	long long start = now_ms();
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
	EXPECT_GE(now_ms() - start, 2900); // waited for the detection, in vain
	wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
	EXPECT_EQ(xwii_standin::observed(0).led_writes, 0); // no LED devices yet

	xwii_standin::finish_detection(0);
	std::vector<Seen> seen = poll_for(wm, 4, 1000, true);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
	xwii_standin::Observed o = xwii_standin::observed(0);
	EXPECT_FALSE(o.leds[0]);
	EXPECT_TRUE(o.leds[1]);
	EXPECT_FALSE(o.leds[2]);
	EXPECT_FALSE(o.leds[3]);
}

TEST_F(WiiuseIo, ConnectDoesNotWaitForDevicesWithoutCore)
{
	wiimote **wm = found(2);
	xwii_standin::set_devtype(0, "balanceboard");
	xwii_standin::unplug(1); // gone between search and connect
	long long start = now_ms();
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
	EXPECT_LT(now_ms() - start, 500);
	EXPECT_TRUE(poll_for(wm, 4, 300).empty());
}

TEST_F(WiiuseIo, ButtonReportsArriveThroughTheDevice)
{
	wiimote **wm = connected(1);
	xwii_standin::send_keys(0, {{XWII_KEY_RIGHT, 1}, {XWII_KEY_ONE, 1}}, at(10));
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_ONE);
	EXPECT_EQ(seen[0].held, 0);

	xwii_standin::send_keys(0, {{XWII_KEY_RIGHT, 0}}, at(20));
	seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_ONE);
	EXPECT_EQ(seen[0].held, WIIMOTE_BUTTON_ONE);
}

TEST_F(WiiuseIo, OneEventPerRecordPerPoll)
{
	wiimote **wm = connected(2);
	xwii_standin::send_keys(0, {{XWII_KEY_A, 1}}, at(10));
	xwii_standin::send_keys(0, {{XWII_KEY_B, 1}}, at(20));
	xwii_standin::send_keys(0, {{XWII_KEY_A, 0}}, at(30));
	xwii_standin::send_keys(1, {{XWII_KEY_HOME, 1}}, at(15));

	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].slot, 0);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_A);
	EXPECT_EQ(seen[1].slot, 1);
	EXPECT_EQ(seen[1].btns, WIIMOTE_BUTTON_HOME);

	seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].slot, 0);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_B);
	EXPECT_EQ(seen[0].held, WIIMOTE_BUTTON_A);

	seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_B);
	EXPECT_EQ(seen[0].held, WIIMOTE_BUTTON_B);

	int r = -1;
	EXPECT_TRUE(poll_once(wm, 4, &r).empty());
	EXPECT_EQ(r, 0);
}

TEST_F(WiiuseIo, AFloodOfReportsIsDeliveredWhole)
{
	wiimote **wm = connected(1);
	const int kReports = 300; // several times what a remote can have queued
	for (int t = 1; t <= kReports; ++t)
		xwii_standin::send_keys(0, {{XWII_KEY_UP, (unsigned)(t % 2)}}, at(t));
	std::vector<Seen> seen = poll_for(wm, 4, 3000);
	ASSERT_EQ((int)seen.size(), kReports);
	for (int t = 1; t <= kReports; ++t) {
		SCOPED_TRACE(t);
		EXPECT_EQ(seen[(size_t)t - 1].btns, t % 2 ? WIIMOTE_BUTTON_UP : 0);
	}
}

TEST_F(WiiuseIo, AReportIsHandledAsSoonAsItIsReadable)
{
	wiimote **wm = connected(1);
	for (int round = 0; round < 5; ++round) {
		SCOPED_TRACE(round);
		long long sent = 0;
		std::vector<Seen> seen;
		{
			Later send(10, [&sent, round] {
				sent = now_ms();
				xwii_standin::send_keys(0, {{XWII_KEY_A, (unsigned)((round + 1) % 2)}}, at(round + 1));
			});
			seen = poll_for(wm, 4, 1000, true);
		}
		long latency = (long)(now_ms() - sent);
		ASSERT_EQ(seen.size(), 1u);
		// Far below the 90 ms left of the poll's own wait.
		EXPECT_LT(latency, 60);
	}
}

TEST_F(WiiuseIo, ExpansionsArePluggedAndPulled)
{
	wiimote **wm = connected(1);
	struct Step {
		const char *szExtension;
		WIIUSE_EVENT_TYPE want;
		int32_t exp_type;
	};
	const Step steps[] = {
		{"nunchuk", WIIUSE_NUNCHUK_INSERTED, EXP_NUNCHUK},
		{"none", WIIUSE_NUNCHUK_REMOVED, EXP_NONE},
		{"unknown", WIIUSE_NONE, EXP_NONE},
		{"classic", WIIUSE_CLASSIC_CTRL_INSERTED, EXP_CLASSIC},
		{"none", WIIUSE_CLASSIC_CTRL_REMOVED, EXP_NONE},
		{"guitar", WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, EXP_GUITAR_HERO_3},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(step.szExtension);
		xwii_standin::set_extension(0, step.szExtension);
		std::vector<Seen> seen = poll_once(wm, 4);
		if (step.want == WIIUSE_NONE) {
			EXPECT_TRUE(seen.empty());
			continue;
		}
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].event, step.want);
		EXPECT_EQ(seen[0].exp_type, step.exp_type);
	}
}

TEST_F(WiiuseIo, ARemoteThatGoesAwayDisconnectsOnceThenIsSilent)
{
	struct Case {
		const char *szName;
		std::function<void()> go;
	};
	// DOWN is still held as the remote goes: the release the input core sends
	// as the driver removes the remote is no button event of the remote's.
	const Case cases[] = {
		{"the driver removes it", [] { xwii_standin::unplug(0); }},
		{"the driver is removing it, the core device still there", [] { xwii_standin::begin_unplug(0); }},
		{"reading it fails", [] { xwii_standin::fail_dispatch(0, -EIO); }},
	};
	for (const Case &c : cases)
		for (bool bPressDelivered : {false, true}) {
			SCOPED_TRACE(c.szName);
			SCOPED_TRACE(bPressDelivered ? "the press delivered before"
			                             : "the press read with the removal");
			xwii_standin::reset();
			wiimote **wm = connected(2);
			xwii_standin::send_keys(0, {{XWII_KEY_DOWN, 1}}, at(10));
			std::vector<Seen> seen;
			if (bPressDelivered)
				seen = poll_once(wm, 4);
			c.go();

			std::vector<Seen> after = poll_for(wm, 4, 300);
			seen.insert(seen.end(), after.begin(), after.end());
			ASSERT_EQ(seen.size(), 2u);
			EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
			EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_DOWN);
			EXPECT_EQ(seen[1].slot, 0);
			EXPECT_EQ(seen[1].event, WIIUSE_UNEXPECTED_DISCONNECT);
			EXPECT_EQ(wm[0]->state & WIIMOTE_STATE_CONNECTED, 0);
			EXPECT_EQ(xwii_standin::observed(0).live_ifaces, 0);

			// Nothing left to wake the loop: the slot costs no reads and no CPU, and
			// the other remote still reports.
			int dispatches = xwii_standin::dispatch_calls();
			Idle idle = idle_second(wm);
			EXPECT_EQ(xwii_standin::dispatch_calls(), dispatches);
			EXPECT_LE(idle.polls, 11);
			EXPECT_LT(idle.cpu_ms, 50.0);

			wiiuse_set_leds(wm[0], WIIMOTE_LED_4);
			wiiuse_rumble(wm[0], 1);
			EXPECT_EQ(wm[0]->leds, WIIMOTE_LED_4);
			xwii_standin::send_keys(1, {{XWII_KEY_TWO, 1}}, at(20));
			seen = poll_once(wm, 4);
			ASSERT_EQ(seen.size(), 1u);
			EXPECT_EQ(seen[0].slot, 1);
			EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_TWO);
		}
}

TEST_F(WiiuseIo, AnIdleLoopCostsNextToNoCpu)
{
	struct Case {
		const char *szName;
		int remotes;
	};
	const Case cases[] = {{"no remote", 0}, {"four remotes", 4}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		xwii_standin::reset();
		wiimote **wm = c.remotes ? connected(c.remotes) : init(4);
		Idle idle = idle_second(wm);
		EXPECT_GE(idle.polls, 5);
		EXPECT_LE(idle.polls, 11);
		EXPECT_LT(idle.cpu_ms, 50.0);
	}
}

TEST_F(WiiuseIo, LedsLightExactlyTheMask)
{
	wiimote **wm = connected(1);
	const int masks[] = {WIIMOTE_LED_1, WIIMOTE_LED_1 | WIIMOTE_LED_3, WIIMOTE_LED_4, WIIMOTE_LED_NONE,
	                     WIIMOTE_LED_1 | WIIMOTE_LED_2 | WIIMOTE_LED_3 | WIIMOTE_LED_4};
	for (int mask : masks) {
		SCOPED_TRACE(mask);
		wiiuse_set_leds(wm[0], mask);
		EXPECT_EQ(wm[0]->leds, mask);
		xwii_standin::Observed o = xwii_standin::observed(0);
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(o.leds[i], (mask & (WIIMOTE_LED_1 << i)) != 0) << "LED " << i + 1;
	}

	// LED files the user may not write: the record still holds the mask.
	xwii_standin::set_leds_writable(0, false);
	wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
	EXPECT_EQ(wm[0]->leds, WIIMOTE_LED_2);
	EXPECT_TRUE(poll_once(wm, 4).empty());
}

TEST_F(WiiuseIo, RumbleStartsAndStops)
{
	wiimote **wm = connected(2);
	wiiuse_rumble(wm[0], 1);
	wiiuse_rumble(wm[1], 1);
	wiiuse_rumble(wm[0], 0);
	wiiuse_rumble(wm[1], 7); // any nonzero status starts it
	wiiuse_rumble(wm[2], 1); // no remote in this slot
	EXPECT_EQ(xwii_standin::observed(0).rumble, (std::vector<bool>{true, false}));
	EXPECT_EQ(xwii_standin::observed(1).rumble, (std::vector<bool>{true, true}));
}

} // namespace
