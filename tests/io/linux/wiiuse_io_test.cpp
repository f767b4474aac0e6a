// The Linux library's six calls against a stand-in of the driver (libudev
// and libevdev) whose descriptors are real: the search's and the poll's own
// poll() calls do the waiting.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/input-event-codes.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bluez_standin.h"
#include "wiiuse.h"
#include "driver_standin.h"
#include "test_emulator.h"
#include "wiiuse_cleanup.h"

namespace {

using driver_standin::Key;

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

void on_wakeup(int sig)
{
	(void)sig;
}

// From delay_ms on, interrupts the calling thread's blocked system calls
// (a poll that waits for ever) with SIGUSR1, every 20 ms until it goes.
class Alarm {
public:
	explicit Alarm(long delay_ms)
	    : m_target(pthread_self()), m_stop(false), m_thread([this, delay_ms] {
		      long long end = now_ms() + delay_ms;
		      while (!m_stop && now_ms() < end)
			      std::this_thread::sleep_for(std::chrono::milliseconds(5));
		      while (!m_stop) {
			      pthread_kill(m_target, SIGUSR1);
			      std::this_thread::sleep_for(std::chrono::milliseconds(20));
		      }
	      })
	{}
	~Alarm()
	{
		m_stop = true;
		m_thread.join();
	}

private:
	pthread_t m_target;
	std::atomic<bool> m_stop;
	std::thread m_thread;
};

// Polls until the time is up, or until the first event when bUntilEvent.
std::vector<Seen> poll_for(wiimote **wm, int n, long ms, bool bUntilEvent = false)
{
	std::vector<Seen> all;
	Alarm alarm(ms);
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		std::vector<Seen> seen = poll_once(wm, n);
		all.insert(all.end(), seen.begin(), seen.end());
		if (bUntilEvent && !seen.empty())
			break;
	}
	return all;
}

// The most CPU time a wait may cost.  Under a user-mode emulator (a cross
// build's tests, run by qemu-user) the process's CPU time also counts the
// emulator translating code it runs for the first time; a wait that spins
// still shows there, at hundreds of milliseconds a second.
constexpr double kWaitCpuMs = WIIDRIVE_TESTS_EMULATED ? 150.0 : 20.0;
constexpr double kFindWindowCpuMs = WIIDRIVE_TESTS_EMULATED ? 150.0 : 50.0;

// One poll with nothing to report, interrupted after `ms`: how long it
// slept, the CPU time it cost, and whether it read or received anything.
struct Sleep {
	long ms;
	double cpu_ms;
	int reads;
	int receives;
	int result;
};

Sleep sleep_in_poll(wiimote **wm, long ms)
{
	int reads = driver_standin::read_calls();
	int receives = driver_standin::monitor_receives();
	double cpu = cpu_ms();
	long long start = now_ms();
	Sleep sleep;
	{
		Alarm alarm(ms);
		sleep.result = wiiuse_poll(wm, 4);
	}
	sleep.ms = (long)(now_ms() - start);
	sleep.cpu_ms = cpu_ms() - cpu;
	sleep.reads = driver_standin::read_calls() - reads;
	sleep.receives = driver_standin::monitor_receives() - receives;
	return sleep;
}

// The poll slept until the interruption and did nothing meanwhile.
void expect_slept(const Sleep &sleep, long ms)
{
	EXPECT_EQ(sleep.result, 0);
	EXPECT_GE(sleep.ms, ms);
	EXPECT_LT(sleep.ms, ms + 300);
	EXPECT_LT(sleep.cpu_ms, kWaitCpuMs);
	EXPECT_EQ(sleep.reads, 0);
	EXPECT_EQ(sleep.receives, 0);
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
		want.push_back(driver_standin::address(i));
	EXPECT_EQ(r.bound, want);
}

