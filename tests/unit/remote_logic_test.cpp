// The bookkeeping half of the Linux library, fed with evdev events.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <string.h>

#include <vector>

#include "remote_logic.h"

namespace {

// Masks of the record's button word, short for the tables below. The steps there use evdev key
// codes such as BTN_A, the expected words these masks.
const uint16_t A = WIIMOTE_BUTTON_A;
const uint16_t B = WIIMOTE_BUTTON_B;
const uint16_t UP = WIIMOTE_BUTTON_UP;
const uint16_t RIGHT = WIIMOTE_BUTTON_RIGHT;
const uint16_t ONE = WIIMOTE_BUTTON_ONE;
const uint16_t HOME = WIIMOTE_BUTTON_HOME;
const uint16_t DOWN = WIIMOTE_BUTTON_DOWN;

// Everything queued, in order.
std::vector<wiimote_t> drain(struct remote_logic *l)
{
	std::vector<wiimote_t> out;
	wiimote_t rec;
	// The same record is used for every delivery, so each copy carries on the fields that earlier
	// events set. Zeroing it first gives a known value to fields that no event has touched yet.
	memset(&rec, 0, sizeof(rec));
	while (record_deliver(&l->events, &rec))
		out.push_back(rec);
	// The delivery that finds the queue empty resets the event, so a caller cannot take the last
	// one for a new one.
	EXPECT_EQ(rec.event, WIIUSE_NONE);
	return out;
}

struct remote_logic connected_remote(const char *szExtension)
{
	// Leaves the status event queued: a test that wants only its own events has to drain it first.
	// 100 is the battery in percent.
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
	// The expected mask is 0 for a key that is no core button. 1000 lies above KEY_MAX, 0x2ff, so
	// codes outside the range of evdev keys must be answered as well.
	const Row rows[] = {
		{KEY_LEFT, WIIMOTE_BUTTON_LEFT},
		{KEY_RIGHT, WIIMOTE_BUTTON_RIGHT},
		{KEY_UP, WIIMOTE_BUTTON_UP},
		{KEY_DOWN, WIIMOTE_BUTTON_DOWN},
		{BTN_A, WIIMOTE_BUTTON_A},
		{BTN_B, WIIMOTE_BUTTON_B},
		{KEY_NEXT, WIIMOTE_BUTTON_PLUS},
		{KEY_PREVIOUS, WIIMOTE_BUTTON_MINUS},
		{BTN_MODE, WIIMOTE_BUTTON_HOME},
		{BTN_1, WIIMOTE_BUTTON_ONE},
		{BTN_2, WIIMOTE_BUTTON_TWO},
		// Keys of other devices (the expansions' buttons) are no buttons of the
		// record.
		{BTN_X, 0},
		{BTN_Y, 0},
		{BTN_TL, 0},
		{BTN_TR, 0},
		{BTN_TL2, 0},
		{BTN_TR2, 0},
		{BTN_C, 0},
		{BTN_Z, 0},
		{KEY_ENTER, 0},
		{1000, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.code);
		EXPECT_EQ(remote_button_of_key(row.code), row.wButton);
	}

