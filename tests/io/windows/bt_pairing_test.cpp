// The Bluetooth search (bt_pairing.h) against the stand-in of bthprops: a
// radio or none, remotes woken with sync or with 1 and 2, look-alikes,
// devices Windows knows already, and the stack's refusals.  A Windows
// program: one line per case, then "N passed, N failed"; exit status 0 when
// all passed.
#include "bt_pairing.h"
#include "bthprops_standin.h"
#include "bluetooth_decls.h"

#include <stdio.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using standin::address;
using standin::Device;
using standin::Wake;
using standin::World;
using standin::world;

// Failures of the running case. main() clears the list before a case and takes an empty list
// afterwards as a pass.
std::vector<std::string> g_failures;

// Records a failure and returns, so the case runs on. Code after a failed check must cope with the
// state that failed it.
void check(bool ok, const std::string &what, int line)
{
	if (!ok)
		g_failures.push_back("line " + std::to_string(line) + ": " + what);
}

template <typename A, typename B> std::string pair_text(const A &a, const B &b)
{
	std::ostringstream s;
	s << a << " != " << b;
	return s.str();
}

#define CHECK(cond)    check((cond), #cond, __LINE__)
// Evaluates a and b twice, once to compare and once for the text, which is built even when the
// check passes. Arguments must have no side effects; search() therefore goes through CHECK, which
// evaluates its condition once.
#define CHECK_EQ(a, b) check((a) == (b), std::string(#a " == " #b ": ") + pair_text((a), (b)), __LINE__)

// Two digits and a space per byte, so {0x13, 0x71} gives "13 71 "; buf holds those three
// characters and the terminator.
std::string hex(const std::vector<unsigned char> &bytes)
{
	std::string s;
	char buf[4];
	for (unsigned char b : bytes) {
		snprintf(buf, sizeof buf, "%02x ", b);
		s += buf;
	}
	return s;
}

const char kRadio[] = "00:1A:7D:00:71:13";
// That address, last byte first: the PIN of a remote woken with sync.
const std::vector<unsigned char> kSyncPin = {0x13, 0x71, 0x00, 0x7D, 0x1A, 0x00};

Device remote(const char *addr, const wchar_t *name = L"Nintendo RVL-CNT-01", Wake wake = Wake::Sync)
{
	Device d;
	d.addr = address(addr);
	d.name = name;
	d.cod = 0x002504;
	d.wake = wake;
	return d;
}

// The radio address is fixed here because the PIN checks compare with kSyncPin, which is kRadio
// reversed. Change the two together.
World world_with(std::vector<Device> devices)
{
	World w;
	w.radio_addr = address(kRadio);
	w.devices = std::move(devices);
	return w;
}

// Log lines that name addr.
std::vector<std::string> lines_naming(const std::string &addr)
{
	std::vector<std::string> v;
	for (const std::string &l : world().log) {
		if (l.find(addr) != std::string::npos)
			v.push_back(l);
	}
	return v;
}

// A whole search: start, rounds of the budgets given, finish with the bound
// addresses given.  False when no search started.
bool search(std::vector<int> budgets, std::vector<unsigned long long> bound)
{
	// A null p still goes through the rounds and the finish, both of which have to accept it. The
	// final return only compares the pointer, which the finish has already been given.
	bt_pairing *p = bt_pairing_start();
	for (int b : budgets)
		bt_pairing_round(p, b);
	bt_pairing_finish(p, bound.data(), (int)bound.size());
	return p != nullptr;
}

// Nothing stays open after a search.
void check_closed(int line)
{
	// The line comes from the caller, so a failure points at the case that left something open and
	// not at this helper.
	check(world().open_finds == 0, "find handles left open: " + std::to_string(world().open_finds), line);
	check(world().open_registrations == 0,
	      "authentication registrations left open: " + std::to_string(world().open_registrations), line);
	check(!standin::radio_open(), "the radio handle is still open", line);
}

