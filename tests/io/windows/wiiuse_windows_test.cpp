// The Windows library against a model of Windows' HID stack with emulated
// remotes behind it (hid_standin.h) and a recorder in place of the
// Bluetooth search: the search, the connect, LEDs and rumble as the remote
// sees them, buttons and expansions through wiiuse_poll(), Windows' read and
// write rules, and remotes that go away or never answer.
#include <gtest/gtest.h>

#include <windows.h>

#include <deque>
#include <thread>

#include "bt_pairing_recorder.h"
#include "hid_standin.h"
#include "wiiuse.h"

using hidfake::Device;
using hidfake::Writes;
using wiiemu::Expansion;
using wiiemu::Report;

namespace {

class WindowsLibrary : public testing::Test {
protected:
	void SetUp() override
	{
		hidfake::reset();
		btrec::reset();
		for (auto &q : queued)
			q.clear();
		wm = wiiuse_init(4);
		ASSERT_NE(wm, nullptr);
	}

	// The next event of slot `i`, polling up to `limit` times for it.  Every
	// poll's events of the other slots are kept for them; the event's record
	// fields are kept in seen[i].
	WIIUSE_EVENT_TYPE next_event(int i, int limit = 5)
	{
		for (int k = 0; k < limit && queued[i].empty(); ++k) {
			wiiuse_poll(wm, 4);
			for (int j = 0; j < 4; ++j) {
				if (wm[j]->event != WIIUSE_NONE)
					queued[j].push_back(*wm[j]);
			}
		}
		if (queued[i].empty())
			return WIIUSE_NONE;
		seen[i] = queued[i].front();
		queued[i].pop_front();
		return seen[i].event;
	}

	// Whether no slot has anything to deliver.  A poll with nothing pending
	// sleeps until a remote sends something: `waker`, still connected, sends
	// a report that changes nothing.
	bool quiet(Device *waker)
	{
		hidfake::nudge(waker);
		wiiuse_poll(wm, 4);
		bool bQuiet = true;
		for (int j = 0; j < 4; ++j)
			bQuiet = bQuiet && queued[j].empty() && wm[j]->event == WIIUSE_NONE;
		return bQuiet;
	}

	// Finds and connects; every remote's WIIUSE_STATUS taken.
	int find_and_connect(int timeout = 0)
	{
		int found = wiiuse_find(wm, 4, timeout);
		int connected = wiiuse_connect(wm, 4);
		for (int i = 0; i < found; ++i)
			EXPECT_EQ(next_event(i), WIIUSE_STATUS) << "slot " << i;
		return connected;
	}

