// The Bluetooth search against python-dbusmock's BlueZ on a private bus:
// which calls reach BlueZ, in which order, and how long the search's own
// calls take when the bus or BlueZ is missing or mute.
#include "bluez_search.h"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bluez_mock.h"

namespace {

using namespace bluez_mock;
using Clock = std::chrono::steady_clock;

// Addresses: remotes and a phone (and bluez_mock's look-alike L1).
const char R1[] = "00:1F:32:AA:00:01";
const char R2[] = "00:1F:32:AA:00:02";
const char P1[] = "A4:50:46:00:00:01";

const char kRemoteTR[] = "Nintendo RVL-CNT-01-TR";

const uint32_t kRemoteClass = 0x002504;
const uint32_t kRemoteTRClass = 0x000508;
const uint32_t kPhoneClass = 0x5a020c;

// How long each run searches, and what the search's own calls may take.
const int kWindowMs = 1000;
const double kFinishBoundMs = 500;
const double kStepBoundMs = 100; // bluez_search_start(), one bluez_search_process()

std::string lower(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	return s;
}

// ---- The scenario table ----

enum class AdapterAtStart { None, Powered, Off };

// A device BlueZ knows before the search starts.
struct Known {
	const char *addr;
	const char *name;
	uint32_t cls; // 0: not known
	bool paired;
	bool trusted;
	bool connected;
	bool in_range; // false: BlueZ has no RSSI for it
};

enum class Do {
	AddDevice,
	AddDeviceFailingPair,
	AddDeviceAlreadyPaired, // its Pair answers that it is paired already
	AddDeviceFailingConnect,
	AddDeviceSlowToPair, // its Pair answers after the window
	AddNamelessDevice,   // no name yet, a remote's class (as a remote is found)
	AddNamelessPhone,    // no name yet, a phone's class
	SetName,
	ComeInRange,
	PowerOn,
	AddAdapter,
};
enum class From { Discovery, Start }; // when StartDiscovery reached the mock / bluez_search_start()

struct Action {
	From from;
	int at_ms;
	Do what;
	const char *addr;
	const char *name;
};

struct Scenario {
	const char *title;
	AdapterAtStart adapter;
	std::vector<Known> known;
	std::vector<Action> actions;
	std::vector<std::string> bound; // what the kernel presents at the end
	std::vector<std::string> calls;
};

void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.title;
}

