// The protocol engine against the emulated remote's model: the connect, LEDs
// and rumble as the remote sees them, buttons, expansions, battery, and a
// remote that answers with errors, answers nothing or sends garbage.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "engine_link.h"

using wiiemu::Expansion;
using wiiemu::Report;

namespace {

long long count_of(const std::vector<uint8_t> &ids, uint8_t id)
{
	return std::count(ids.begin(), ids.end(), id);
}

// A full-length input report of `id` with the button word `buttons` in the
// first two payload bytes (for reports that carry them) and zeros after.
Report input_report(uint8_t id, uint16_t buttons)
{
	// The length is the payload size for this id plus one byte for the id itself. The button word
	// goes high byte first: 0x1234 becomes 0x12 in byte 1 and 0x34 in byte 2. The id must have a
	// payload of at least two bytes for these writes to fit.
	Report r(1 + wiiemu::input_payload_size(id), 0);
	r[0] = id;
	r[1] = (uint8_t)(buttons >> 8);
	r[2] = (uint8_t)buttons;
	return r;
}

// A connected link, its connect's events taken.
struct Connected : EngineLink {
	// Clears away the connect's own traffic, so that a test counts only what it causes itself: the
	// event queue and sent both start empty.
	explicit Connected(uint8_t battery = 0xcc) : EngineLink(battery)
	{
		connect();
		take_events();
		sent.clear();
	}
};

TEST(Engine, ConnectAsksForTheStatusThenSetsButtonsOnlyAndReportsOneStatus)
{
	EngineLink link;
	link.connect();
	// The mode report 0x12 follows once the status has come back; a remote that does not answer
	// 0x15 gets no 0x12 at all. Both go out within the single pump() of connect().
	ASSERT_EQ(link.sent_ids(), (std::vector<uint8_t>{0x15, 0x12}));
	// Byte 1 has the motor bit 0x01 clear, and byte 2 is the report mode.
	EXPECT_EQ(link.sent[1], (Report{0x12, 0x00, 0x30}));
	EXPECT_EQ(link.model.report_mode(), 0x30);
	EXPECT_TRUE(engine_settled(&link.engine));
	// With the status answered no request is left to time out, which the deadline shows as -1.
	EXPECT_EQ(engine_deadline(&link.engine), -1);

	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].event, WIIUSE_STATUS);
	EXPECT_EQ(ev[0].state, WIIMOTE_STATE_CONNECTED);
	EXPECT_EQ(ev[0].exp_type, EXP_NONE);
	EXPECT_EQ(ev[0].battery_level, 0.80f); // 0xcc: 80 %
	EXPECT_TRUE(link.model_log.empty()) << link.model_log[0];
}

TEST(Engine, BatteryIsTheDriversWholePercentOverAHundred)
{
	// The levels follow byte * 100 / 255 cut to a whole number, then divided by 100. 0x02 gives
	// 200 / 255, cut to 0; 0x03 gives 300 / 255, cut to 1, so 0.01; 0xfe gives 25400 / 255, cut to
	// 99. Rounding to the nearest percent would fail the 0x02 and 0xfe rows.
	const struct {
		uint8_t byte;
		float level;
	} kCases[] = {
		{0x00, 0.0f}, {0x02, 0.0f}, {0x03, 0.01f}, {0x80, 0.50f}, {0xcc, 0.80f}, {0xfe, 0.99f}, {0xff, 1.0f},
	};
	for (const auto &c : kCases) {
		SCOPED_TRACE(c.byte);
		EngineLink link(c.byte);
		link.connect();
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].battery_level, c.level);
	}
}

TEST(Engine, LedsAndRumbleReachTheRemoteAndEveryReportCarriesTheRumble)
{
	EngineLink link;
	engine_set_leds(&link.engine, WIIMOTE_LED_1 | WIIMOTE_LED_3); // before the connect: sent with it
	link.pump();
	EXPECT_TRUE(link.sent.empty());
	link.connect();
	// The LEDs sit in the high four bits: 0x10 for the first and 0x40 for the third make 0x50.
	EXPECT_EQ(link.model.leds(), 0x50);

	link.sent.clear();
	engine_rumble(&link.engine, true);
	link.pump();
	EXPECT_EQ(link.sent.size(), 1u);
	EXPECT_TRUE(link.model.rumble());

	// An LED change and an expansion's set-up keep the motor running.
	engine_set_leds(&link.engine, WIIMOTE_LED_2);
	link.pump();
	EXPECT_EQ(link.model.leds(), 0x20);
	link.plug(Expansion::Nunchuk);
	EXPECT_TRUE(link.model.rumble());
	// Bit 0x01 of byte 1 is the motor in each of these reports, whether LEDs, mode, register write
	// or read. One report sent with the bit clear would stop the motor as a side effect.
	for (const Report &r : link.sent)
		EXPECT_EQ(r[1] & 0x01, 1) << "report 0x" << std::hex << int(r[0]);

	link.sent.clear();
	engine_rumble(&link.engine, false);
	link.pump();
	EXPECT_EQ(link.sent.size(), 1u);
	EXPECT_FALSE(link.model.rumble());
	// The reverse case: an LED report sent after the motor was stopped must not start it again.
	engine_set_leds(&link.engine, WIIMOTE_LED_4);
	link.pump();
	EXPECT_FALSE(link.model.rumble());
}

