// The bookkeeping half of the Linux library, fed with libxwiimote events.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "remote_logic.h"

namespace {

const uint16_t A = WIIMOTE_BUTTON_A;
const uint16_t B = WIIMOTE_BUTTON_B;
const uint16_t UP = WIIMOTE_BUTTON_UP;
const uint16_t RIGHT = WIIMOTE_BUTTON_RIGHT;
const uint16_t ONE = WIIMOTE_BUTTON_ONE;
const uint16_t HOME = WIIMOTE_BUTTON_HOME;

struct xwii_event key_event(unsigned code, unsigned state, long t_ms)
{
	struct xwii_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = XWII_EVENT_KEY;
	ev.time.tv_sec = t_ms / 1000;
	ev.time.tv_usec = (t_ms % 1000) * 1000;
	ev.v.key.code = code;
	ev.v.key.state = state;
	return ev;
}

// Everything queued, in order.
std::vector<wiimote_t> drain(struct remote_logic *l)
{
	std::vector<wiimote_t> out;
	wiimote_t rec;
	memset(&rec, 0, sizeof(rec));
	while (record_deliver(&l->events, &rec))
		out.push_back(rec);
	EXPECT_EQ(rec.event, WIIUSE_NONE);
	return out;
}

struct remote_logic connected_remote(const char *szExtension)
{
	struct remote_logic l;
	remote_logic_init(&l);
	remote_connected(&l, 100, szExtension);
	return l;
}

TEST(RemoteLogic, CoreKeysMapToTheirButtonMasks)
{
	struct Row {
		unsigned code;
		uint16_t wButton;
	};
	const Row rows[] = {
		{XWII_KEY_LEFT, WIIMOTE_BUTTON_LEFT},
		{XWII_KEY_RIGHT, WIIMOTE_BUTTON_RIGHT},
		{XWII_KEY_UP, WIIMOTE_BUTTON_UP},
		{XWII_KEY_DOWN, WIIMOTE_BUTTON_DOWN},
		{XWII_KEY_A, WIIMOTE_BUTTON_A},
		{XWII_KEY_B, WIIMOTE_BUTTON_B},
		{XWII_KEY_PLUS, WIIMOTE_BUTTON_PLUS},
		{XWII_KEY_MINUS, WIIMOTE_BUTTON_MINUS},
		{XWII_KEY_HOME, WIIMOTE_BUTTON_HOME},
		{XWII_KEY_ONE, WIIMOTE_BUTTON_ONE},
		{XWII_KEY_TWO, WIIMOTE_BUTTON_TWO},
		// Keys of other devices are no buttons of the record.
		{XWII_KEY_X, 0},
		{XWII_KEY_Y, 0},
		{XWII_KEY_TL, 0},
		{XWII_KEY_TR, 0},
		{XWII_KEY_ZL, 0},
		{XWII_KEY_ZR, 0},
		{XWII_KEY_THUMBL, 0},
		{XWII_KEY_THUMBR, 0},
		{XWII_KEY_NUM, 0},
		{1000, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.code);
		EXPECT_EQ(remote_button_of_key(row.code), row.wButton);
	}
}

// Key events (k) with a timestamp in ms, and the point where nothing more
// is ready (end).
struct Step {
	bool bEnd;
	unsigned code;
	unsigned state;
	long t_ms;
};
Step k(unsigned code, unsigned state, long t_ms)
{
	return {false, code, state, t_ms};
}
const Step end = {true, 0, 0, 0};

struct Words {
	uint16_t btns;
	uint16_t held;
};

TEST(RemoteLogic, ReportsBecomeButtonEventsWithHeldWords)
{
	struct Case {
		const char *szName;
		std::vector<Step> steps;
		std::vector<Words> want;
	};
	const Case cases[] = {
		{"press and release", {k(XWII_KEY_A, 1, 10), end, k(XWII_KEY_A, 0, 20), end}, {{A, 0}, {0, 0}}},
		{"keys of one timestamp are one report",
	         {k(XWII_KEY_RIGHT, 1, 10), k(XWII_KEY_ONE, 1, 10), end},
	         {{RIGHT | ONE, 0}}},
		{"a new timestamp ends the report before the end",
	         {k(XWII_KEY_RIGHT, 1, 10), k(XWII_KEY_ONE, 1, 20), end},
	         {{RIGHT, 0}, {RIGHT | ONE, RIGHT}}},
		{"the end splits keys of one timestamp",
	         {k(XWII_KEY_RIGHT, 1, 10), end, k(XWII_KEY_ONE, 1, 10), end},
	         {{RIGHT, 0}, {RIGHT | ONE, RIGHT}}},
		{"HOME is not held in its first report, held after",
	         {k(XWII_KEY_HOME, 1, 10), end, k(XWII_KEY_UP, 1, 20), end, k(XWII_KEY_UP, 0, 30), end,
	          k(XWII_KEY_HOME, 0, 40), end, k(XWII_KEY_HOME, 1, 50), end},
	         {{HOME, 0}, {HOME | UP, HOME}, {HOME, HOME}, {0, 0}, {HOME, 0}}},
		{"held is what was down before and still is",
	         {k(XWII_KEY_A, 1, 10), k(XWII_KEY_B, 1, 10), end, k(XWII_KEY_A, 0, 20), k(XWII_KEY_UP, 1, 20), end},
	         {{A | B, 0}, {B | UP, B}}},
		{"an auto-repeat is a button down",
	         {k(XWII_KEY_A, 1, 10), end, k(XWII_KEY_A, 2, 20), end},
	         {{A, 0}, {A, A}}},
		{"no keys, no event", {end, end}, {}},
		{"keys the remote's core does not have make no report",
	         {k(XWII_KEY_X, 1, 10), end, k(XWII_KEY_ZR, 1, 20), end},
	         {}},
		{"a key the core lacks does not split a report",
	         {k(XWII_KEY_A, 1, 10), k(XWII_KEY_X, 1, 20), k(XWII_KEY_B, 1, 10), end},
	         {{A | B, 0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		struct remote_logic l = connected_remote("none");
		drain(&l); // the status
		for (const Step &step : c.steps) {
			if (step.bEnd) {
				remote_end_report(&l);
			} else {
				struct xwii_event ev = key_event(step.code, step.state, step.t_ms);
				remote_key(&l, &ev);
			}
		}
		std::vector<wiimote_t> got = drain(&l);
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(got[i].event, WIIUSE_EVENT);
			EXPECT_EQ(got[i].btns, c.want[i].btns);
			EXPECT_EQ(got[i].btns_held, c.want[i].held);
		}
	}
}

TEST(RemoteLogic, NonKeyEventsAreNoReports)
{
	struct remote_logic l = connected_remote("none");
	drain(&l);
	struct xwii_event ev = key_event(XWII_KEY_A, 1, 10);
	ev.type = XWII_EVENT_ACCEL;
	remote_key(&l, &ev);
	ev.type = XWII_EVENT_WATCH;
	remote_key(&l, &ev);
	remote_end_report(&l);
	EXPECT_TRUE(drain(&l).empty());
}

TEST(RemoteLogic, StatusAfterConnecting)
{
	struct Case {
		int battery_percent;
		const char *szExtension;
		float battery_level;
		int32_t exp_type;
	};
	const Case cases[] = {
		{100, "none", 1.0f, EXP_NONE},
		{57, "none\n", 0.57f, EXP_NONE},
		{0, "nunchuk", 0.0f, EXP_NUNCHUK},
		{-1, "classic", 0.0f, EXP_CLASSIC},
		{150, "guitar", 1.0f, EXP_GUITAR_HERO_3},
		{80, nullptr, 0.8f, EXP_NONE},
		{80, "balanceboard", 0.8f, EXP_NONE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.battery_percent);
		SCOPED_TRACE(c.szExtension ? c.szExtension : "(unreadable)");
		struct remote_logic l;
		remote_logic_init(&l);
		remote_connected(&l, c.battery_percent, c.szExtension);
		std::vector<wiimote_t> got = drain(&l);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].event, WIIUSE_STATUS);
		EXPECT_FLOAT_EQ(got[0].battery_level, c.battery_level);
		EXPECT_EQ(got[0].exp.type, c.exp_type);
		EXPECT_EQ(got[0].state, WIIMOTE_STATE_CONNECTED);
		EXPECT_EQ(got[0].btns, 0);
	}
}

TEST(RemoteLogic, ExtensionChanges)
{
	struct Want {
		WIIUSE_EVENT_TYPE event;
		int32_t exp_type;
	};
	struct Case {
		const char *szAtConnect;
		std::vector<const char *> changes;
		std::vector<Want> want;
	};
	const Case cases[] = {
		{"none",
	         {"nunchuk", "none"},
	         {{WIIUSE_NUNCHUK_INSERTED, EXP_NUNCHUK}, {WIIUSE_NUNCHUK_REMOVED, EXP_NONE}}},
		{"none",
	         {"classic", "none"},
	         {{WIIUSE_CLASSIC_CTRL_INSERTED, EXP_CLASSIC}, {WIIUSE_CLASSIC_CTRL_REMOVED, EXP_NONE}}},
		{"none",
	         {"guitar", "none"},
	         {{WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, EXP_GUITAR_HERO_3},
	          {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, EXP_NONE}}},
		{"none",
	         {"nunchuk", "classic"},
	         {{WIIUSE_NUNCHUK_INSERTED, EXP_NUNCHUK},
	          {WIIUSE_NUNCHUK_REMOVED, EXP_NONE},
	          {WIIUSE_CLASSIC_CTRL_INSERTED, EXP_CLASSIC}}},
		{"classic", {"none"}, {{WIIUSE_CLASSIC_CTRL_REMOVED, EXP_NONE}}},
		{"none", {"nunchuk\n", "nunchuk"}, {{WIIUSE_NUNCHUK_INSERTED, EXP_NUNCHUK}}},
		{"none", {"none", "unknown", "balanceboard", "procontroller", "drums", nullptr, "nunchu", ""}, {}},
		{"none",
	         {"nunchuk", "unknown", "none"},
	         {{WIIUSE_NUNCHUK_INSERTED, EXP_NUNCHUK}, {WIIUSE_NUNCHUK_REMOVED, EXP_NONE}}},
	};
	for (const Case &c : cases) {
		std::string trace = std::string(c.szAtConnect) + " then";
		for (const char *change : c.changes)
			trace += std::string(" ") + (change ? change : "(unreadable)");
		SCOPED_TRACE(trace);
		struct remote_logic l = connected_remote(c.szAtConnect);
		ASSERT_EQ(drain(&l).size(), 1u);
		for (const char *change : c.changes)
			remote_extension(&l, change);
		std::vector<wiimote_t> got = drain(&l);
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(got[i].event, c.want[i].event);
			EXPECT_EQ(got[i].exp.type, c.want[i].exp_type);
			EXPECT_EQ(got[i].state, WIIMOTE_STATE_CONNECTED);
		}
	}
}