void without_a_radio_nothing_is_asked()
{
	// The expected logs are whole and in order. With a radio present, its find handle is closed
	// before the radio is asked for its information, and a failure there ends the matter: no
	// listing follows.
	struct {
		const char *what;
		World::Radio radio;
		DWORD info_error;
		std::vector<std::string> log;
	} cases[] = {
		{"no radio", World::Radio::None, ERROR_SUCCESS, {"find-radio"}},
		{"wine's answer", World::Radio::Refused, ERROR_SUCCESS, {"find-radio"}},
		{"radio without information",
	         World::Radio::Present,
	         ERROR_DEVICE_NOT_CONNECTED,
	         {"find-radio", "find-radio-close", "radio-info"}},
	};
	for (const auto &c : cases) {
		// A remote is within reach in each case, so a search that went on regardless would find
		// something to pair.
		World w = world_with({remote("00:19:1D:11:22:33")});
		w.radio = c.radio;
		w.radio_info_error = c.info_error;
		standin::reset(w);
		bt_pairing *p = bt_pairing_start();
		check(p == nullptr, std::string(c.what) + ": a search started", __LINE__);
		// With p null, neither call may add to the log compared below.
		bt_pairing_round(p, 5000);
		bt_pairing_finish(p, nullptr, 0);
		check(world().log == c.log, std::string(c.what) + ": more was asked than the radio", __LINE__);
		check_closed(__LINE__);
	}
}

void sync_remotes_get_the_radio_address_as_pin()
{
	const char *a = "00:19:1D:11:22:33";
	const char *b = "00:1F:32:44:55:00";
	// The -TR remote's class is a gamepad's; a class not known is no reason
	// to leave a remote out.
	const char *c = "00:1F:32:44:55:01";
	Device tr = remote(b, L"Nintendo RVL-CNT-01-TR");
	tr.cod = 0x000508;
	Device unknown = remote(c);
	unknown.cod = 0;
	// The world gets copies of these devices. Results are therefore read back through
	// standin::device(), not from tr or unknown.
	standin::reset(world_with({remote(a), tr, unknown}));
	CHECK(search({5000}, {address(a), address(b), address(c)}));
	for (const char *addr : {a, b, c}) {
		const Device &d = *standin::device(address(addr));
		check(d.pin_given == kSyncPin, std::string(addr) + ": PIN " + hex(d.pin_given), __LINE__);
		CHECK(d.authenticated);
		CHECK(d.hid_enabled);
		CHECK_EQ(d.authentications, 1);
		CHECK_EQ(d.removals, 0);
	}
	// The callback answers while the authentication waits, registered for
	// that device alone; then the HID service.
	std::vector<std::string> want = {"register 00:19:1D:11:22:33", "authenticate 00:19:1D:11:22:33",
	                                 "respond 00:19:1D:11:22:33 pin", "service 00:19:1D:11:22:33 enable"};
	// Compares every log line naming this address, so an extra call on it fails as well as a
	// missing or misplaced one.
	check(lines_naming(a) == want, "the steps for the first remote", __LINE__);
	check_closed(__LINE__);
}

void only_new_remotes_are_touched()
{
	std::wstring filled(L"Nintendo RVL-CNT-01");
	// Starts with the full remote name and is then padded with x to the size of the name field. A
	// comparison of only the leading characters would take it for a remote.
	filled.resize(BLUETOOTH_MAX_NAME_SIZE, L'x');
	struct {
		const char *what;
		const char *addr;
		std::wstring name;
		unsigned long cod; // 0: a remote's
	} cases[] = {
		{"a longer name", "00:19:1D:00:00:01", L"Nintendo RVL-CNT-01-UC", 0},
		{"a trailing space", "00:19:1D:00:00:02", L"Nintendo RVL-CNT-01 ", 0},
		{"another case", "00:19:1D:00:00:03", L"nintendo rvl-cnt-01", 0},
		{"a shorter name", "00:19:1D:00:00:04", L"Nintendo RVL-CNT-0", 0},
		{"a balance board", "00:19:1D:00:00:05", L"Nintendo RVL-WBC-01", 0},
		{"a name filling the field", "00:19:1D:00:00:06", filled, 0},
		{"no name", "00:19:1D:00:00:07", L"", 0},
		{"a keyboard", "00:19:1D:00:00:08", L"Keyboard K380", 0},
		{"a remote's name on a headset", "00:19:1D:00:00:09", L"Nintendo RVL-CNT-01", 0x240404},
		{"a remote's name on a keyboard", "00:19:1D:00:00:0A", L"Nintendo RVL-CNT-01-TR", 0x002540},
	};
	for (auto &c : cases) {
		standin::reset(world_with({remote(c.addr, c.name.c_str())}));
		if (c.cod)
			standin::world().devices[0].cod = c.cod;
		// Two rounds, so a device passed over in the first has to be passed over again. Nothing is
		// reported as bound, so one paired by mistake would also be up for removal at the finish.
		CHECK(search({5000, 5000}, {}));
		const Device &d = *standin::device(address(c.addr));
		check(d.authentications == 0 && d.removals == 0 && !d.hid_enabled, std::string(c.what) + ": touched",
		      __LINE__);
		// Catches calls that the counters above do not show, such as a registration without an
		// authentication.
		check(lines_naming(c.addr).empty(), std::string(c.what) + ": named in a call", __LINE__);
		check_closed(__LINE__);
	}

	// Remotes Windows remembers already are Windows' business.
	Device remembered = remote("00:19:1D:00:00:10");
	remembered.remembered = true;
	Device authenticated = remote("00:19:1D:00:00:11");
	// One device is remembered only, the other is authenticated too; either state has to be enough
	// to leave it alone.
	authenticated.remembered = authenticated.authenticated = true;
	standin::reset(world_with({remembered, authenticated}));
	CHECK(search({5000}, {}));
	for (const char *addr : {"00:19:1D:00:00:10", "00:19:1D:00:00:11"}) {
		const Device &d = *standin::device(address(addr));
		// The bound list was empty, so this also shows that the finish does not remove records the
		// search did not make itself.
		check(d.authentications == 0 && d.removals == 0 && d.remembered, std::string(addr) + ": touched",
		      __LINE__);
		check(lines_naming(addr).empty(), std::string(addr) + ": named in a call", __LINE__);
	}
}