class WiiuseIo : public ::testing::Test {
protected:
	void SetUp() override
	{
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_wakeup; // no SA_RESTART: the poll returns
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR1, &sa, nullptr);
		driver_standin::reset();
		bluez_standin::reset();
	}
	void TearDown() override
	{
		driver_standin::reset();
		bluez_standin::reset();
	}

	// n remotes the driver presents, found in slots 0.. and not connected yet.
	wiimote **found(int n, int slots = 4)
	{
		for (int i = 0; i < n; ++i)
			driver_standin::add_remote(true);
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
	EXPECT_TRUE(poll_for(wm, 4, 100).empty());
}

struct Plan {
	long at_ms;
	enum { PLUG, PLUG_UNBOUND, BIND } what;
	int remote;
};

TEST_F(WiiuseIo, FindWaitsForRemotesUntilTheTimeOut)
{
	using driver_standin::MonitorMode;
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
	const MonitorMode ALL = driver_standin::MONITORS_ALL;
	const Case cases[] = {
		{"no remote: 0 after the time-out", 0, 0, 4, ALL, {}, -1, 0, T, T + slack},
		{"no udev at all: 0 after the time-out",
	         0,
	         0,
	         4,
	         driver_standin::MONITORS_NONE,
	         {},
	         -1,
	         0,
	         T,
	         T + slack},
		{"as many as asked for: at once", 2, 0, 2, ALL, {}, -1, 2, 0, slack},
		{"fewer than asked for: after the time-out", 1, 0, 4, ALL, {}, -1, 1, T, T + slack},
		{"more than asked for: the first ones", 3, 0, 2, ALL, {}, -1, 2, 0, slack},
		{"hot-plugged in the window", 0, 1, 1, ALL, {{300, Plan::PLUG, 0}}, -1, 1, 300, 300 + slack},
		{"hot-plugged next to one present", 1, 1, 2, ALL, {{300, Plan::PLUG, 1}}, -1, 2, 300, 300 + slack},
		{"added, then bound by the driver later",
	         0,
	         1,
	         1,
	         ALL,
	         {{200, Plan::PLUG_UNBOUND, 0}, {400, Plan::BIND, 0}},
	         -1,
	         1,
	         400,
	         400 + slack},
		{"added, never bound", 0, 1, 1, ALL, {{200, Plan::PLUG_UNBOUND, 0}}, -1, 0, T, T + slack},
		{"appeared while the monitor was set up: in one slot", 0, 1, 2, ALL, {}, 0, 1, T, T + slack},
		{"no hot-plug monitor: enumerated again",
	         0,
	         1,
	         1,
	         driver_standin::MONITORS_NO_HOTPLUG,
	         {{300, Plan::PLUG, 0}},
	         -1,
	         1,
	         300,
	         300 + 500 + slack},
		{"one after the other up to n",
	         0,
	         2,
	         2,
	         ALL,
	         {{200, Plan::PLUG, 0}, {400, Plan::PLUG, 1}},
	         -1,
	         2,
	         400,
	         400 + slack},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		driver_standin::reset();
		bluez_standin::reset();
		driver_standin::set_monitor_mode(c.monitors);
		for (int i = 0; i < c.present + c.absent; ++i)
			driver_standin::add_remote(i < c.present);
		if (c.setup_arrival >= 0)
			driver_standin::plug_during_monitor_setup(c.setup_arrival);
		wiimote **wm = init(c.n);

		long long start = now_ms();
		double cpu = cpu_ms();
		int found;
		{
			std::vector<std::unique_ptr<Later>> later;
			for (const Plan &p : c.plan) {
				later.emplace_back(new Later(p.at_ms, [p] {
					if (p.what == Plan::PLUG)
						driver_standin::plug(p.remote);
					else if (p.what == Plan::PLUG_UNBOUND)
						driver_standin::plug_unbound(p.remote);
					else
						driver_standin::bind(p.remote);
				}));
			}
			found = wiiuse_find(wm, c.n, 1);
		}
		long elapsed = (long)(now_ms() - start);
		EXPECT_EQ(found, c.found);
		EXPECT_GE(elapsed, c.min_ms);
		EXPECT_LE(elapsed, c.max_ms);
		EXPECT_LT(cpu_ms() - cpu, kFindWindowCpuMs); // the window is spent waiting
		expect_search_ended(c.found);
	}
}