TEST(Engine, EveryChangedButtonWordIsOneEventWithTheHeldButtons)
{
	Connected link;
	// The held word is the previous word ANDed with the new one. A|B after A gives held A; B after
	// A|B gives held B, so letting go of A is an event too; UP|ONE after B shares no bit and gives
	// 0.
	const struct {
		uint16_t down;
		uint16_t held;
	} kSteps[] = {
		{WIIMOTE_BUTTON_A, 0},
		{WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_B, WIIMOTE_BUTTON_A},
		{WIIMOTE_BUTTON_B, WIIMOTE_BUTTON_B},
		{WIIMOTE_BUTTON_UP | WIIMOTE_BUTTON_ONE, 0},
		{0, 0},
	};
	for (const auto &s : kSteps) {
		// press() passes the whole word, so a button that is missing from s.down counts as
		// released.
		link.press(s.down);
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, WIIUSE_EVENT);
		EXPECT_EQ(ev[0].btns, s.down);
		EXPECT_EQ(ev[0].btns_held, s.held);
	}
	// The same word again is no event.
	link.input(input_report(0x30, 0));
	EXPECT_TRUE(link.take_events().empty());
}

TEST(Engine, ButtonsCountInEveryReportThatCarriesThem)
{
	const uint8_t kWithButtons[] = {0x21, 0x22, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x3e, 0x3f};
	for (uint8_t id : kWithButtons) {
		SCOPED_TRACE(id);
		// Each id gets a new link, because the same button word on a shared one would be no change
		// and so no event after the first round.
		Connected link;
		link.input(input_report(id, WIIMOTE_BUTTON_HOME | WIIMOTE_BUTTON_PLUS));
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].btns, WIIMOTE_BUTTON_HOME | WIIMOTE_BUTTON_PLUS);
	}
	// 0x3d holds expansion bytes only; bits outside the core buttons are
	// not buttons.
	Connected link;
	// The bytes that would be the button word in other reports are expansion data here, so even
	// 0xffff must not press anything.
	link.input(input_report(0x3d, 0xffff));
	EXPECT_TRUE(link.take_events().empty());
	link.input(input_report(0x30, 0xffff));
	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 1u);
	// 0xffff without the bits 0xe060, which are no core buttons, leaves 0x1f9f.
	EXPECT_EQ(ev[0].btns, 0x1f9f);
}

// Pairs each expansion of the model with the type and the two events the engine reports for it;
// both plug tests below run through it.
const struct {
	Expansion exp;
	int32_t type;
	WIIUSE_EVENT_TYPE inserted;
	WIIUSE_EVENT_TYPE removed;
} kExpansions[] = {
	{Expansion::Nunchuk, EXP_NUNCHUK, WIIUSE_NUNCHUK_INSERTED, WIIUSE_NUNCHUK_REMOVED},
	{Expansion::Classic, EXP_CLASSIC, WIIUSE_CLASSIC_CTRL_INSERTED, WIIUSE_CLASSIC_CTRL_REMOVED},
	{Expansion::Guitar, EXP_GUITAR_HERO_3, WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, WIIUSE_GUITAR_HERO_3_CTRL_REMOVED},
};