	wiimote **wm = nullptr;
	std::deque<wiimote_t> queued[4];
	wiimote_t seen[4] = {};
};

std::vector<uint8_t> ids_of(const std::vector<Report> &reports)
{
	std::vector<uint8_t> ids;
	for (const Report &r : reports)
		ids.push_back(r[0]);
	return ids;
}

TEST_F(WindowsLibrary, TheSearchTakesTheRemotesInTheOrderListedAndNothingElse)
{
	hidfake::add_device(L"\\\\?\\hid#keyboard", 0x046d, 0xc31c);
	Device *a = hidfake::add_remote(L"\\\\?\\hid#remote-a", 0x0330, L"0017ab1234cd");
	hidfake::add_device(L"\\\\?\\hid#other-057e", 0x057e, 0x2009);
	Device *b = hidfake::add_remote(L"\\\\?\\hid#remote-b", 0x0306, L"00:19:1D:00:00:01");
	btrec::log().radio = true;

	EXPECT_EQ(wiiuse_find(wm, 4, 1), 2);
	EXPECT_EQ(btrec::log().starts, 1);
	EXPECT_EQ(btrec::log().finishes, 1);
	EXPECT_EQ(btrec::log().bound, (std::vector<unsigned long long>{0x0017ab1234cdULL, 0x00191d000001ULL}));
	for (const auto &d : hidfake::world().devices) {
		bool bRemote = d.get() == a || d.get() == b;
		EXPECT_EQ(d->open_handles, bRemote ? 1 : 0);
		EXPECT_EQ(d->opens, bRemote ? 1 : 0); // others never for reading or writing
	}

	EXPECT_EQ(wiiuse_connect(wm, 4), 2);
	hidfake::press(a, WIIMOTE_BUTTON_A);
	hidfake::press(b, WIIMOTE_BUTTON_B);
	EXPECT_EQ(next_event(0), WIIUSE_STATUS);
	EXPECT_EQ(next_event(1), WIIUSE_STATUS);
	EXPECT_EQ(next_event(0), WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_A);
	EXPECT_EQ(next_event(1), WIIUSE_EVENT);
	EXPECT_EQ(seen[1].btns, WIIMOTE_BUTTON_B);
}

TEST_F(WindowsLibrary, FourRemotesEndTheSearchAtOnce)
{
	for (int i = 0; i < 5; ++i)
		hidfake::add_remote(L"remote-" + std::to_wstring(i));
	ULONGLONG start = GetTickCount64();
	EXPECT_EQ(wiiuse_find(wm, 4, 5), 4);
	EXPECT_LT(GetTickCount64() - start, 2000u);
	EXPECT_EQ(hidfake::world().devices[4]->opens, 0);
}

TEST_F(WindowsLibrary, RemotesThatAppearDuringTheSearchAreFoundBetweenBluetoothRounds)
{
	btrec::log().radio = true;
	Device *late = hidfake::add_remote(L"late");
	late->listed_from = 3;
	// The second round pairs one more, which shows up at the next look.
	btrec::log().on_round = [](int round) {
		if (round == 2)
			hidfake::add_remote(L"paired", 0x0306, L"001122334455");
	};
	EXPECT_EQ(wiiuse_find(wm, 4, 2), 2);
	EXPECT_GE(btrec::log().budgets.size(), 2u);
	for (int budget : btrec::log().budgets)
		EXPECT_GT(budget, 0);
	EXPECT_GE(hidfake::world().enumerations, 3);
	EXPECT_EQ(btrec::log().bound, (std::vector<unsigned long long>{0x001122334455ULL}));
	EXPECT_EQ(wiiuse_connect(wm, 4), 2);
}

TEST_F(WindowsLibrary, WithoutRemotesTheSearchLastsItsTimeAndPairsNothing)
{
	ULONGLONG start = GetTickCount64();
	EXPECT_EQ(wiiuse_find(wm, 4, 1), 0);
	ULONGLONG spent = GetTickCount64() - start;
	EXPECT_GE(spent, 900u);
	EXPECT_LT(spent, 3000u);
	EXPECT_TRUE(btrec::log().budgets.empty());
	// Looks on a short interval, not in a busy loop.
	EXPECT_GE(hidfake::world().enumerations, 3);
	EXPECT_LE(hidfake::world().enumerations, 20);
	EXPECT_EQ(wiiuse_connect(wm, 4), 0);
}

TEST_F(WindowsLibrary, TheConnectAndTheGreetingAsTheRemoteSeesThem)
{
	Device *d = hidfake::add_remote(L"r");
	ASSERT_EQ(find_and_connect(), 1);
	EXPECT_EQ(ids_of(d->written), (std::vector<uint8_t>{0x15, 0x12}));
	EXPECT_EQ(d->model.report_mode(), 0x30);
	EXPECT_EQ(seen[0].battery_level, 0.80f);
	EXPECT_EQ(seen[0].state & WIIMOTE_STATE_CONNECTED, WIIMOTE_STATE_CONNECTED);

	wiiuse_set_leds(wm[0], WIIMOTE_LED_1);
	wiiuse_set_leds(wm[1], WIIMOTE_LED_2); // empty slots: harmless
	wiiuse_rumble(wm[0], 1);
	wiiuse_rumble(wm[1], 1);
	EXPECT_EQ(d->model.leds(), 0x10);
	EXPECT_TRUE(d->model.rumble());
	wiiuse_rumble(wm[0], 0);
	wiiuse_rumble(wm[1], 0);
	EXPECT_FALSE(d->model.rumble());
	EXPECT_EQ(wm[0]->leds, WIIMOTE_LED_1);
	EXPECT_EQ(wm[1]->leds, WIIMOTE_LED_2);
	EXPECT_TRUE(quiet(d));
}

// The lengths of the WriteFile calls made on `d` from the `from`th on.  Every
// buffer longer than the report's own length is padded with zeros.
std::vector<size_t> write_lengths(const Device *d, size_t from = 0)
{
	std::vector<size_t> lengths;
	for (size_t i = from; i < d->write_buffers.size(); ++i) {
		const Report &r = d->write_buffers[i];
		size_t own = 1 + wiiemu::output_payload_size(r[0]);
		for (size_t k = own; k < r.size(); ++k)
			EXPECT_EQ(r[k], 0) << "byte " << k << " of write " << i;
		lengths.push_back(r.size());
	}
	return lengths;
}

using Lengths = std::vector<size_t>;

TEST_F(WindowsLibrary, WritesGoOutInTheirOwnLengthOrPaddedWhereTheStackRefusesThat)
{
	// The connect sends a status request (0x15) and the report mode (0x12),
	// an LED report (0x11) follows: 2, 3 and 2 bytes long, 22 declared.
	const struct {
		const char *what;
		Writes writes;
		DWORD error;
		bool payload_count;
		USHORT product;
		Lengths connect, leds; // of the WriteFile calls, in order
	} kCases[] = {
		{"own length taken", Writes::Own, ERROR_INVALID_USER_BUFFER, false, 0x0306, {2, 3}, {2}},
		{"own length taken, -TR", Writes::Own, ERROR_INVALID_PARAMETER, false, 0x0330, {2, 3}, {2}},
		{"wine: trimmed, payload counted", Writes::Any, ERROR_INVALID_USER_BUFFER, true, 0x0306, {2, 3}, {2}},
		{"short buffer refused, error 1784",
	         Writes::Declared,
	         ERROR_INVALID_USER_BUFFER,
	         false,
	         0x0306,
	         {2, 22, 22},
	         {22}},
		{"short buffer refused, error 87",
	         Writes::Declared,
	         ERROR_INVALID_PARAMETER,
	         false,
	         0x0306,
	         {2, 22, 22},
	         {22}},
		{"short buffer refused, error 1784, -TR",
	         Writes::Declared,
	         ERROR_INVALID_USER_BUFFER,
	         false,
	         0x0330,
	         {2, 22, 22},
	         {22}},
		{"short buffer refused, error 87, -TR",
	         Writes::Declared,
	         ERROR_INVALID_PARAMETER,
	         false,
	         0x0330,
	         {2, 22, 22},
	         {22}},
	};
	for (const auto &c : kCases) {
		SCOPED_TRACE(c.what);
		SetUp();
		hidfake::world().stack.writes = c.writes;
		hidfake::world().stack.short_buffer_error = c.error;
		hidfake::world().stack.payload_bytes_written = c.payload_count;
		Device *d = hidfake::add_remote(L"r", c.product);
		EXPECT_EQ(wiiuse_find(wm, 4, 0), 1); // one look
		ASSERT_EQ(wiiuse_connect(wm, 4), 1);
		EXPECT_EQ(write_lengths(d), c.connect);
		EXPECT_EQ(ids_of(d->written), (std::vector<uint8_t>{0x15, 0x12}));
		EXPECT_EQ(next_event(0), WIIUSE_STATUS);
		// The form taken is kept: no refused try before each report.
		for (int leds : {WIIMOTE_LED_3, WIIMOTE_LED_4}) {
			size_t from = d->write_buffers.size();
			wiiuse_set_leds(wm[0], leds);
			EXPECT_EQ(write_lengths(d, from), c.leds);
		}
		EXPECT_EQ(d->model.leds(), 0x80);
	}
}

TEST_F(WindowsLibrary, AReportNoLengthGetsThroughIsLostAndTheRemoteStays)
{
	const struct {
		const char *what;
		Writes writes; // the stack's until it refuses every length
		USHORT product;
		Lengths lost; // the WriteFile calls of the report lost
		Lengths next; // and of the next, once the stack takes it again
	} kCases[] = {
		{"in its own length", Writes::Own, 0x0306, {2, 22}, {2}},
		{"in its own length, -TR", Writes::Own, 0x0330, {2, 22}, {2}},
		{"padded", Writes::Declared, 0x0306, {22}, {22}},
		{"padded, -TR", Writes::Declared, 0x0330, {22}, {22}},
	};
	for (const auto &c : kCases) {
		SCOPED_TRACE(c.what);
		SetUp();
		hidfake::world().stack.writes = c.writes;
		Device *d = hidfake::add_remote(L"r", c.product);
		ASSERT_EQ(find_and_connect(), 1);

		hidfake::world().stack.writes = Writes::None;
		size_t from = d->write_buffers.size();
		wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
		EXPECT_EQ(write_lengths(d, from), c.lost);
		EXPECT_EQ(d->model.leds(), 0x00);
		EXPECT_EQ(d->open_handles, 1);
		hidfake::press(d, WIIMOTE_BUTTON_TWO);
		EXPECT_EQ(next_event(0), WIIUSE_EVENT);
		EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_TWO);

		hidfake::world().stack.writes = c.writes;
		from = d->write_buffers.size();
		wiiuse_set_leds(wm[0], WIIMOTE_LED_2);
		EXPECT_EQ(write_lengths(d, from), c.next);
		EXPECT_EQ(d->model.leds(), 0x20);
		EXPECT_TRUE(quiet(d));
	}
}