const Scenario kScenarios[] = {
	{"RemoteAppearsDuringDiscovery",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDevice, R1, kRemote}},
         {lower(R1)},
         {GMO, FILTER, START, added(R1), on("Pair", R1), trusted(R1, true), on("Connect", R1), STOP}},

	{"NameArrivesAfterTheDevice",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDevice, R2, ""}, {From::Discovery, 150, Do::SetName, R2, kRemoteTR}},
         {R2},
         {GMO, FILTER, START, added(R2), "mock UpdateProperties " + std::string(R2) + " Name", on("Pair", R2),
          trusted(R2, true), on("Connect", R2), STOP}},

	{"PairedRemoteInRangeIsTrustedAndConnectedNotPaired",
         AdapterAtStart::Powered,
         {{R1, kRemote, kRemoteClass, true, false, false, true}},
         {},
         {R1},
         {GMO, FILTER, trusted(R1, true), START, on("Connect", R1), STOP}},

	{"PairedTrustedRemoteIsOnlyConnected",
         AdapterAtStart::Powered,
         {{R1, kRemote, 0, true, true, false, true}},
         {},
         {R1},
         {GMO, FILTER, on("Connect", R1), START, STOP}},

	{"ConnectedRemoteIsLeftAlone",
         AdapterAtStart::Powered,
         {{R1, kRemote, 0, true, true, true, true}},
         {},
         {R1},
         {GMO, FILTER, START, STOP}},

	{"PairedRemoteOutOfRangeWaitsUntilFound",
         AdapterAtStart::Powered,
         {{R1, kRemote, 0, true, true, false, false}},
         {{From::Discovery, 150, Do::ComeInRange, R1, nullptr}},
         {R1},
         {GMO, FILTER, START, "mock UpdateProperties " + std::string(R1) + " RSSI", on("Connect", R1), STOP}},

	// A remote sends no name in its inquiry answer: the search makes BlueZ
	// link to a nameless device of a remote's class, which brings its name.
	{"NamelessDeviceOfARemotesClassIsAskedItsName",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddNamelessDevice, R1, nullptr}, {From::Discovery, 150, Do::SetName, R1, kRemote}},
         {R1},
         {GMO, FILTER, START, added(R1), "mock UpdateProperties " + std::string(R1) + " Class",
          on("ConnectProfile", R1), "mock UpdateProperties " + std::string(R1) + " Name", on("Pair", R1),
          trusted(R1, true), on("Connect", R1), STOP}},

	{"NamedLookAlikeOfARemotesClassIsPutBackAtOnce",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddNamelessDevice, L1, nullptr},
          {From::Discovery, 150, Do::SetName, L1, "Wireless Gamepad"}},
         {},
         {GMO, FILTER, START, added(L1), "mock UpdateProperties " + std::string(L1) + " Class",
          on("ConnectProfile", L1), "mock UpdateProperties " + std::string(L1) + " Name", on("Disconnect", L1),
          on("RemoveDevice", L1), STOP}},

	{"StillNamelessAtTheEndIsPutBack",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddNamelessDevice, L1, nullptr}},
         {},
         {GMO, FILTER, START, added(L1), "mock UpdateProperties " + std::string(L1) + " Class",
          on("ConnectProfile", L1), STOP, on("Disconnect", L1), on("RemoveDevice", L1)}},

	// Only a device BlueZ found during this search is linked to: one it
	// knew before is left as it is, named or not.
	{"NamelessDeviceKnownBeforeIsNotTouched",
         AdapterAtStart::Powered,
         {{L1, "", kRemoteClass, false, false, false, true}},
         {},
         {},
         {GMO, FILTER, START, STOP}},

	{"NamelessPhoneIsNotTouched",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddNamelessPhone, P1, nullptr}},
         {},
         {GMO, FILTER, START, added(P1), "mock UpdateProperties " + std::string(P1) + " Class", STOP}},

	{"PhoneNearbyIsNotTouched",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDevice, P1, "Galaxy S10"}},
         {},
         {GMO, FILTER, START, added(P1), STOP}},

	{"RemoteNameWithAPhoneClassIsNotTouched",
         AdapterAtStart::Powered,
         {{L1, kRemote, kPhoneClass, false, false, false, true},
          {R2, kRemoteTR, kRemoteTRClass, false, false, false, true}},
         {},
         {R2},
         {GMO, FILTER, on("Pair", R2), START, trusted(R2, true), on("Connect", R2), STOP}},

	{"FailedPairingLeavesTheOthersGoing",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDeviceFailingPair, R1, kRemote},
          {From::Discovery, 0, Do::AddDevice, R2, kRemote}},
         {R2},
         {GMO, FILTER, START, added(R1), added(R2), on("Pair", R1), on("Pair", R2), trusted(R2, true),
          on("Connect", R2), STOP}},

	// BlueZ's word that the pairing exists counts as paired, and that
	// pairing is not this search's to remove.
	{"AlreadyPairedAnswerGoesOnAndKeepsThePairing",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDeviceAlreadyPaired, L1, kRemote}},
         {},
         {GMO, FILTER, START, added(L1), on("Pair", L1), trusted(L1, true), on("Connect", L1), STOP,
          on("Disconnect", L1), trusted(L1, false)}},

	{"UnboundLookAlikeIsDisconnectedAndRemoved",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDevice, R1, kRemote}, {From::Discovery, 0, Do::AddDevice, L1, kRemote}},
         {R1},
         {GMO, FILTER, START, added(R1), added(L1), on("Pair", R1), on("Pair", L1), trusted(R1, true),
          trusted(L1, true), on("Connect", R1), on("Connect", L1), STOP, on("Disconnect", L1), on("RemoveDevice", L1)}},

	{"FailedConnectionLeavesNoPairingBehind",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDeviceFailingConnect, R1, kRemote}},
         {},
         {GMO, FILTER, START, added(R1), on("Pair", R1), trusted(R1, true), on("Connect", R1), STOP,
          on("RemoveDevice", R1)}},

	{"PairingUnderWayAtTheEndIsUndone",
         AdapterAtStart::Powered,
         {},
         {{From::Discovery, 0, Do::AddDeviceSlowToPair, R1, kRemote}},
         {},
         {GMO, FILTER, START, added(R1), on("Pair", R1), STOP, on("RemoveDevice", R1)}},

	{"UnboundPairedLookAlikeLosesOnlyTheTrustWeGave",
         AdapterAtStart::Powered,
         {{L1, kRemote, 0, true, false, false, true}},
         {},
         {},
         {GMO, FILTER, trusted(L1, true), START, on("Connect", L1), STOP, on("Disconnect", L1), trusted(L1, false)}},

	{"NoAdapter", AdapterAtStart::None, {}, {}, {}, {GMO}},

	{"AdapterAppearsDuringTheSearch",
         AdapterAtStart::None,
         {},
         {{From::Start, 150, Do::AddAdapter, nullptr, nullptr}},
         {},
         {GMO, "mock AddAdapter hci0", FILTER, START, STOP}},

	{"PoweredOffAdapterIsUsedOncePoweredOn",
         AdapterAtStart::Off,
         {},
         {{From::Start, 150, Do::PowerOn, nullptr, nullptr}},
         {},
         {GMO, "mock UpdateProperties hci0 Powered", FILTER, START, STOP}},
};