TEST(Engine, ExpansionsPluggedAndPulledAreInitialisedIdentifiedAndReported)
{
	for (const auto &x : kExpansions) {
		SCOPED_TRACE(wiiemu::expansion_name(x.exp));
		Connected link;
		link.plug(x.exp);
		// The requests in the order they must go out: write 0x55 to register 0xa400f0, write 0x00
		// to 0xa400fb, then read 6 bytes from 0xa400fa, the identifier. The writes carry one data
		// byte each, padded with zeros.
		const std::vector<Report> kSetUp = {
			{0x16, 0x04, 0xa4, 0x00, 0xf0, 0x01, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
			{0x16, 0x04, 0xa4, 0x00, 0xfb, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
			{0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06},
		};
		// The status report stopped the data reports: the mode comes first.
		ASSERT_EQ(link.sent.size(), 4u);
		EXPECT_EQ(link.sent[0], (Report{0x12, 0x00, 0x30}));
		EXPECT_EQ(std::vector<Report>(link.sent.begin() + 1, link.sent.end()), kSetUp);
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, x.inserted);
		EXPECT_EQ(ev[0].exp_type, x.type);

		link.sent.clear();
		link.plug(Expansion::None);
		// Pulling an expansion takes no register traffic, just the mode again, since the status
		// report stopped the data reports here as well.
		EXPECT_EQ(link.sent_ids(), (std::vector<uint8_t>{0x12}));
		ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, x.removed);
		EXPECT_EQ(ev[0].exp_type, EXP_NONE);
		EXPECT_EQ(engine_deadline(&link.engine), -1);
	}
}

TEST(Engine, AnExpansionPluggedAtTheStartIsNamedInTheConnectsStatus)
{
	for (const auto &x : kExpansions) {
		SCOPED_TRACE(wiiemu::expansion_name(x.exp));
		EngineLink link;
		link.plug(x.exp); // before the engine listens
		link.connect();
		// The status event is held back until the identifier has been read. That is why one
		// WIIUSE_STATUS names the expansion and no separate inserted event follows.
		EXPECT_EQ(count_of(link.sent_ids(), 0x17), 1);
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, WIIUSE_STATUS);
		EXPECT_EQ(ev[0].exp_type, x.type);
	}
}

// Identifiers at 0xa400fa that are no expansion this library reports.
const uint8_t kUnreportedIds[][6] = {
	{0x00, 0x00, 0xa4, 0x20, 0x04, 0x05}, // Motion Plus
	{0x00, 0x00, 0xa4, 0x20, 0x04, 0x02}, // balance board
	{0x01, 0x00, 0xa4, 0x20, 0x01, 0x03}, // drums
	{0x00, 0x00, 0xa4, 0x20, 0x01, 0x20}, // pro controller
	{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, // nothing readable
};

TEST(Engine, UnknownExpansionsAreNotReported)
{
	for (const auto &id : kUnreportedIds) {
		SCOPED_TRACE(id[5]);
		// Overwrites the identifier in the model's read reply on its way to the engine. In report
		// 0x21 the data starts at byte 6, after the id, two button bytes, the size and error byte
		// and two address bytes.
		auto with_id = [&id](Report &r) {
			if (r[0] == 0x21)
				memcpy(&r[6], id, 6);
			return true;
		};
		Connected link;
		link.on_the_way = with_id;
		link.plug(Expansion::Nunchuk);
		// An unknown identifier is still a valid answer, so the read is not repeated.
		EXPECT_EQ(count_of(link.sent_ids(), 0x17), 1);
		EXPECT_TRUE(link.take_events().empty());
		link.plug(Expansion::None);
		// Since no insertion was reported, the removal must stay silent too.
		EXPECT_TRUE(link.take_events().empty());

		EngineLink at_start;
		at_start.on_the_way = with_id;
		at_start.plug(Expansion::Guitar);
		at_start.connect();
		std::vector<Delivered> ev = at_start.take_events();
		// At the start the unknown expansion must not hold up the connect: the status still comes,
		// with no expansion named.
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, WIIUSE_STATUS);
		EXPECT_EQ(ev[0].exp_type, EXP_NONE);
	}
}

TEST(Engine, ASilentRemoteIsAskedThreeTimesThenGivenUp)
{
	EngineLink link;
	link.on_the_way = [](Report &) { return false; };
	link.connect();
	for (int i = 0; i < 10; ++i) {
		// Checks the first two rounds only, when one and then two requests have gone out and the
		// engine must still be waiting. The third timeout makes it give up, and the remaining
		// rounds show that no fourth request follows.
		ASSERT_FALSE(engine_settled(&link.engine) && i < 2);
		link.advance(ENGINE_REQUEST_TIMEOUT_MS);
	}
	EXPECT_EQ(link.sent_ids(), (std::vector<uint8_t>{0x15, 0x15, 0x15}));
	EXPECT_TRUE(engine_settled(&link.engine));
	EXPECT_EQ(engine_deadline(&link.engine), -1);
	EXPECT_TRUE(link.take_events().empty());

	// A late answer changes nothing: the engine has given up.
	link.on_the_way = nullptr;
	// input() goes straight to the engine and does not pass through on_the_way.
	link.input(input_report(0x20, 0));
	link.input(input_report(0x30, WIIMOTE_BUTTON_A));
	EXPECT_TRUE(link.take_events().empty());
	engine_set_leds(&link.engine, WIIMOTE_LED_1);
	link.pump();
	// Still the three status requests: the LED change is not sent to a remote that was given up.
	EXPECT_EQ(link.sent.size(), 3u);
}