TEST_F(WiiuseIo, FindDrivesTheBluetoothSearchInItsLoop)
{
	// The Bluetooth search pairs a remote; the driver presents it.
	driver_standin::add_remote(false);
	bluez_standin::enable(-1);
	bluez_standin::on_process([] { driver_standin::plug(0); });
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

TEST_F(WiiuseIo, ConnectOpensTheCoreAndReadsTheStatus)
{
	driver_standin::add_remote(true);
	driver_standin::add_remote(true);
	driver_standin::set_battery(1, 70);
	driver_standin::set_extension(1, "nunchuk");
	wiimote **wm = init(4);
	ASSERT_EQ(wiiuse_find(wm, 4, 1), 2);
	EXPECT_EQ(wiiuse_connect(wm, 4), 2);
	for (int i = 0; i < 2; ++i)
		EXPECT_EQ(driver_standin::observed(i).live_readers, 1) << i;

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
	EXPECT_TRUE(poll_for(wm, 4, 100).empty());
}

TEST_F(WiiuseIo, ABatteryThatCannotBeReadLeavesTheLevelAlone)
{
	driver_standin::add_remote(true);
	driver_standin::set_battery(0, -1);
	wiimote **wm = init(4);
	ASSERT_EQ(wiiuse_find(wm, 4, 0), 1);
	ASSERT_EQ(wiiuse_connect(wm, 4), 1);
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
	EXPECT_FLOAT_EQ(wm[0]->battery_level, 0.0f);
}

TEST_F(WiiuseIo, WithoutRumbleTheButtonsStillArrive)
{
	wiimote **wm = found(1);
	driver_standin::set_rumble(0, false);
	ASSERT_EQ(wiiuse_connect(wm, 4), 1);
	poll_once(wm, 4);

	wiiuse_rumble(wm[0], 1); // the device takes no effect: nothing, quietly
	driver_standin::send_keys(0, {{BTN_A, 1}});
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_A);
	EXPECT_TRUE(driver_standin::observed(0).rumble.empty());
}

TEST_F(WiiuseIo, ConnectWaitsForTheDriversDetection)
{
	wiimote **wm = found(1);
	driver_standin::set_devtype(0, "pending");
	long long start = now_ms();
	int connected;
	{
		Later done(300, [] { driver_standin::finish_detection(0); });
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
	driver_standin::set_devtype(0, "pending");
	long long start = now_ms();
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
	EXPECT_GE(now_ms() - start, 2900); // waited for the detection, in vain
	wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
	EXPECT_TRUE(driver_standin::observed(0).leds[0]); // still the driver's LED 1

	driver_standin::finish_detection(0);
	std::vector<Seen> seen = poll_for(wm, 4, 1000, true);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
	driver_standin::Observed o = driver_standin::observed(0);
	EXPECT_FALSE(o.leds[0]);
	EXPECT_TRUE(o.leds[1]);
	EXPECT_FALSE(o.leds[2]);
	EXPECT_FALSE(o.leds[3]);
}

TEST_F(WiiuseIo, ConnectDoesNotWaitForDevicesWithoutCore)
{
	wiimote **wm = found(2);
	driver_standin::set_devtype(0, "balanceboard");
	driver_standin::unplug(1); // gone between search and connect
	long long start = now_ms();
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
	EXPECT_LT(now_ms() - start, 500);
	// Nothing to watch: the poll sleeps.
	expect_slept(sleep_in_poll(wm, 300), 300);
}

TEST_F(WiiuseIo, NullAnswersOfLibudevAreNoCrash)
{
	// Any libudev call may answer NULL while a device goes away (the battery's
	// power_supply device is the last one the driver removes).  Each call in
	// turn answers NULL throughout the search and the connect.
	struct Case {
		const char *szCall;
		int found, connected;
	};
	const Case cases[] = {
		{"udev_enumerate_new", 0, 0},
		{"udev_list_entry_get_name", 0, 0},
		{"udev_device_new_from_syspath", 0, 0},
		{"udev_device_get_driver", 0, 0},
		{"udev_device_get_syspath", 0, 0},
		{"udev_device_get_subsystem", 1, 0},
		{"udev_device_get_sysname", 1, 0},
		{"udev_device_get_devnode", 1, 0},
		{"udev_device_get_parent", 1, 0},
		{"udev_device_get_sysattr_value", 1, 0},
		{"udev_monitor_new_from_netlink", 1, 1},
		{"udev_monitor_receive_device", 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szCall);
		driver_standin::reset();
		driver_standin::add_remote(true);
		std::string call = c.szCall;
		driver_standin::on_udev_answer([call](const char *szCall) { return call == szCall; });
		wiimote **wm = init(4);
		EXPECT_EQ(wiiuse_find(wm, 4, 0), c.found);
		EXPECT_EQ(wiiuse_connect(wm, 4), c.connected);
		if (!c.connected)
			continue;
		std::vector<Seen> seen = poll_once(wm, 4);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].event, WIIUSE_STATUS);
		driver_standin::unplug(0);
		seen = poll_for(wm, 4, 300);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].event, WIIUSE_UNEXPECTED_DISCONNECT);
	}
}