	// The codes read back after a drop are exactly the mapped ones.
	unsigned count = 0;
	// The list and the mapping must agree: a button missing from the list would be lost when the
	// keys are read back after a drop.
	const unsigned *codes = remote_core_keys(&count);
	uint16_t wAll = 0;
	for (unsigned i = 0; i < count; ++i) {
		EXPECT_NE(remote_button_of_key(codes[i]), 0) << codes[i];
		wAll |= remote_button_of_key(codes[i]);
	}
	// Eleven codes cover the eleven bits of 0x1f9f, so no button is left out and no code is wasted
	// on a repeated one.
	EXPECT_EQ(count, 11u);
	EXPECT_EQ(wAll, 0x1f9f);
}

// Key events (k), SYN_REPORT with its value (syn), the SYN_REPORT 1 with
// which the input core cuts a report too big for one batch (cut: what
// follows has the same time), a drop after which the device's key state is
// the given word (drop), the device read to its end for now (paused), the
// end of the grace of a held frame (grace), and the remote going away
// (gone).  Every SYN_REPORT the driver sends ends its time; what follows a
// cut has the cut's time until next() moves on.
struct Step {
	enum { KEY, SYN, CUT, NEXT, DROP, PAUSED, GRACE, GONE } what;
	// The key code for KEY, but the button word for DROP; the other kinds leave it 0.
	unsigned code;
	// For KEY 1 is a press, 0 a release and 2 an auto-repeat; for SYN it is the value of the
	// SYN_REPORT.
	int32_t value;
};
Step k(unsigned code, int32_t value)
{
	return {Step::KEY, code, value};
}
Step syn(int32_t value = 0)
{
	return {Step::SYN, 0, value};
}
Step cut()
{
	// Carries the same value as syn(1). The difference is in the clock of the test loop, which a
	// CUT does not move, so the keys after it have the time of the keys before it.
	return {Step::CUT, 0, 1};
}
Step next()
{
	return {Step::NEXT, 0, 0};
}
Step drop(uint16_t keys)
{
	// Takes masks, such as DOWN|ONE, and not key codes.
	return {Step::DROP, keys, 0};
}
Step paused()
{
	return {Step::PAUSED, 0, 0};
}
Step grace()
{
	return {Step::GRACE, 0, 0};
}
Step gone()
{
	return {Step::GONE, 0, 0};
}

struct Words {
	uint16_t btns;
	uint16_t held;
	// Most expected rows are button events, so a row may give just its two words.
	WIIUSE_EVENT_TYPE event = WIIUSE_EVENT;
};
// The zeros are placeholders: the test loop does not compare the words of a disconnect.
const Words kDisconnect = {0, 0, WIIUSE_UNEXPECTED_DISCONNECT};

// Eight or more keys: a report the input core cuts.
std::vector<Step> keys(std::initializer_list<unsigned> codes, int32_t value)
{
	std::vector<Step> steps;
	for (unsigned code : codes)
		steps.push_back(k(code, value));
	return steps;
}
// Lets a long sequence be joined from parts. A bare brace list cannot be an operand of +, which is
// why the tables spell out std::vector<Step>. The left side is taken by value and extended, so the
// parts stay as they were.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
// The eleven core buttons less TWO, ONE and B leave eight, the number of changes at which the
// input core cuts a report.
const uint16_t kEight = 0x1f9f & ~(WIIMOTE_BUTTON_TWO | WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_B);
// Must name the same buttons as kEight, since the steps come from this list and the expected words
// from the mask.
const std::initializer_list<unsigned> kEightKeys = {KEY_LEFT, KEY_RIGHT, KEY_UP,       KEY_DOWN,
                                                    BTN_A,    KEY_NEXT,  KEY_PREVIOUS, BTN_MODE};
// The driver reports HOME last: a cut part without it may have a rest.
const uint16_t kEightNoHome = (kEight & ~HOME) | B;
const std::initializer_list<unsigned> kEightKeysNoHome = {KEY_LEFT, KEY_RIGHT, KEY_UP,       KEY_DOWN,
                                                          BTN_A,    KEY_NEXT,  KEY_PREVIOUS, BTN_B};

// A frame becomes a report when its SYN_REPORT comes, and held is the word before it ANDed with
// the word after it. With A|B down, a frame that releases A and presses UP gives B|UP with held B.
// A frame need not change the word to count: the auto-repeat of A gives a second report, A with
// held A.
TEST(RemoteLogic, FramesBecomeButtonEventsWithHeldWords)
{
	struct Case {
		const char *szName;
		// Played in order against one remote whose keys all start released. A release of a key
		// that is already up still counts as a change, which one of the cut cases uses.
		std::vector<Step> steps;
		// All events expected from the steps, in order; an empty list means that nothing may be
		// queued at all.
		std::vector<Words> want;
	};
	// SYN_REPORT 1 leaves open whether a frame is complete. Releases alone may be the input core
	// letting go of the keys as the device vanishes: they are held, reported once the grace ends
	// or a frame with another time comes, and dropped if the remote goes. A frame with a press
	// cannot be that, so it is reported even then. If it lacks HOME it first waits for a rest;
	// keys with the same time join it, so eight presses, a pause and HOME make one report of nine
	// buttons.
	const Case cases[] = {
		{"press and release", {k(BTN_A, 1), syn(), k(BTN_A, 0), syn()}, {{A, 0}, {0, 0}}},
		{"keys of one frame are one report", {k(KEY_RIGHT, 1), k(BTN_1, 1), syn()}, {{RIGHT | ONE, 0}}},
		{"frames split reports",
	         {k(KEY_RIGHT, 1), syn(), k(BTN_1, 1), syn()},
	         {{RIGHT, 0}, {RIGHT | ONE, RIGHT}}},
		{"HOME is not held in its first report, held after",
	         {k(BTN_MODE, 1), syn(), k(KEY_UP, 1), syn(), k(KEY_UP, 0), syn(), k(BTN_MODE, 0), syn(),
	          k(BTN_MODE, 1), syn()},
	         {{HOME, 0}, {HOME | UP, HOME}, {HOME, HOME}, {0, 0}, {HOME, 0}}},
		{"held is what was down before and still is",
	         {k(BTN_A, 1), k(BTN_B, 1), syn(), k(BTN_A, 0), k(KEY_UP, 1), syn()},
	         {{A | B, 0}, {B | UP, B}}},
		{"an auto-repeat is a button down", {k(BTN_A, 1), syn(), k(BTN_A, 2), syn()}, {{A, 0}, {A, A}}},
		{"no keys, no event", {syn(), syn(), syn(1), paused(), grace()}, {}},
		{"a frame without SYN_REPORT is no report yet", {k(BTN_A, 1), paused(), grace()}, {}},
		{"keys the remote's core does not have make no report",
	         {k(BTN_X, 1), syn(), k(BTN_TR2, 1), syn(), k(BTN_Y, 0), syn(1), paused(), grace()},
	         {}},
		{"a key the core lacks does not split a report",
	         {k(BTN_A, 1), k(BTN_X, 1), k(BTN_B, 1), syn()},
	         {{A | B, 0}}},
		// Reports the input core cuts after 8 changes.
		{"8 changes with presses: a report as soon as nothing more is read",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), paused()},
	         {{kEight, 0}}},
		{"8 presses without HOME wait for a rest, and are a report when the wait ends",
	         keys(kEightKeysNoHome, 1) + std::vector<Step>{cut(), paused(), grace()},
	         {{kEightNoHome, 0}}},
		{"the rest of a cut report that waited joins it",
	         keys(kEightKeysNoHome, 1) + std::vector<Step>{cut(), paused(), k(BTN_MODE, 1), syn()},
	         {{kEightNoHome | HOME, 0}}},
		{"8 releases are a report when the grace ends",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), paused(), next()} + keys(kEightKeys, 0) +
	                 std::vector<Step>{cut(), paused(), grace()},
	         {{kEight, 0}, {0, 0}}},
		{"8 releases are a report when another frame comes",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), next()} + keys(kEightKeys, 0) +
	                 std::vector<Step>{cut(), paused(), next(), k(BTN_2, 1), syn()},
	         {{kEight, 0}, {0, 0}, {WIIMOTE_BUTTON_TWO, 0}}},
		{"9 changes over two frames are one report",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), k(BTN_1, 1), syn()},
	         {{kEight | ONE, 0}}},
		{"11 releases over two frames are one report",
	         keys(kEightKeys, 1) + std::vector<Step>{k(BTN_1, 1), k(BTN_2, 1), k(BTN_B, 1), syn()} +
	                 keys(kEightKeys, 0) + std::vector<Step>{cut(), k(BTN_1, 0), k(BTN_2, 0), k(BTN_B, 0), syn()},
	         {{0x1f9f, 0}, {0, 0}}},
		{"a cut report continued after a pause is still one report",
	         keys(kEightKeys, 0) + std::vector<Step>{cut(), paused(), k(BTN_1, 1), syn(), paused()},
	         {{ONE, 0}}},
		// The input core releases the keys still down as the device goes: its
		// frame ends with SYN_REPORT 1, and the device hangs up.
		{"the input core's release is no report",
	         {k(KEY_DOWN, 1), syn(), k(KEY_DOWN, 0), syn(1), paused(), gone()},
	         {{DOWN, 0}, kDisconnect}},
		{"the input core's release, the hang-up read at once",
	         {k(KEY_DOWN, 1), k(BTN_1, 1), syn(), k(KEY_DOWN, 0), k(BTN_1, 0), syn(1), gone()},
	         {{DOWN | ONE, 0}, kDisconnect}},
		{"a release of 9 keys as the device goes is no report",
	         keys(kEightKeys, 1) + std::vector<Step>{k(BTN_1, 1), syn()} + keys(kEightKeys, 0) +
	                 std::vector<Step>{cut(), k(BTN_1, 0), syn(1), paused(), gone()},
	         {{kEight | ONE, 0}, kDisconnect}},
		{"a cut frame that presses is a report even as the device goes",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), gone()},
	         {{kEight, 0}, kDisconnect}},
		{"a frame cut off by the removal is no report",
	         {k(KEY_UP, 1), syn(), k(BTN_A, 1), gone()},
	         {{UP, 0}, kDisconnect}},
		// After a drop the word is the device's real one, once; the frame that
		// was in progress is lost with the dropped events.
		{"a drop makes the real word a report",
	         {k(KEY_DOWN, 1), syn(), k(BTN_1, 1), drop(DOWN | ONE), k(BTN_A, 1), syn()},
	         {{DOWN, 0}, {DOWN | ONE, DOWN}, {DOWN | ONE | A, DOWN | ONE}}},
		{"a drop that changed nothing makes no report",
	         {k(KEY_DOWN, 1), syn(), drop(DOWN), k(KEY_DOWN, 0), syn()},
	         {{DOWN, 0}, {0, 0}}},
		{"a drop that lost a release",
	         {k(KEY_DOWN, 1), k(BTN_1, 1), syn(), drop(ONE)},
	         {{DOWN | ONE, 0}, {ONE, ONE}}},
		{"the frame in progress at a drop is dropped", {k(BTN_A, 1), drop(0), syn()}, {}},
		{"a held frame at a drop is dropped",
	         keys(kEightKeys, 1) + std::vector<Step>{cut(), drop(kEight), paused(), grace()},
	         {{kEight, 0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		// Each case starts from a new remote, since held frames and the last word would otherwise
		// run over into the next one.
		struct remote_logic l = connected_remote("none");
		drain(&l); // the status
		// The time given to the events. The logic joins the parts of a cut report by equal times,
		// so the loop must move it exactly where a new frame begins.
		uint64_t stamp = 1000;
		for (const Step &step : c.steps) {
			switch (step.what) {
			case Step::KEY:
				remote_key(&l, step.code, step.value, stamp);
				break;
			case Step::SYN:
				remote_sync(&l, step.value, stamp);
				// Moves the time after syn(1) too: there the frame is complete, as when the input
				// core releases the keys, and nothing that follows belongs to it.
				stamp += 10000;
				break;
			case Step::CUT:
				// The time stays, so the next keys read as the rest of this report.
				remote_sync(&l, 1, stamp);
				break;
			case Step::NEXT:
				// Ends the time of a cut frame without a SYN_REPORT, for a report of exactly eight
				// changes that has no rest.
				stamp += 10000;
				break;
			case Step::DROP:
				// Here code holds the button word the device has after the drop.
				remote_resync(&l, (uint16_t)step.code);
				break;
			case Step::PAUSED:
				// The answer, what the held frame waits for, is not used here;
				// AHeldFrameSaysWhatItWaitsFor checks it.
				remote_read_paused(&l);
				break;
			case Step::GRACE:
				// Stands for the end of the grace: a frame still held is now reported, and with
				// none held nothing happens.
				remote_flush(&l);
				break;
			case Step::GONE:
				remote_gone(&l);
				break;
			}
		}
		std::vector<wiimote_t> got = drain(&l);
		// Stops the test on a difference in number, because the loop below uses the index of got
		// for want as well.
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(got[i].event, c.want[i].event);
			if (c.want[i].event != WIIUSE_EVENT)
				continue;
			EXPECT_EQ(got[i].btns, c.want[i].btns);
			EXPECT_EQ(got[i].btns_held, c.want[i].held);
		}
	}
}