void set_up_known(Sandbox &sb, const Known &k)
{
	if (!k.in_range) {
		sb.add_unseen_device(k.addr, k.name, k.paired, k.trusted);
		return;
	}
	sb.add_device(k.addr, k.name);
	if (k.cls)
		sb.set_class(k.addr, k.cls);
	if (k.paired)
		sb.mark_paired(k.addr);
	if (k.trusted)
		sb.set_trusted(k.addr, true);
	if (k.connected)
		sb.mark_connected(k.addr);
}

void perform(Sandbox &sb, const Action &a)
{
	switch (a.what) {
	case Do::AddDevice:
		sb.add_device(a.addr, a.name);
		break;
	case Do::AddDeviceFailingPair:
		sb.add_device(a.addr, a.name);
		sb.fail_method(a.addr, "Pair");
		break;
	case Do::AddDeviceAlreadyPaired:
		sb.add_device(a.addr, a.name);
		sb.fail_method(a.addr, "Pair", "org.bluez.Error.AlreadyExists");
		break;
	case Do::AddDeviceFailingConnect:
		sb.add_device(a.addr, a.name);
		sb.fail_method(a.addr, "Connect");
		break;
	case Do::AddDeviceSlowToPair:
		sb.add_device(a.addr, a.name);
		sb.stall_device_method(a.addr, "Pair", kWindowMs + 200);
		break;
	case Do::AddNamelessDevice:
	case Do::AddNamelessPhone:
		sb.add_device(a.addr, "");
		sb.set_class(a.addr, a.what == Do::AddNamelessDevice ? kRemoteClass : kPhoneClass);
		break;
	case Do::SetName:
		sb.set_name(a.addr, a.name);
		break;
	case Do::ComeInRange:
		sb.set_rssi(a.addr, -60);
		break;
	case Do::PowerOn:
		sb.set_adapter_powered(true);
		break;
	case Do::AddAdapter:
		sb.add_adapter(true);
		break;
	}
}

struct Timings {
	bool started = false; // bluez_search_start() returned a search
	double start_ms = 0;
	double worst_step_ms = 0;
	double finish_ms = 0;
	double whole_ms = 0;
};