TEST(Engine, AnAnswerBeforeTheLastTryCompletesTheConnect)
{
	EngineLink link;
	int dropped = 0;
	// Drops the model's first two reports and lets the third through, so the first two status
	// requests seem unanswered.
	link.on_the_way = [&dropped](Report &) { return ++dropped > 2; };
	link.connect();
	link.advance(ENGINE_REQUEST_TIMEOUT_MS - 1); // not due yet
	EXPECT_EQ(link.sent.size(), 1u);
	// This millisecond makes the timeout exactly due and brings the second request; the advance
	// after it brings the third, whose answer lets 0x12 follow.
	link.advance(1);
	link.advance(ENGINE_REQUEST_TIMEOUT_MS);
	EXPECT_EQ(link.sent_ids(), (std::vector<uint8_t>{0x15, 0x15, 0x15, 0x12}));
	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].event, WIIUSE_STATUS);
}

TEST(Engine, ExpansionRequestsAnsweredWithErrorsOrNotAtAllAreGivenUp)
{
	const struct {
		const char *what;
		std::function<bool(Report &)> on_the_way;
		uint8_t retried; // the request sent three times
	} kCases[] = {
		{"write refused",
	         [](Report &r) {
			 // Byte 4 of an acknowledgement is the error code; anything but 0 here refuses the
			 // write named in byte 3.
			 if (r[0] == 0x22)
				 r[4] = 0x07;
			 return true;
		 },
	         0x16},
		{"read refused",
	         [](Report &r) {
			 // Byte 3 of a read reply has the size in its high half and the error in its low half,
			 // so only the low half is replaced.
			 if (r[0] == 0x21)
				 r[3] = (uint8_t)((r[3] & 0xf0) | 0x08);
			 return true;
		 },
	         0x17},
		{"write unanswered", [](Report &r) { return r[0] != 0x22; }, 0x16},
		{"read unanswered", [](Report &r) { return r[0] != 0x21; }, 0x17},
		{"read cut short",
	         [](Report &r) {
			 // The high half is the size less one: 4 means 5 bytes, one fewer than the identifier
			 // needs. Such a reply has no error set and must still not be taken as the answer.
			 if (r[0] == 0x21)
				 r[3] = (uint8_t)(0x40 | (r[3] & 0x0f)); // 5 bytes
			 return true;
		 },
	         0x17},
	};
	for (const auto &c : kCases) {
		SCOPED_TRACE(c.what);
		Connected link;
		link.on_the_way = c.on_the_way;
		link.plug(Expansion::Classic);
		for (int i = 0; i < 10; ++i)
			link.advance(ENGINE_REQUEST_TIMEOUT_MS);
		std::vector<uint8_t> ids = link.sent_ids();
		// For the write cases this total also shows that the second write is not attempted after
		// the first one fails, as it would raise the count.
		EXPECT_EQ(count_of(ids, c.retried), ENGINE_REQUEST_TRIES);
		EXPECT_EQ(engine_deadline(&link.engine), -1);
		EXPECT_TRUE(link.take_events().empty());

		// Still working: buttons, and the next plug once the remote answers.
		link.on_the_way = nullptr;
		link.press(WIIMOTE_BUTTON_TWO);
		EXPECT_EQ(link.take_events().size(), 1u);
		// The Classic is still plugged into the model, so it has to be pulled before another
		// expansion can go in. It was never reported, so its removal adds no event to the one
		// expected below.
		link.plug(Expansion::None);
		link.plug(Expansion::Nunchuk);
		std::vector<Delivered> ev = link.take_events();
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].event, WIIUSE_NUNCHUK_INSERTED);
	}
}

TEST(Engine, AnExpansionPulledWhileItIsIdentifiedIsNotReported)
{
	Connected link;
	// Dropping the read reply leaves the identification waiting while the expansion is pulled.
	link.on_the_way = [](Report &r) { return r[0] != 0x21; };
	link.plug(Expansion::Guitar);
	link.on_the_way = nullptr;
	link.plug(Expansion::None);
	// The removal must cancel the waiting read at once, not leave it to its timeout and further
	// tries.
	EXPECT_EQ(engine_deadline(&link.engine), -1);
	for (int i = 0; i < 5; ++i)
		link.advance(ENGINE_REQUEST_TIMEOUT_MS);
	EXPECT_TRUE(link.take_events().empty());
}