TEST(RemoteLogic, AHeldFrameSaysWhatItWaitsFor)
{
	struct Case {
		const char *szName;
		std::vector<Step> steps;
		enum remote_wait wait; // remote_read_paused() after the steps
		size_t reports;        // button events queued by then
	};
	// Releases alone wait for the hang-up, a frame with a press waits for a rest, and a change of
	// HOME ends the wait for a rest because HOME comes last. The change may be a release: HOME up
	// with B down waits for nothing and makes the second report. It has to be in the held frame
	// itself, so HOME pressed one report earlier does not help, and a release of HOME alone still
	// waits for the hang-up.
	const Case cases[] = {
		{"nothing", {}, REMOTE_WAIT_NONE, 0},
		{"a report", {k(BTN_A, 1), syn()}, REMOTE_WAIT_NONE, 1},
		{"a release ended by the core", {k(BTN_A, 1), syn(), k(BTN_A, 0), syn(1)}, REMOTE_WAIT_HANGUP, 1},
		{"a release of HOME ended by the core",
	         {k(BTN_MODE, 1), syn(), k(BTN_MODE, 0), syn(1)},
	         REMOTE_WAIT_HANGUP,
	         1},
		{"presses without HOME ended by the core", keys(kEightKeysNoHome, 1) + std::vector<Step>{cut()},
	         REMOTE_WAIT_REST, 0},
		{"presses with HOME ended by the core", keys(kEightKeys, 1) + std::vector<Step>{cut()},
	         REMOTE_WAIT_NONE, 1},
		{"presses and a release of HOME ended by the core",
	         {k(BTN_MODE, 1), syn(), k(BTN_MODE, 0), k(BTN_B, 1), syn(1)},
	         REMOTE_WAIT_NONE,
	         2},
		{"presses and releases ended by the core",
	         {k(BTN_A, 1), syn(), k(BTN_A, 0), k(BTN_B, 1), syn(1)},
	         REMOTE_WAIT_REST,
	         1},
		{"HOME in an earlier report does not end a later wait",
	         {k(BTN_MODE, 1), syn(), k(BTN_B, 1), syn(1)},
	         REMOTE_WAIT_REST,
	         1},
		{"a cut report ended by its driver", keys(kEightKeys, 0) + std::vector<Step>{cut(), syn()},
	         REMOTE_WAIT_NONE, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.szName);
		struct remote_logic l = connected_remote("none");
		drain(&l); // the status
		uint64_t stamp = 5;
		for (const Step &step : c.steps) {
			if (step.what == Step::KEY) {
				remote_key(&l, step.code, step.value, stamp);
			} else {
				// Serves SYN and CUT alike; the cases of this table must not use other kinds of
				// step, as they would be passed on as a SYN_REPORT.
				remote_sync(&l, step.value, stamp);
				if (step.what == Step::SYN)
					stamp += 10000;
			}
		}
		// Has to come before the drain: the call itself queues a frame that waits for nothing, and
		// reports counts that one too.
		EXPECT_EQ(remote_read_paused(&l), c.wait);
		EXPECT_EQ(drain(&l).size(), c.reports);
	}
}