TEST(RemoteLogic, DisconnectOnceThenSilence)
{
	struct remote_logic l = connected_remote("nunchuk");
	drain(&l);
	struct xwii_event ev = key_event(XWII_KEY_UP, 1, 10);
	remote_key(&l, &ev); // a report not ended yet
	remote_gone(&l);

	std::vector<wiimote_t> got = drain(&l);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].event, WIIUSE_EVENT);
	EXPECT_EQ(got[0].btns, UP);
	EXPECT_EQ(got[1].event, WIIUSE_UNEXPECTED_DISCONNECT);
	EXPECT_EQ(got[1].state & WIIMOTE_STATE_CONNECTED, 0);

	// Whatever comes after is not reported.
	ev = key_event(XWII_KEY_A, 1, 20);
	remote_key(&l, &ev);
	remote_end_report(&l);
	remote_extension(&l, "none");
	remote_connected(&l, 50, "classic");
	remote_gone(&l);
	EXPECT_TRUE(drain(&l).empty());
}

TEST(RemoteLogic, NeverConnectedRemoteGoesSilently)
{
	struct remote_logic l;
	remote_logic_init(&l);
	remote_gone(&l);
	remote_connected(&l, 50, "none");
	EXPECT_TRUE(drain(&l).empty());
}

TEST(RemoteLogic, FullQueueDropsEventsButNeverTheDisconnect)
{
	struct remote_logic l = connected_remote("none");
	EXPECT_EQ(record_room(&l.events), (unsigned)RECORD_QUEUE_SIZE - 2);
	for (long t = 1; t <= 2 * RECORD_QUEUE_SIZE; ++t) {
		struct xwii_event ev = key_event(XWII_KEY_A, (unsigned)(t % 2), t);
		remote_key(&l, &ev);
		remote_end_report(&l);
	}
	EXPECT_EQ(record_room(&l.events), 0u);
	remote_gone(&l);

	std::vector<wiimote_t> got = drain(&l);
	ASSERT_EQ(got.size(), (size_t)RECORD_QUEUE_SIZE);
	EXPECT_EQ(got.front().event, WIIUSE_STATUS);
	EXPECT_EQ(got[1].event, WIIUSE_EVENT);
	EXPECT_EQ(got[1].btns, A); // the oldest reports are kept
	EXPECT_EQ(got.back().event, WIIUSE_UNEXPECTED_DISCONNECT);
	EXPECT_EQ(record_room(&l.events), (unsigned)RECORD_QUEUE_SIZE - 1);
}