TEST_F(WindowsLibrary, ReadsUseTheDeclaredInputLength)
{
	for (USHORT input_len : {22, 32}) {
		SCOPED_TRACE(input_len);
		for (DWORD error : {ERROR_INVALID_USER_BUFFER, ERROR_INVALID_PARAMETER}) {
			SetUp();
			hidfake::world().stack.short_buffer_error = error;
			Device *d = hidfake::add_remote(L"r");
			d->input_len = input_len;
			ASSERT_EQ(find_and_connect(), 1);
			hidfake::press(d, WIIMOTE_BUTTON_UP);
			EXPECT_EQ(next_event(0), WIIUSE_EVENT);
			EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_UP);
		}
	}
}

TEST_F(WindowsLibrary, ButtonsAndExpansionsThroughThePoll)
{
	Device *d = hidfake::add_remote(L"r");
	ASSERT_EQ(find_and_connect(), 1);
	hidfake::press(d, WIIMOTE_BUTTON_ONE);
	hidfake::press(d, WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_RIGHT);
	ASSERT_EQ(next_event(0), WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_ONE);
	ASSERT_EQ(next_event(0), WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_RIGHT);
	EXPECT_EQ(seen[0].btns_held, WIIMOTE_BUTTON_ONE);

	const struct {
		Expansion exp;
		WIIUSE_EVENT_TYPE inserted, removed;
		int32_t type;
	} kExpansions[] = {
		{Expansion::Nunchuk, WIIUSE_NUNCHUK_INSERTED, WIIUSE_NUNCHUK_REMOVED, EXP_NUNCHUK},
		{Expansion::Classic, WIIUSE_CLASSIC_CTRL_INSERTED, WIIUSE_CLASSIC_CTRL_REMOVED, EXP_CLASSIC},
		{Expansion::Guitar, WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, WIIUSE_GUITAR_HERO_3_CTRL_REMOVED,
	         EXP_GUITAR_HERO_3},
	};
	for (const auto &x : kExpansions) {
		hidfake::plug(d, x.exp);
		ASSERT_EQ(next_event(0), x.inserted);
		EXPECT_EQ(seen[0].exp.type, x.type);
		hidfake::plug(d, Expansion::None);
		ASSERT_EQ(next_event(0), x.removed);
		EXPECT_EQ(seen[0].exp.type, EXP_NONE);
	}
	EXPECT_TRUE(quiet(d));
	// Data reports flow after every status report.
	EXPECT_EQ(d->model.report_mode(), 0x30);
}