TEST(RemoteLogic, StatusAfterConnecting)
{
	struct Case {
		int battery_percent;
		const char *szExtension;
		float battery_level;
		int32_t exp_type;
	};
	// The percentage is kept within 0 to 100: -1 gives 0.0 and 150 gives 1.0. A newline after the
	// extension's name is ignored, and a name that is missing or not one of the three known ones
	// counts as no expansion, without holding back the status.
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
		// Connecting reports no buttons, since no frame has been seen yet.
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
		// Successive readings of the extension's name, a null pointer standing for one that could
		// not be read.
		std::vector<const char *> changes;
		std::vector<Want> want;
	};
	// Only a change of the known type makes events. Going straight from nunchuk to classic gives
	// two, the removal first, with EXP_NONE between them. Unknown names count as none: after
	// nunchuk, "unknown" already reports the removal, and the "none" after it adds nothing. Names
	// must match whole, so "nunchu" is not a nunchuk, while "nunchuk\n" and "nunchuk" are the same
	// and report one insertion.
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
		// Takes the status out, so that got below holds only what the changes caused.
		ASSERT_EQ(drain(&l).size(), 1u);
		for (const char *change : c.changes)
			remote_extension(&l, change);
		std::vector<wiimote_t> got = drain(&l);
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(got[i].event, c.want[i].event);
			// Checks the type as of each event and not the final one: a removal must show EXP_NONE
			// even if the next expansion is already queued behind it.
			EXPECT_EQ(got[i].exp.type, c.want[i].exp_type);
			EXPECT_EQ(got[i].state, WIIMOTE_STATE_CONNECTED);
		}
	}
}