// What the search leaves of a device that never became a HID remote.
void what_never_became_a_remote_is_removed()
{
	enum Setting { Plain, LeavesRecord, RegisterRefused, ServiceRefused };
	// A removal is expected where the attempt left a record and the address is not among the bound
	// ones. A failed PIN without a record gives 1 authentication and 0 removals; the same failure
	// with a record gives 1 and 1. A refused registration stops before the authentication, so both
	// are 0 and no PIN is given.
	struct {
		const char *what;
		Wake wake;
		Setting setting;
		bool bound;
		int authentications, removals;
		std::vector<unsigned char> pin;
	} cases[] = {
		{"woken with 1 and 2: the sync PIN fails", Wake::OneTwo, Plain, false, 1, 0, kSyncPin},
		{"a failure that leaves a record", Wake::OneTwo, LeavesRecord, false, 1, 1, kSyncPin},
		{"asks for a numeric comparison", Wake::Ssp, Plain, false, 1, 0, {}},
		{"the stack refuses the registration", Wake::Sync, RegisterRefused, false, 0, 0, {}},
		{"the stack refuses the HID service", Wake::Sync, ServiceRefused, false, 1, 1, kSyncPin},
		{"paired, never opened as a HID remote", Wake::Sync, Plain, false, 1, 1, kSyncPin},
		{"paired and opened", Wake::Sync, Plain, true, 1, 0, kSyncPin},
	};
	const char *addr = "00:19:1D:AB:CD:EF";
	for (const auto &c : cases) {
		Device d = remote(addr, L"Nintendo RVL-CNT-01", c.wake);
		d.failure_leaves_record = c.setting == LeavesRecord;
		World w = world_with({d});
		if (c.setting == RegisterRefused)
			w.register_error = ERROR_NOT_ENOUGH_MEMORY;
		if (c.setting == ServiceRefused)
			w.service_error = ERROR_SERVICE_DOES_NOT_EXIST;
		standin::reset(w);
		std::vector<unsigned long long> bound;
		if (c.bound)
			bound.push_back(address(addr));
		// Several rounds: a device is tried once per search.
		CHECK(search({5000, 2000, 5000}, bound));
		const Device &now = *standin::device(address(addr));
		std::string what = c.what;
		check(now.authentications == c.authentications,
		      what + ": authenticated " + std::to_string(now.authentications) + " times", __LINE__);
		check(now.removals == c.removals, what + ": removed " + std::to_string(now.removals) + " times",
		      __LINE__);
		check(now.pin_given == c.pin, what + ": PIN " + hex(now.pin_given), __LINE__);
		// Only the numeric comparison is turned down by the callback. The other cases either get a
		// PIN or never reach it.
		check(now.refused == (c.wake == Wake::Ssp), what + ": the callback's answer", __LINE__);
		// Holds in both directions: a bound remote must still be known to Windows, and one that is
		// not bound must be neither remembered nor authenticated.
		check(c.bound == (now.remembered || now.authenticated), what + ": left remembered", __LINE__);
		check_closed(__LINE__);
	}

	// Of two, only the one that never opened goes.
	const char *kept = "00:19:1D:00:00:20";
	const char *gone = "00:19:1D:00:00:21";
	standin::reset(world_with({remote(kept), remote(gone, L"Nintendo RVL-CNT-01-TR")}));
	// Both remotes answer the same round, but only one address is handed to the finish, so removal
	// has to be decided per device.
	CHECK(search({5000}, {address(kept)}));
	CHECK_EQ(standin::device(address(kept))->removals, 0);
	CHECK(standin::device(address(kept))->authenticated);
	CHECK_EQ(standin::device(address(gone))->removals, 1);
}