// Runs one search of kWindowMs the way wiiuse_find() does: one poll() over
// the search's fd (and here the monitor's), bluez_search_process() when the
// fd is ready or its time-out is due.  `tick` runs after every wake-up with
// the time since the start.
template <class Tick> Timings run_search(const std::vector<std::string> &bound, int monitor_fd, Tick tick)
{
	Timings t;
	auto t0 = Clock::now();
	struct bluez_search *s = bluez_search_start();
	t.start_ms = ms_since(t0);
	t.started = s != nullptr;
	for (;;) {
		double now = ms_since(t0);
		if (now >= kWindowMs)
			break;
		int wait = (int)(kWindowMs - now) + 1;
		int bz_timeout = bluez_search_timeout_ms(s);
		if (bz_timeout >= 0 && bz_timeout < wait)
			wait = bz_timeout;
		if (wait > 10)
			wait = 10; // the test's own actions are due now and then
		struct pollfd fds[2];
		int n = 0, bz_i = -1;
		int bz_fd = bluez_search_fd(s);
		if (bz_fd >= 0) {
			fds[n] = {bz_fd, bluez_search_events(s), 0};
			bz_i = n++;
		}
		if (monitor_fd >= 0)
			fds[n++] = {monitor_fd, POLLIN, 0};
		double due = bz_timeout >= 0 ? ms_since(t0) + bz_timeout : -1;
		poll(fds, (nfds_t)n, wait);
		if (s && ((bz_i >= 0 && fds[bz_i].revents) || (due >= 0 && ms_since(t0) >= due))) {
			auto p0 = Clock::now();
			bluez_search_process(s);
			t.worst_step_ms = std::max(t.worst_step_ms, ms_since(p0));
		}
		tick(ms_since(t0), s);
	}
	std::vector<const char *> addrs;
	for (const std::string &b : bound)
		addrs.push_back(b.c_str());
	auto f0 = Clock::now();
	bluez_search_finish(s, addrs.data(), (int)addrs.size());
	t.finish_ms = ms_since(f0);
	t.whole_ms = ms_since(t0);
	return t;
}

void report(const char *title, const Timings &t)
{
	printf("[ timing ] %s: start %.1f ms, slowest process %.1f ms, finish %.1f ms, whole %.1f ms (window %d "
	       "ms)\n",
	       title, t.start_ms, t.worst_step_ms, t.finish_ms, t.whole_ms, kWindowMs);
}

class SearchScenario : public testing::TestWithParam<Scenario> {};

TEST_P(SearchScenario, CallsReachBlueZInOrder)
{
	SKIP_WITHOUT_MOCK();
	const Scenario &sc = GetParam();
	Sandbox sb;
	std::string why = sb.start_bus();
	ASSERT_EQ(why, "");
	why = sb.start_mock();
	ASSERT_EQ(why, "");
	if (sc.adapter != AdapterAtStart::None)
		sb.add_adapter(sc.adapter == AdapterAtStart::Powered);
	for (const Known &k : sc.known)
		set_up_known(sb, k);
	ASSERT_FALSE(HasFailure());

	sb.start_monitor();
	std::vector<bool> done(sc.actions.size(), false);
	double discovery_at = -1;
	Timings t = run_search(sc.bound, sb.monitor_fd(), [&](double now, struct bluez_search *) {
		sb.drain_monitor();
		if (discovery_at < 0 && std::find(sb.calls().begin(), sb.calls().end(), START) != sb.calls().end())
			discovery_at = now;
		for (size_t i = 0; i < sc.actions.size(); i++) {
			const Action &a = sc.actions[i];
			double base = a.from == From::Start ? 0 : discovery_at;
			if (!done[i] && base >= 0 && now >= base + a.at_ms) {
				perform(sb, a);
				done[i] = true;
			}
		}
	});
	sb.settle_monitor(100, 1000);
	report(sc.title, t);

	for (size_t i = 0; i < sc.actions.size(); i++)
		EXPECT_TRUE(done[i]) << "action " << i << " never became due";
	std::string diff = compare_calls(sb.calls(), sc.calls);
	EXPECT_EQ(diff, "");
	EXPECT_LT(t.start_ms, kStepBoundMs);
	EXPECT_LT(t.worst_step_ms, kStepBoundMs);
	EXPECT_LT(t.finish_ms, kFinishBoundMs);
}

INSTANTIATE_TEST_SUITE_P(BlueZ, SearchScenario, testing::ValuesIn(kScenarios), ByTitle());