// An expansion's input device added or removed, by its NAME property.
TEST(RemoteLogic, ExpansionDevicesComeAndGo)
{
	struct Change {
		const char *szAction, *szName;
	};
	struct Case {
		const char *szAtConnect;
		std::vector<Change> changes;
		std::vector<WIIUSE_EVENT_TYPE> want;
		int32_t exp_type; // the record's at the end
	};
	// The quotation marks are part of the property's value, and a name without them is not
	// recognised.
	const char *szNunchuk = "\"Nintendo Wii Remote Nunchuk\"";
	const char *szClassic = "\"Nintendo Wii Remote Classic Controller\"";
	const char *szGuitar = "\"Nintendo Wii Remote Guitar\"";
	// An added device replaces the current expansion, and a removed one counts only if it is the
	// current one. From guitar, adding the classic reports both the guitar's removal and the
	// classic's insertion, so the late removal of the guitar finds the classic in place and must
	// not take it away. Adding the type that is already there makes no event.
	const Case cases[] = {
		{"none", {{"add", szNunchuk}}, {WIIUSE_NUNCHUK_INSERTED}, EXP_NUNCHUK},
		{"none",
	         {{"add", szClassic}, {"remove", szClassic}},
	         {WIIUSE_CLASSIC_CTRL_INSERTED, WIIUSE_CLASSIC_CTRL_REMOVED},
	         EXP_NONE},
		{"guitar",
	         {{"remove", szGuitar}, {"add", szClassic}},
	         {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, WIIUSE_CLASSIC_CTRL_INSERTED},
	         EXP_CLASSIC},
		// The old one's removal heard after its successor came: no change.
		{"guitar",
	         {{"add", szClassic}, {"remove", szGuitar}},
	         {WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, WIIUSE_CLASSIC_CTRL_INSERTED},
	         EXP_CLASSIC},
		{"nunchuk", {{"remove", szClassic}, {"add", szNunchuk}}, {}, EXP_NUNCHUK},
		// The remote's own devices, unreported expansions, names not quoted
		// or cut, other actions, nothing readable.
		{"nunchuk",
	         {{"remove", "\"Nintendo Wii Remote\""},
	          {"remove", "\"Nintendo Wii Remote Accelerometer\""},
	          {"add", "\"Nintendo Wii Remote Drums\""},
	          {"add", "\"Nintendo Wii Remote Motion Plus\""},
	          {"add", "Nintendo Wii Remote Classic Controller"},
	          {"add", "\"Nintendo Wii Remote Classic\""},
	          {"add", "\""},
	          {"change", szClassic},
	          {"bind", szClassic},
	          {nullptr, szClassic},
	          {"add", nullptr}},
	         {},
	         EXP_NUNCHUK},
	};
	for (const Case &c : cases) {
		std::string trace = std::string(c.szAtConnect) + " then";
		for (const Change &change : c.changes)
			trace += std::string(" ") + (change.szAction ? change.szAction : "(none)") + " " +
			         (change.szName ? change.szName : "(none)");
		SCOPED_TRACE(trace);
		struct remote_logic l = connected_remote(c.szAtConnect);
		ASSERT_EQ(drain(&l).size(), 1u);
		for (const Change &change : c.changes)
			remote_expansion_device(&l, change.szAction, change.szName);
		std::vector<wiimote_t> got = drain(&l);
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); ++i)
			EXPECT_EQ(got[i].event, c.want[i]) << i;
		// Looks at the state kept beside the queue, which also covers the cases that queue no
		// event and so would show nothing in a delivered record.
		EXPECT_EQ(l.events.latest.exp_type, c.exp_type);
	}
}