TEST_F(WindowsLibrary, ARemoteThatGoesAwayDisconnectsOnceAndItsHandlesClose)
{
	Device *a = hidfake::add_remote(L"a");
	Device *b = hidfake::add_remote(L"b");
	ASSERT_EQ(find_and_connect(), 2);
	hidfake::press(a, WIIMOTE_BUTTON_DOWN);
	hidfake::remove(a); // the read pending on it fails
	ASSERT_EQ(next_event(0), WIIUSE_EVENT);
	ASSERT_EQ(next_event(0), WIIUSE_UNEXPECTED_DISCONNECT);
	EXPECT_EQ(a->open_handles, 0);
	EXPECT_TRUE(quiet(b));
	wiiuse_set_leds(wm[0], WIIMOTE_LED_1);
	wiiuse_rumble(wm[0], 1);
	EXPECT_TRUE(quiet(b));
	EXPECT_EQ(a->written.size(), 2u); // nothing sent to it after the connect

	// The other goes on; a write that finds it gone ends it the same way.
	hidfake::press(b, WIIMOTE_BUTTON_A);
	ASSERT_EQ(next_event(1), WIIUSE_EVENT);
	b->present = false;
	wiiuse_set_leds(wm[1], WIIMOTE_LED_2);
	EXPECT_EQ(b->open_handles, 0);
	ASSERT_EQ(next_event(1), WIIUSE_UNEXPECTED_DISCONNECT);
}