// BlueZ that stops answering while the search finishes: the finish waits
// for its reply, but no longer than its bound.
TEST(BlueZSearch, FinishGivesUpOnAStalledBlueZ)
{
	SKIP_WITHOUT_MOCK();
	Sandbox sb;
	ASSERT_EQ(sb.start_bus(), "");
	ASSERT_EQ(sb.start_mock(), "");
	sb.add_adapter(true);
	sb.stall_adapter_method("StopDiscovery", 5000);
	sb.start_monitor();
	ASSERT_FALSE(HasFailure());
	Timings t = run_search({}, sb.monitor_fd(), [&](double, struct bluez_search *) { sb.drain_monitor(); });
	report("FinishGivesUpOnAStalledBlueZ", t);
	sb.settle_monitor(100, 1000);
	EXPECT_EQ(compare_calls(sb.calls(), {GMO, FILTER, START, STOP}), "");
	EXPECT_GE(t.finish_ms, 400.0) << "the finish did not wait for BlueZ's reply";
	EXPECT_LT(t.finish_ms, kFinishBoundMs);
}

// ---- No bus, or a bus that does not help ----

enum class Bus {
	NoSocket,       // nothing at the address
	RefusingSocket, // a socket file nobody listens on
	SilentSocket,   // accepts the connection and never answers
	ClosingSocket,  // accepts the connection and closes it at once
	NoBlueZ,        // a working bus with nobody owning org.bluez
};

struct BusCase {
	const char *title;
	Bus bus;
	bool starts;   // bluez_search_start() returns a search
	bool keeps_fd; // ... that still has an fd at the end of the window
};

void PrintTo(const BusCase &c, std::ostream *os)
{
	*os << c.title;
}

const BusCase kBusCases[] = {
	{"NoSocket", Bus::NoSocket, false, false},       {"RefusingSocket", Bus::RefusingSocket, false, false},
	{"SilentSocket", Bus::SilentSocket, true, true}, {"ClosingSocket", Bus::ClosingSocket, true, false},
	{"NoBlueZ", Bus::NoBlueZ, true, true},
};

class BusFailure : public testing::TestWithParam<BusCase> {};

TEST_P(BusFailure, SearchEndsOnTime)
{
	const BusCase &bc = GetParam();
	Sandbox sb;
	int server = -1;
	std::vector<int> accepted;
	switch (bc.bus) {
	case Bus::NoSocket:
		sb.use_socket("absent");
		break;
	case Bus::RefusingSocket:
		server = unix_socket_at(sb.use_socket("refusing"), false);
		ASSERT_GE(server, 0);
		close(server); // the file stays, nobody listens
		server = -1;
		break;
	case Bus::SilentSocket:
	case Bus::ClosingSocket:
		server = unix_socket_at(sb.use_socket("silent"), true);
		ASSERT_GE(server, 0);
		break;
	case Bus::NoBlueZ: {
		SKIP_WITHOUT_MOCK();
		std::string why = sb.start_bus();
		ASSERT_EQ(why, "");
		break;
	}
	}

	bool fd_at_end = false;
	Timings t = run_search({}, server, [&](double now, struct bluez_search *s) {
		int c;
		while (server >= 0 && (c = accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
			if (bc.bus == Bus::ClosingSocket)
				close(c);
			else
				accepted.push_back(c);
		}
		if (now >= kWindowMs - 20)
			fd_at_end = bluez_search_fd(s) >= 0;
	});
	report(bc.title, t);
	for (int c : accepted)
		close(c);
	if (server >= 0)
		close(server);

	EXPECT_EQ(t.started, bc.starts);
	EXPECT_LT(t.start_ms, kStepBoundMs);
	EXPECT_LT(t.worst_step_ms, kStepBoundMs);
	EXPECT_EQ(fd_at_end, bc.keeps_fd);
	if (bc.bus == Bus::SilentSocket) {
		EXPECT_FALSE(accepted.empty()) << "the search never connected";
	}
	// Nothing was asked of BlueZ that could be answered: nothing to wait for.
	EXPECT_LT(t.finish_ms, 50.0);
	EXPECT_LT(t.whole_ms, kWindowMs + 100.0);
}

INSTANTIATE_TEST_SUITE_P(BlueZ, BusFailure, testing::ValuesIn(kBusCases), ByTitle());

} // namespace