TEST(RemoteLogic, DisconnectOnceThenSilence)
{
	struct remote_logic l = connected_remote("nunchuk");
	drain(&l);
	remote_key(&l, KEY_UP, 1, 1);
	remote_sync(&l, 0, 1);
	remote_key(&l, BTN_A, 1, 2); // a frame cut off by the removal
	// The A pressed at time 2 has had no SYN_REPORT, so it is lost and only UP comes before the
	// disconnect.
	remote_gone(&l);

	std::vector<wiimote_t> got = drain(&l);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].event, WIIUSE_EVENT);
	EXPECT_EQ(got[0].btns, UP);
	EXPECT_EQ(got[1].event, WIIUSE_UNEXPECTED_DISCONNECT);
	EXPECT_EQ(got[1].state & WIIMOTE_STATE_CONNECTED, 0);

	// Whatever comes after is not reported.
	remote_key(&l, BTN_B, 1, 3);
	remote_sync(&l, 0, 3);
	remote_resync(&l, B);
	remote_extension(&l, "none");
	// Not even a new connect wakes a remote that has gone: the state is final until
	// remote_logic_init().
	remote_connected(&l, 50, "classic");
	remote_gone(&l);
	EXPECT_TRUE(drain(&l).empty());
}

TEST(RemoteLogic, NeverConnectedRemoteGoesSilently)
{
	struct remote_logic l;
	remote_logic_init(&l);
	remote_gone(&l);
	// Being gone is remembered although no disconnect was reported, so a connect that comes too
	// late stays silent as well.
	remote_connected(&l, 50, "none");
	EXPECT_TRUE(drain(&l).empty());
}