void inquiries_fit_the_budget()
{
	// Each round's inquiry fits in what the search has left (1.28 s a step)
	// and is short, so that inquiries repeat within the search.
	struct {
		int budget;
		bool inquiry;
	} cases[] = {{5000, true}, {2600, true}, {1280, true}, {1279, false}, {1, false}};
	for (const auto &c : cases) {
		standin::reset(world_with({}));
		CHECK(search({c.budget}, {}));
		std::string what = "budget " + std::to_string(c.budget) + " ms";
		// A round with any budget above zero makes exactly one listing, even when no inquiry fits.
		// The size is checked first because the next step reads element 0.
		if (world().multipliers.size() != 1) {
			check(false, what + ": " + std::to_string(world().multipliers.size()) + " listings", __LINE__);
			continue;
		}
		int m = world().multipliers[0];
		// At 2600 ms a multiplier of 2 fits, as 2 * 1280 = 2560; at 1280 ms only 1 does. At 5000
		// ms 3 would fit too (3840), but the cap of 2 leaves time for another inquiry. At 1279 ms
		// not even one step fits, so the multiplier must be 0.
		if (c.inquiry)
			check(m >= 1 && m <= 2 && m * 1280 <= c.budget, what + ": multiplier " + std::to_string(m),
			      __LINE__);
		else
			check(m == 0, what + ": an inquiry of multiplier " + std::to_string(m), __LINE__);
	}

	// No budget: not even a listing.
	standin::reset(world_with({}));
	// The search itself still starts, so this is true; only the rounds have nothing to do.
	CHECK(search({0, -5}, {}));
	CHECK(world().multipliers.empty());

	// A remote woken late answers the second inquiry: paired then.
	Device late = remote("00:19:1D:00:00:30");
	late.answers_from = 2;
	standin::reset(world_with({late}));
	// Driven by hand and not through search(), because the state between the two rounds is what
	// counts: no authentication after the first, one after the second.
	bt_pairing *p = bt_pairing_start();
	CHECK(p != nullptr);
	bt_pairing_round(p, 5000);
	CHECK_EQ(standin::device(late.addr)->authentications, 0);
	bt_pairing_round(p, 5000);
	CHECK_EQ(standin::device(late.addr)->authentications, 1);
	CHECK(standin::device(late.addr)->hid_enabled);
	CHECK_EQ(world().inquiries, 2);
	// The single address serves as an array of one, which reports the remote as opened.
	bt_pairing_finish(p, &late.addr, 1);
	check_closed(__LINE__);
}

} // namespace

int main()
{
	const std::pair<const char *, std::function<void()>> cases[] = {
		{"without a radio nothing is asked", without_a_radio_nothing_is_asked},
		{"sync remotes get the radio address as PIN", sync_remotes_get_the_radio_address_as_pin},
		{"only new remotes are touched", only_new_remotes_are_touched},
		{"what never became a remote is removed", what_never_became_a_remote_is_removed},
		{"inquiries fit the budget", inquiries_fit_the_budget},
	};
	int passed = 0, failed = 0;
	for (const auto &c : cases) {
		// Without this, one failed case would make all the later ones count as failed.
		g_failures.clear();
		c.second();
		if (g_failures.empty()) {
			++passed;
			printf("ok: %s\n", c.first);
		} else {
			++failed;
			printf("FAILED: %s\n", c.first);
			for (const std::string &f : g_failures)
				printf("  %s\n", f.c_str());
		}
	}
	printf("%d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