TEST_F(WiiuseIo, ButtonReportsArriveThroughTheDevice)
{
	wiimote **wm = connected(1);
	driver_standin::send_keys(0, {{KEY_RIGHT, 1}, {BTN_1, 1}});
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_ONE);
	EXPECT_EQ(seen[0].held, 0);

	driver_standin::send_keys(0, {{KEY_RIGHT, 0}});
	seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_ONE);
	EXPECT_EQ(seen[0].held, WIIMOTE_BUTTON_ONE);
}

TEST_F(WiiuseIo, AReportIsOneReadOfTheDevice)
{
	// A read that takes less than it asked for has emptied the device: no
	// read after it only to hear that nothing is left.
	wiimote **wm = connected(1);
	const std::vector<std::vector<Key>> reports = {
		{{BTN_A, 1}},
		{{BTN_A, 0}, {KEY_UP, 1}, {KEY_LEFT, 1}, {BTN_1, 1}, {BTN_2, 1}},
		{{KEY_UP, 0}, {BTN_B, 1}},
	};
	for (size_t i = 0; i < reports.size(); ++i) {
		SCOPED_TRACE(i);
		driver_standin::send_keys(0, reports[i]);
		int reads = driver_standin::read_calls();
		ASSERT_EQ(poll_once(wm, 4).size(), 1u);
		EXPECT_EQ(driver_standin::read_calls() - reads, 1);
	}
}

TEST_F(WiiuseIo, ButtonsHeldAsTheRemoteConnectsCountAsDown)
{
	driver_standin::add_remote(true);
	driver_standin::send_keys(0, {{KEY_DOWN, 1}}); // before the library reads
	wiimote **wm = init(4);
	ASSERT_EQ(wiiuse_find(wm, 4, 0), 1);
	ASSERT_EQ(wiiuse_connect(wm, 4), 1);
	poll_once(wm, 4); // the status
	// The frame queued before the open is not the open reader's: the next one
	// is, and DOWN is still down in it.
	driver_standin::send_keys(0, {{BTN_1, 1}});
	std::vector<Seen> seen = poll_for(wm, 4, 300);
	ASSERT_FALSE(seen.empty());
	EXPECT_EQ(seen.back().btns, WIIMOTE_BUTTON_DOWN | WIIMOTE_BUTTON_ONE);
}

TEST_F(WiiuseIo, OneEventPerRecordPerPoll)
{
	wiimote **wm = connected(2);
	driver_standin::send_keys(0, {{BTN_A, 1}});
	driver_standin::send_keys(0, {{BTN_B, 1}});
	driver_standin::send_keys(0, {{BTN_A, 0}});
	driver_standin::send_keys(1, {{BTN_MODE, 1}});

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

	EXPECT_TRUE(poll_for(wm, 4, 100).empty());
}