TEST(RemoteLogic, FullQueueDropsEventsButNeverTheDisconnect)
{
	struct remote_logic l = connected_remote("none");
	// Two places are taken off at this point: one for the status still queued, one kept back for
	// the disconnect.
	EXPECT_EQ(record_room(&l.events), (unsigned)RECORD_QUEUE_SIZE - 2);
	for (long t = 1; t <= 2 * RECORD_QUEUE_SIZE; ++t) {
		// An odd t presses A and an even one releases it, each in a frame of its own. Every round
		// is therefore a report, twice as many as the queue has places.
		remote_key(&l, BTN_A, (int32_t)(t % 2), (uint64_t)t);
		remote_sync(&l, 0, (uint64_t)t);
	}
	EXPECT_EQ(record_room(&l.events), 0u);
	// Uses the place kept back, which is why the disconnect gets in although the room is 0.
	remote_gone(&l);

	std::vector<wiimote_t> got = drain(&l);
	// One status, RECORD_QUEUE_SIZE - 2 button reports and the disconnect fill the queue exactly;
	// the later button reports were dropped.
	ASSERT_EQ(got.size(), (size_t)RECORD_QUEUE_SIZE);
	EXPECT_EQ(got.front().event, WIIUSE_STATUS);
	EXPECT_EQ(got[1].event, WIIUSE_EVENT);
	EXPECT_EQ(got[1].btns, A); // the oldest reports are kept
	EXPECT_EQ(got.back().event, WIIUSE_UNEXPECTED_DISCONNECT);
	// An empty queue still offers one place less than its size, the one for the disconnect.
	EXPECT_EQ(record_room(&l.events), (unsigned)RECORD_QUEUE_SIZE - 1);
}

TEST(RemoteLogic, FieldsChangeWithTheEventDelivered)
{
	struct remote_logic l;
	remote_logic_init(&l);
	remote_connected(&l, 40, "none");
	remote_key(&l, BTN_B, 1, 1);
	remote_sync(&l, 0, 1);
	// All three events are queued before the first is delivered, so a record filled from the
	// newest state would show B and the classic too early.
	remote_extension(&l, "classic");

	wiimote_t rec;
	memset(&rec, 0, sizeof(rec));
	// Two fields that belong to the caller, set to values that the end of the test looks for
	// again.
	rec.leds = WIIMOTE_LED_3;
	rec.unid = 7;

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_STATUS);
	EXPECT_EQ(rec.btns, 0); // the report is still queued
	EXPECT_EQ(rec.exp.type, EXP_NONE);

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_EVENT);
	EXPECT_EQ(rec.btns, B);
	// The classic is known to the logic by now, but its event is still in the queue.
	EXPECT_EQ(rec.exp.type, EXP_NONE);

	ASSERT_TRUE(record_deliver(&l.events, &rec));
	EXPECT_EQ(rec.event, WIIUSE_CLASSIC_CTRL_INSERTED);
	EXPECT_EQ(rec.exp.type, EXP_CLASSIC);
	EXPECT_EQ(rec.btns, B); // fields the event is not about stay

	EXPECT_FALSE(record_deliver(&l.events, &rec));
	// A delivery from an empty queue changes the event and leaves the other fields as the last
	// events set them.
	EXPECT_EQ(rec.event, WIIUSE_NONE);
	EXPECT_EQ(rec.btns, B);
	EXPECT_EQ(rec.exp.type, EXP_CLASSIC);
	EXPECT_FLOAT_EQ(rec.battery_level, 0.4f);
	// The library never writes what the queue does not carry.
	EXPECT_EQ(rec.leds, WIIMOTE_LED_3);
	EXPECT_EQ(rec.unid, 7);
}

} // namespace
