// The search for remotes as a whole: wiiuse_find() with the BlueZ search on a
// private bus with python-dbusmock's BlueZ, and the libxwiimote stand-in as
// the kernel driver that presents a remote once BlueZ has connected it.
// Then the program itself, when Bluetooth is missing or mute.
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
#include "wiiuse.h"
#include "xwii_standin.h"

namespace {

using namespace bluez_mock;
using Clock = std::chrono::steady_clock;

// What wiiuse_find() may take beyond its window: the BlueZ search's finish
// (at most 500 ms) and some scheduling.
const double kOverrunMs = 600;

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
	{
	}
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
					xwii_standin::plug(remote_);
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
	xwii_standin::reset();
	int remote = xwii_standin::add_remote(false);
	std::string addr = xwii_standin::address(remote);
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
	std::vector<std::string> expected = {GMO, FILTER, START, added(addr), on("Pair", addr),
	                                     trusted(addr, true), on("Connect", addr), STOP};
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

// ---- Bluetooth missing or mute: the search ends on time with nothing ----

enum class Bluetooth {
	NoBus,        // no system bus socket
	SilentBus,    // a socket that accepts and never answers
	NoBlueZ,      // a bus, nobody owning org.bluez
	NoAdapter,    // BlueZ without an adapter
	PoweredOff,   // BlueZ with a powered-off adapter
	NothingNear,  // a powered adapter, discovery, and no remote anywhere
};

struct MuteCase {
	const char *title;
	Bluetooth bt;
};

void PrintTo(const MuteCase &c, std::ostream *os)
{
	*os << c.title;
}

const MuteCase kMuteCases[] = {
	{"NoBus", Bluetooth::NoBus},         {"SilentBus", Bluetooth::SilentBus},
	{"NoBlueZ", Bluetooth::NoBlueZ},     {"NoAdapter", Bluetooth::NoAdapter},
	{"PoweredOff", Bluetooth::PoweredOff}, {"NothingNear", Bluetooth::NothingNear},
};

// Sets the sandbox up as the case says; returns the listening socket of a
// silent bus (the caller accepts on it), or -1.
int set_up(Sandbox &sb, Bluetooth bt)
{
	if (bt == Bluetooth::NoBus) {
		sb.use_socket("absent");
		return -1;
	}
	if (bt == Bluetooth::SilentBus) {
		int fd = unix_socket_at(sb.use_socket("silent"), true);
		if (fd < 0)
			ADD_FAILURE() << "cannot make the silent bus";
		return fd;
	}
	EXPECT_EQ(sb.start_bus(), "");
	if (bt == Bluetooth::NoBlueZ)
		return -1;
	EXPECT_EQ(sb.start_mock(), "");
	if (bt != Bluetooth::NoAdapter)
		sb.add_adapter(bt != Bluetooth::PoweredOff);
	return -1;
}

bool needs_mock(Bluetooth bt)
{
	return bt != Bluetooth::NoBus && bt != Bluetooth::SilentBus;
}

// Accepts and holds the connections to a silent bus, on a thread of its own.
class SilentPeer {
public:
	explicit SilentPeer(int server) : server_(server), thread_([this] { run(); }) {}
	~SilentPeer()
	{
		stop_ = true;
		thread_.join();
		for (int c : accepted_)
			close(c);
		if (server_ >= 0)
			close(server_);
	}
	size_t accepted() const { return accepted_.size(); }

private:
	void run()
	{
		while (!stop_ && server_ >= 0) {
			struct pollfd pfd = {server_, POLLIN, 0};
			if (poll(&pfd, 1, 10) > 0) {
				int c = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
				if (c >= 0)
					accepted_.push_back(c);
			}
		}
	}

	int server_;
	std::vector<int> accepted_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// Bluetooth set up as the case says, skipped where it needs the mock and the
// mock cannot run.  server_ is the silent bus's listening socket, or -1.
class WithoutBluetooth : public testing::TestWithParam<MuteCase> {
protected:
	void SetUp() override
	{
		if (needs_mock(GetParam().bt))
			SKIP_WITHOUT_MOCK();
		server_ = set_up(sb_, GetParam().bt);
		ASSERT_FALSE(HasFailure());
	}

	Sandbox sb_;
	int server_ = -1;
};

class MuteBluetooth : public WithoutBluetooth {};

TEST_P(MuteBluetooth, FindEndsWithTheWindow)
{
	const MuteCase &mc = GetParam();
	xwii_standin::reset();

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

#ifdef WIIDRIVE_EXE
// The program as users build it, with no remote and Bluetooth missing or
// mute: exactly "No wiimotes found." once its 5 s search is over, status 0.
class ProgramWithoutBluetooth : public WithoutBluetooth {};

TEST_P(ProgramWithoutBluetooth, SaysNoWiimotesFoundOnTime)
{
	const MuteCase &mc = GetParam();
	std::string out = sb_.dir() + "/wiidrive.out";
	SilentPeer peer(server_);
	Child program;
	auto t0 = Clock::now();
	ASSERT_TRUE(program.spawn({WIIDRIVE_EXE}, out));
	int status = program.wait(20000);
	double took = ms_since(t0);
	printf("[ timing ] %s: wiidrive ended after %.1f ms\n", mc.title, took);

	std::ifstream f(out);
	std::stringstream text;
	text << f.rdbuf();
	EXPECT_EQ(text.str(), "No wiimotes found.");
	EXPECT_EQ(status, 0);
	EXPECT_GE(took, 5000.0);
	EXPECT_LT(took, 5000.0 + kOverrunMs + 400); // and the program's own start and exit
}

INSTANTIATE_TEST_SUITE_P(BlueZ, ProgramWithoutBluetooth, testing::ValuesIn(kMuteCases), ByTitle());
#endif

} // namespace