TEST(Engine, BadInputIsIgnoredAndCorruptsNothing)
{
	const Report kBad[] = {
		{},
		{0x30},
		{0x30, 0x10},                      // buttons cut short
		{0x20, 0, 0, 0x02, 0, 0},          // status one byte short
		{0x22, 0x00, 0x08, 0x16},          // acknowledgement one byte short
		{0x3a, 0x10, 0x00},                // no such report
		{0x00, 0x10, 0x00},                // no such report
		{0xff, 0x10, 0x00, 0, 0, 0, 0, 0}, // no such report
		{0x10, 0x01},                      // an output report id
		// A read reply for an address never asked for.
		{0x21, 0x00, 0x00, 0x50, 0x00, 0x20, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		// An acknowledgement of a write never made, and of other reports.
		{0x22, 0x00, 0x00, 0x16, 0x00},
		{0x22, 0x00, 0x00, 0x12, 0x03},
	};
	Connected link;
	// An identified expansion gives the engine state that a wrongly accepted report could damage.
	link.plug(Expansion::Nunchuk);
	link.take_events();
	link.sent.clear();
	for (const Report &bad : kBad) {
		SCOPED_TRACE(testing::PrintToString(bad));
		remote_engine before;
		// Copying and comparing raw bytes covers every field of the engine, so a change that
		// causes no event is caught as well.
		memcpy(&before, &link.engine, sizeof(before));
		// Calls the engine directly, because input() would also pump and take output out.
		engine_input(&link.engine, bad.data(), bad.size(), link.now_ms);
		EXPECT_EQ(memcmp(&before, &link.engine, sizeof(before)), 0);
	}
	// A null pointer with a length that is not 0 must be ignored, not read.
	engine_input(&link.engine, nullptr, 5, link.now_ms);
	EXPECT_TRUE(link.sent.empty());
	EXPECT_TRUE(link.take_events().empty());

	// While the identification waits, an error reply to another address is
	// not its answer.
	link.plug(Expansion::None);
	ASSERT_EQ(link.take_events().size(), 1u);
	link.on_the_way = [](Report &r) { return r[0] != 0x21; };
	link.plug(Expansion::Classic);
	link.on_the_way = nullptr;
	// Error 7 for address 0x0020, while the read that waits is for 0x00fa: it must neither end nor
	// fail that read.
	link.input({0x21, 0x00, 0x00, 0x07, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	EXPECT_TRUE(link.take_events().empty());
	// The true answer: 0x50 is 6 bytes without error, from address 0x00fa, holding the Classic's
	// identifier.
	link.input({0x21, 0x00, 0x00, 0x50, 0x00, 0xfa, 0, 0, 0xa4, 0x20, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].event, WIIUSE_CLASSIC_CTRL_INSERTED);
}

TEST(Engine, AReportLongerThanItsOwnLengthCounts)
{
	// Windows hands out every input report in a buffer of the longest.
	Connected link;
	Report r = input_report(0x30, WIIMOTE_BUTTON_DOWN);
	// The filling is not zero, so taking anything past the report's own bytes for buttons would
	// show in the word.
	r.resize(ENGINE_REPORT_MAX, 0xee);
	link.input(r);
	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].btns, WIIMOTE_BUTTON_DOWN);
}

TEST(Engine, ARemoteThatGoesAwayDisconnectsOnceAndIsSilentAfter)
{
	Connected link;
	link.press(WIIMOTE_BUTTON_DOWN);
	engine_gone(&link.engine);
	// The second call must find the link already gone and queue nothing.
	engine_gone(&link.engine);
	std::vector<Delivered> ev = link.take_events();
	ASSERT_EQ(ev.size(), 2u);
	EXPECT_EQ(ev[0].event, WIIUSE_EVENT);
	EXPECT_EQ(ev[1].event, WIIUSE_UNEXPECTED_DISCONNECT);
	EXPECT_EQ(ev[1].state & WIIMOTE_STATE_CONNECTED, 0);

	link.input(input_report(0x30, 0));
	engine_rumble(&link.engine, true);
	engine_set_leds(&link.engine, WIIMOTE_LED_2);
	link.advance(10 * ENGINE_REQUEST_TIMEOUT_MS);
	EXPECT_TRUE(link.take_events().empty());
	// The motor and LED changes made after the disconnect produce no output, even when time
	// passes.
	EXPECT_TRUE(link.sent.empty());

	// One that never connected goes without a disconnect.
	EngineLink never;
	engine_gone(&never.engine);
	EXPECT_TRUE(never.take_events().empty());
}

} // namespace
