// The search for remotes as a whole: wiiuse_find() with the BlueZ search on a
// private bus with python-dbusmock's BlueZ, and the driver stand-in as
// the kernel driver that presents a remote once BlueZ has connected it.
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bluez_mock.h"
#include "without_bluetooth.h"
#include "wiiuse.h"
#include "driver_standin.h"

namespace {

using namespace bluez_mock;
using Clock = std::chrono::steady_clock;

// The library owns its records and never frees them; keeping them reachable
// keeps the leak checker quiet about what the program never frees either
// (the list itself is never destroyed, so it outlives the leak check).
std::vector<wiimote **> *const g_records = new std::vector<wiimote **>;

// Plays BlueZ's and the driver's part while wiiuse_find() runs: adds the
// devices once discovery has started, and lets the driver present the
// stand-in remote once BlueZ was asked to connect it.
class Nearby {
public:
	Nearby(Sandbox &sb, int remote, const std::string &remote_addr, bool lookalike)
	    : sb_(sb), remote_(remote), remote_addr_(remote_addr), lookalike_(lookalike), thread_([this] { run(); })
	{}
	~Nearby()
	{
		stop_ = true;
		thread_.join();
	}

private:
	void run()
	{
		bool added = false, plugged = false;
		while (!stop_) {
			struct pollfd pfd = {sb_.monitor_fd(), POLLIN, 0};
			poll(&pfd, 1, 10);
			sb_.drain_monitor();
			for (const std::string &c : sb_.calls()) {
				if (!added && c == START) {
					sb_.add_device(remote_addr_, kRemote);
					if (lookalike_)
						sb_.add_device(L1, kRemote); // the driver never presents it
					added = true;
				}
				if (!plugged && c == on("Connect", remote_addr_)) {
					driver_standin::plug(remote_);
					plugged = true;
				}
			}
		}
	}

	Sandbox &sb_;
	int remote_;
	std::string remote_addr_;
	bool lookalike_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

struct FindCase {
	const char *title;
	int max_wiimotes;
	int timeout_s;
	bool lookalike;    // a look-alike appears with the remote
	bool whole_window; // true: runs to the end of the window; false: ends once the remote is found
};

void PrintTo(const FindCase &c, std::ostream *os)
{
	*os << c.title;
}

const FindCase kFindCases[] = {
	{"RemoteFoundLookAlikeRemoved", 4, 1, true, true},
	{"SearchEndsWhenAllAreFound", 1, 5, false, false},
};

class FindOverBluetooth : public testing::TestWithParam<FindCase> {};

TEST_P(FindOverBluetooth, ConnectedRemoteIsFound)
{
	SKIP_WITHOUT_MOCK();
	const FindCase &fc = GetParam();
	Sandbox sb;
	ASSERT_EQ(sb.start_bus(), "");
	ASSERT_EQ(sb.start_mock(), "");
	sb.add_adapter(true);
	driver_standin::reset();
	int remote = driver_standin::add_remote(false);
	std::string addr = driver_standin::address(remote);
	sb.start_monitor();
	ASSERT_FALSE(HasFailure());

	wiimote **wm = wiiuse_init(4);
	g_records->push_back(wm);
	int found;
	double took;
	{
		Nearby nearby(sb, remote, addr, fc.lookalike);
		auto t0 = Clock::now();
		found = wiiuse_find(wm, fc.max_wiimotes, fc.timeout_s);
		took = ms_since(t0);
	}
	sb.settle_monitor(100, 1000);
	printf("[ timing ] %s: wiiuse_find took %.1f ms (window %d s)\n", fc.title, took, fc.timeout_s);

	EXPECT_EQ(found, 1);
	std::vector<std::string> expected = {
		GMO, FILTER, START, added(addr), on("Pair", addr), trusted(addr, true), on("Connect", addr), STOP};
	if (fc.lookalike) {
		for (const std::string &c : {added(L1), on("Pair", L1), trusted(L1, true), on("Connect", L1)})
			expected.insert(expected.end() - 1, c);
		expected.push_back(on("Disconnect", L1));
		expected.push_back(on("RemoveDevice", L1));
	}
	EXPECT_EQ(compare_calls(sb.calls(), expected), "");
	if (fc.whole_window) {
		EXPECT_GE(took, fc.timeout_s * 1000.0);
		EXPECT_LT(took, fc.timeout_s * 1000.0 + kOverrunMs);
	} else {
		EXPECT_LT(took, 1000.0) << "the search went on after the last remote was found";
	}
}

INSTANTIATE_TEST_SUITE_P(BlueZ, FindOverBluetooth, testing::ValuesIn(kFindCases), ByTitle());

class MuteBluetooth : public WithoutBluetooth {};

TEST_P(MuteBluetooth, FindEndsWithTheWindow)
{
	const MuteCase &mc = GetParam();
	driver_standin::reset();

	wiimote **wm = wiiuse_init(4);
	g_records->push_back(wm);
	int found;
	double took;
	{
		SilentPeer peer(server_);
		auto t0 = Clock::now();
		found = wiiuse_find(wm, 4, 1);
		took = ms_since(t0);
		if (mc.bt == Bluetooth::SilentBus) {
			EXPECT_GT(peer.accepted(), 0u) << "the search never connected to the bus";
		}
	}
	printf("[ timing ] %s: wiiuse_find took %.1f ms (window 1 s)\n", mc.title, took);
	EXPECT_EQ(found, 0);
	EXPECT_GE(took, 1000.0);
	EXPECT_LT(took, 1000.0 + kOverrunMs);
}

INSTANTIATE_TEST_SUITE_P(BlueZ, MuteBluetooth, testing::ValuesIn(kMuteCases), ByTitle());


} // namespace