TEST_F(WiiuseIo, AFloodOfReportsIsDeliveredWhole)
{
	// Many times what the record's queue holds, all in the device's queue.
	driver_standin::set_queue_size(4096);
	wiimote **wm = connected(1);
	const int kReports = 300;
	for (int t = 1; t <= kReports; ++t)
		driver_standin::send_keys(0, {{KEY_UP, t % 2}});
	std::vector<Seen> seen = poll_for(wm, 4, 3000);
	ASSERT_EQ((int)seen.size(), kReports);
	for (int t = 1; t <= kReports; ++t) {
		SCOPED_TRACE(t);
		EXPECT_EQ(seen[(size_t)t - 1].btns, t % 2 ? WIIMOTE_BUTTON_UP : 0);
	}
}

TEST_F(WiiuseIo, AfterAnOverflowTheButtonWordIsTheTrueOne)
{
	// The program stopped while the remote sent: evdev dropped what it held.
	struct Case {
		const char *szName;
		std::vector<Key> last; // the frame sent last
		uint16_t want;
	};
	const Case cases[] = {
		{"DOWN and ONE held at the end", {{KEY_DOWN, 1}, {BTN_1, 1}}, WIIMOTE_BUTTON_DOWN | WIIMOTE_BUTTON_ONE},
		{"everything released at the end", {{KEY_DOWN, 0}}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		driver_standin::reset();
		wiimote **wm = connected(1);
		driver_standin::send_keys(0, {{KEY_DOWN, 1}});
		std::vector<Seen> seen = poll_once(wm, 4);
		ASSERT_EQ(seen.size(), 1u);
		for (int t = 1; t <= 2000; ++t)
			driver_standin::send_keys(0, {{KEY_UP, t % 2}});
		driver_standin::send_keys(0, {{KEY_UP, 0}});
		driver_standin::send_keys(0, c.last);

		seen = poll_for(wm, 4, 500);
		ASSERT_FALSE(seen.empty());
		EXPECT_LT(seen.size(), 64u); // the rest was dropped
		EXPECT_EQ(seen.back().event, WIIUSE_EVENT);
		EXPECT_EQ(seen.back().btns, c.want);
		// And the reports after it build on the true word.
		driver_standin::send_keys(0, {{BTN_2, 1}});
		seen = poll_once(wm, 4);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].btns, c.want | WIIMOTE_BUTTON_TWO);
		EXPECT_EQ(seen[0].held, c.want);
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
				driver_standin::send_keys(0, {{BTN_A, (round + 1) % 2}});
			});
			seen = poll_for(wm, 4, 1000, true);
		}
		long latency = (long)(now_ms() - sent);
		ASSERT_EQ(seen.size(), 1u);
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
		driver_standin::set_extension(0, step.szExtension);
		std::vector<Seen> seen = poll_for(wm, 4, 200, true);
		if (step.want == WIIUSE_NONE) {
			EXPECT_TRUE(seen.empty());
			continue;
		}
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].event, step.want);
		EXPECT_EQ(seen[0].exp_type, step.exp_type);
	}
}