TEST_F(WindowsLibrary, AWriteThatHangsIsCancelledAloneAndTheRemoteStays)
{
	Device *d = hidfake::add_remote(L"r");
	hidfake::world().stack.hanging_writes = 1; // the first status request
	ASSERT_EQ(find_and_connect(), 1);
	EXPECT_EQ(ids_of(d->written), (std::vector<uint8_t>{0x15, 0x12})); // sent again
	EXPECT_EQ(d->open_handles, 1);
	hidfake::press(d, WIIMOTE_BUTTON_MINUS); // the read went on
	EXPECT_EQ(next_event(0), WIIUSE_EVENT);
	EXPECT_EQ(seen[0].btns, WIIMOTE_BUTTON_MINUS);
}

TEST_F(WindowsLibrary, ARemoteThatNeverAnswersDoesNotConnect)
{
	Device *mute = hidfake::add_remote(L"mute");
	mute->silent = true;
	Device *ok = hidfake::add_remote(L"ok");
	EXPECT_EQ(wiiuse_find(wm, 4, 0), 2);
	EXPECT_EQ(wiiuse_connect(wm, 4), 1);
	EXPECT_EQ(ids_of(mute->written), (std::vector<uint8_t>{0x15, 0x15, 0x15}));
	EXPECT_EQ(mute->open_handles, 0);
	EXPECT_EQ(next_event(1), WIIUSE_STATUS);
	EXPECT_EQ(ok->open_handles, 1);
	EXPECT_TRUE(quiet(ok));
}

TEST_F(WindowsLibrary, AnIdlePollSleepsUntilARemoteSendsSomething)
{
	Device *d = hidfake::add_remote(L"r");
	ASSERT_EQ(find_and_connect(), 1);
	// The press comes while the poll waits: it alone ends the wait.
	std::thread user([d] {
		Sleep(1000);
		hidfake::press(d, WIIMOTE_BUTTON_HOME);
	});
	ULONGLONG start = GetTickCount64();
	EXPECT_EQ(wiiuse_poll(wm, 4), 1);
	ULONGLONG waited = GetTickCount64() - start;
	user.join();
	EXPECT_GE(waited, 900u);
	EXPECT_EQ(wm[0]->event, WIIUSE_EVENT);
	EXPECT_EQ(wm[0]->btns, WIIMOTE_BUTTON_HOME);
}

} // namespace