TEST(RemoteLogic, FieldsChangeWithTheEventDelivered)
{
	struct remote_logic l;
	remote_logic_init(&l);
	remote_connected(&l, 40, "none");
	struct xwii_event ev = key_event(XWII_KEY_B, 1, 10);
	remote_key(&l, &ev);
	remote_end_report(&l);
	remote_extension(&l, "classic");

	wiimote_t rec;
	memset(&rec, 0, sizeof(rec));
	rec.leds = WIIMOTE_LED_3;
	rec.unid = 7;

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_STATUS);
	EXPECT_EQ(rec.btns, 0); // the report is still queued
	EXPECT_EQ(rec.exp.type, EXP_NONE);

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_EVENT);
	EXPECT_EQ(rec.btns, B);
	EXPECT_EQ(rec.exp.type, EXP_NONE);

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_CLASSIC_CTRL_INSERTED);
	EXPECT_EQ(rec.exp.type, EXP_CLASSIC);
	EXPECT_EQ(rec.btns, B); // fields the event is not about stay

	EXPECT_FALSE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_NONE);
	EXPECT_EQ(rec.btns, B);
	EXPECT_EQ(rec.exp.type, EXP_CLASSIC);
	EXPECT_FLOAT_EQ(rec.battery_level, 0.4f);
	// The library never writes what the queue does not carry.
	EXPECT_EQ(rec.leds, WIIMOTE_LED_3);
	EXPECT_EQ(rec.unid, 7);
}

} // namespace