// The driver registers a new expansion's input device before its
// `extension` attribute names it, and shows "unknown" while the old one is
// removed: the events alone must tell, whatever the attribute reads then,
// and in whichever order the two devices' events come.
TEST_F(WiiuseIo, AnExpansionIsToldByItsDeviceWhileTheAttributeLags)
{
	struct Case {
		const char *szFrom, *szTo;
		bool bAddFirst; // the new device's events come before the old one's removal
		std::vector<WIIUSE_EVENT_TYPE> want;
		int32_t exp_type; // the record's after the last event
	};
	const Case cases[] = {
		{"none", "classic", false, {WIIUSE_CLASSIC_CTRL_INSERTED}, EXP_CLASSIC},
		{"guitar", "none", false, {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED}, EXP_NONE},
		{"guitar", "nunchuk", false, {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, WIIUSE_NUNCHUK_INSERTED}, EXP_NUNCHUK},
		{"guitar",
	         "classic",
	         true,
	         {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, WIIUSE_CLASSIC_CTRL_INSERTED},
	         EXP_CLASSIC},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.szFrom) + " to " + c.szTo + (c.bAddFirst ? ", added first" : ""));
		driver_standin::reset();
		driver_standin::add_remote(true);
		driver_standin::set_extension(0, c.szFrom);
		wiimote **wm = wiiuse_init(1); // cleaned up below: a fresh library each time
		ASSERT_EQ(wiiuse_find(wm, 1, 1), 1);
		ASSERT_EQ(wiiuse_connect(wm, 1), 1);
		ASSERT_EQ(poll_once(wm, 1).size(), 1u); // the status

		driver_standin::change_extension(0, c.szTo, "unknown", c.bAddFirst);
		std::vector<Seen> seen = poll_for(wm, 1, 150);
		driver_standin::settle_extension(0); // no event: nothing more to hear
		std::vector<Seen> later = poll_for(wm, 1, 100);
		seen.insert(seen.end(), later.begin(), later.end());
		ASSERT_EQ(seen.size(), c.want.size());
		for (size_t k = 0; k < seen.size(); ++k)
			EXPECT_EQ(seen[k].event, c.want[k]) << k;
		EXPECT_EQ(seen.back().exp_type, c.exp_type);
		wiiuse_cleanup(wm, 1);
	}
}

TEST_F(WiiuseIo, ARemoteThatGoesAwayDisconnectsOnceThenIsSilent)
{
	enum Go { REMOVED, RELEASED_THEN_REMOVED, READ_FAILS };
	struct Case {
		const char *szName;
		bool bHeld;      // DOWN is held as it goes
		bool bDelivered; // the press was delivered before it went
		Go go;
		bool bPressSeen; // the press becomes a button event
	};
	// The release the input core sends as the driver removes the remote is no
	// button event; what evdev still held when the device went is lost.
	const Case cases[] = {
		{"no button held, removed", false, false, REMOVED, false},
		{"held, removed with the press unread", true, false, REMOVED, false},
		{"held, removed after the press", true, true, REMOVED, true},
		{"held, the core's release read before the removal", true, false, RELEASED_THEN_REMOVED, true},
		{"held, the press delivered, the core's release read", true, true, RELEASED_THEN_REMOVED, true},
		{"reading it fails", true, true, READ_FAILS, true},
		{"reading it fails with the press unread", true, false, READ_FAILS, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		driver_standin::reset();
		wiimote **wm = connected(2);
		std::vector<Seen> seen;
		if (c.bHeld) {
			driver_standin::send_keys(0, {{KEY_DOWN, 1}});
			if (c.bDelivered)
				seen = poll_once(wm, 4);
		}
		if (c.go == RELEASED_THEN_REMOVED) {
			// The library reads the core's release, then the device hangs up.
			driver_standin::begin_unplug(0);
			Later hangup(20, [] { driver_standin::unplug(0); });
			std::vector<Seen> more = poll_for(wm, 4, 100);
			seen.insert(seen.end(), more.begin(), more.end());
		} else if (c.go == REMOVED) {
			driver_standin::unplug(0);
		} else {
			driver_standin::fail_read(0, EIO);
		}

		std::vector<Seen> after = poll_for(wm, 4, 300);
		seen.insert(seen.end(), after.begin(), after.end());
		size_t k = 0;
		if (c.bPressSeen) {
			ASSERT_GE(seen.size(), 1u);
			EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
			EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_DOWN);
			k = 1;
		}
		ASSERT_EQ(seen.size(), k + 1);
		EXPECT_EQ(seen[k].slot, 0);
		EXPECT_EQ(seen[k].event, WIIUSE_UNEXPECTED_DISCONNECT);
		EXPECT_EQ(wm[0]->state & WIIMOTE_STATE_CONNECTED, 0);
		EXPECT_EQ(driver_standin::observed(0).live_readers, 0);

		// Nothing left to wake the loop: the slot costs no reads and no CPU.
		expect_slept(sleep_in_poll(wm, 300), 300);

		// The slot is harmless, and the other remote still reports.
		wiiuse_set_leds(wm[0], WIIMOTE_LED_4);
		wiiuse_rumble(wm[0], 1);
		EXPECT_EQ(wm[0]->leds, WIIMOTE_LED_4);
		driver_standin::send_keys(1, {{BTN_2, 1}});
		seen = poll_once(wm, 4);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].slot, 1);
		EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_TWO);
	}
}

// The input core hands on at most 8 of the core's values at once: a report
// that changes more keys is cut after 8 by a SYN_REPORT 1, the rest follows
// at the same time, and the driver's SYN_REPORT 0 only with a rest.
std::vector<driver_standin::Event> eight_keys(int value)
{
	std::vector<driver_standin::Event> events;
	for (unsigned code : {KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN, BTN_A, KEY_NEXT, KEY_PREVIOUS, BTN_MODE})
		events.push_back({EV_KEY, (unsigned short)code, value});
	events.push_back({EV_SYN, SYN_REPORT, 1});
	return events;
}
const uint16_t kEight = 0x1f9f & ~(WIIMOTE_BUTTON_TWO | WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_B);

TEST_F(WiiuseIo, ReportsTheInputCoreCutsAreOneButtonEventEach)
{
	wiimote **wm = connected(2);

	// 8 presses, HOME among them: a report at once.  The driver reports HOME
	// last, so nothing of that report can follow.
	driver_standin::send_events(0, eight_keys(1));
	std::vector<Seen> seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, kEight);

	// 8 releases with no hang-up after them: a report too.
	driver_standin::send_events(0, eight_keys(0));
	seen = poll_for(wm, 4, 300);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].event, WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, 0);

	// 9 changes over two frames: one report.
	std::vector<driver_standin::Event> nine = eight_keys(1);
	nine.push_back({EV_KEY, BTN_1, 1});
	nine.push_back({EV_SYN, SYN_REPORT, 0});
	driver_standin::send_events(0, nine);
	seen = poll_for(wm, 4, 300);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, kEight | WIIMOTE_BUTTON_ONE);

	// As the remote goes away with those 9 held, the core's release comes
	// cut as well, and the device hangs up: no button event, one disconnect.
	driver_standin::begin_unplug(0);
	{
		Later hangup(20, [] { driver_standin::unplug(0); });
		seen = poll_for(wm, 4, 300);
	}
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].slot, 0);
	EXPECT_EQ(seen[0].event, WIIUSE_UNEXPECTED_DISCONNECT);

	// The other remote is untouched.
	driver_standin::send_keys(1, {{BTN_2, 1}});
	seen = poll_once(wm, 4);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].slot, 1);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_TWO);
}

TEST_F(WiiuseIo, TheRestOfACutReportThatComesDuringTheReadJoinsIt)
{
	// The reader woke at the cut and read its first part before the input
	// core had handed on the rest: still one report.  The parts in the
	// driver's order, which ends with HOME.
	const std::vector<driver_standin::Event> first = {
		{EV_KEY, KEY_LEFT, 1}, {EV_KEY, KEY_RIGHT, 1}, {EV_KEY, KEY_DOWN, 1},
		{EV_KEY, KEY_UP, 1},   {EV_KEY, KEY_NEXT, 1},  {EV_KEY, BTN_2, 1},
		{EV_KEY, BTN_1, 1},    {EV_KEY, BTN_B, 1},     {EV_SYN, SYN_REPORT, 1},
	};
	const uint16_t kFirst = WIIMOTE_BUTTON_LEFT | WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_DOWN | WIIMOTE_BUTTON_UP |
	                        WIIMOTE_BUTTON_PLUS | WIIMOTE_BUTTON_TWO | WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_B;
	wiimote **wm = connected(1);

	// Its rest comes during the read of the first part.
	driver_standin::send_events_during_read(0,
	                                        {{EV_KEY, BTN_A, 1}, {EV_KEY, BTN_MODE, 1}, {EV_SYN, SYN_REPORT, 0}});
	driver_standin::send_events(0, first);
	std::vector<Seen> seen = poll_for(wm, 4, 300);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, kFirst | WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_HOME);

	// Exactly 8 changes with a press and without HOME: no rest comes, and
	// the part is a report once the moment for it is over.
	driver_standin::send_events(0, {{EV_KEY, KEY_LEFT, 0},
	                                {EV_KEY, KEY_RIGHT, 0},
	                                {EV_KEY, KEY_DOWN, 0},
	                                {EV_KEY, KEY_UP, 0},
	                                {EV_KEY, KEY_NEXT, 0},
	                                {EV_KEY, BTN_2, 0},
	                                {EV_KEY, BTN_1, 0},
	                                {EV_KEY, KEY_PREVIOUS, 1},
	                                {EV_SYN, SYN_REPORT, 1}});
	EXPECT_TRUE(poll_once(wm, 4).empty());
	seen = poll_for(wm, 4, 300);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_B | WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_HOME | WIIMOTE_BUTTON_MINUS);
}

TEST_F(WiiuseIo, ThePollSleepsUntilSomethingIsReady)
{
	// No remote at all, four remotes, and four remotes that went away: the
	// poll waits without a time-out and wakes for nothing but its devices.
	struct Case {
		const char *szName;
		int remotes;
		bool bGone;
	};
	const Case cases[] = {{"no remote", 0, false}, {"four remotes", 4, false}, {"every remote gone", 4, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		driver_standin::reset();
		wiimote **wm = c.remotes ? connected(c.remotes) : init(4);
		if (c.bGone) {
			for (int i = 0; i < c.remotes; ++i)
				driver_standin::unplug(i);
			EXPECT_EQ(poll_for(wm, 4, 300).size(), (size_t)c.remotes);
		}
		expect_slept(sleep_in_poll(wm, 1000), 1000);
	}

	// A report wakes it at once.
	driver_standin::reset();
	wiimote **wm = connected(4);
	long long start = now_ms();
	std::vector<Seen> seen;
	{
		Later send(300, [] { driver_standin::send_keys(2, {{BTN_A, 1}}); });
		Alarm alarm(2000);
		seen = poll_once(wm, 4);
	}
	long elapsed = (long)(now_ms() - start);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].slot, 2);
	EXPECT_GE(elapsed, 300);
	EXPECT_LT(elapsed, 400);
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
		driver_standin::Observed o = driver_standin::observed(0);
		for (int i = 0; i < 4; ++i)
			EXPECT_EQ(o.leds[i], (mask & (WIIMOTE_LED_1 << i)) != 0) << "LED " << i + 1;
	}

	// LED files the user may not write: the record still holds the mask.
	driver_standin::set_leds_writable(0, false);
	wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
	EXPECT_EQ(wm[0]->leds, WIIMOTE_LED_2);
	EXPECT_TRUE(poll_for(wm, 4, 100).empty());
}

TEST_F(WiiuseIo, RumbleStartsAndStops)
{
	wiimote **wm = connected(2);
	wiiuse_rumble(wm[0], 1);
	wiiuse_rumble(wm[1], 1);
	wiiuse_rumble(wm[0], 0);
	wiiuse_rumble(wm[1], 7); // any nonzero status starts it
	wiiuse_rumble(wm[2], 1); // no remote in this slot
	EXPECT_EQ(driver_standin::observed(0).rumble, (std::vector<bool>{true, false}));
	EXPECT_EQ(driver_standin::observed(1).rumble, (std::vector<bool>{true, true}));
	EXPECT_TRUE(driver_standin::observed(0).rumble_writable);

	// The rumble's own events do not come back to wake the poll.
	expect_slept(sleep_in_poll(wm, 300), 300);
}

} // namespace
