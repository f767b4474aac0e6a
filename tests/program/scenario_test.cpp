// The program end to end: the scripted controller library on one side, a
// real port on the other, checked by the exact bytes on standard output, on
// the serial line and in the library's call log.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "harness/run.h"

namespace {

// ---------------------------------------------------------------------------
// Building scripts and expectations

struct Button {
	const char *name;
	unsigned mask;
};

// In the order the program echoes them.
const Button kButtons[] = {
	{"A", 0x0008},     {"B", 0x0004},    {"UP", 0x0800},  {"DOWN", 0x0400}, {"LEFT", 0x0100}, {"RIGHT", 0x0200},
	{"MINUS", 0x0010}, {"PLUS", 0x1000}, {"ONE", 0x0002}, {"TWO", 0x0001},  {"HOME", 0x0080},
};

unsigned mask_of(const std::vector<std::string> &names)
{
	unsigned mask = 0;
	for (const std::string &name : names) {
		bool known = false;
		for (const Button &b : kButtons) {
			if (name == b.name) {
				mask |= b.mask;
				known = true;
			}
		}
		EXPECT_TRUE(known) << "no button " << name;
	}
	return mask;
}

std::string hex(unsigned v)
{
	char text[16];
	snprintf(text, sizeof text, "0x%04x", v);
	return text;
}

// A button event of slot `slot` with `down` in btns and `held` in btns_held.
std::string press(int slot, const std::vector<std::string> &down, const std::vector<std::string> &held = {})
{
	return "poll\nslot " + std::to_string(slot) + " WIIUSE_EVENT btns=" + hex(mask_of(down)) +
	       " held=" + hex(mask_of(held)) + "\n";
}

// The event block the program prints for `down`, in echo order.
std::string event_block(int id, const std::vector<std::string> &down)
{
	std::string text = "\n\n--- EVENT [id " + std::to_string(id) + "] ---\n";
	unsigned mask = mask_of(down);
	for (const Button &b : kButtons) {
		if (mask & b.mask)
			text += std::string(b.name) + " pressed\n";
	}
	return text;
}

std::string start(int found, int connected)
{
	return "find " + std::to_string(found) + "\nconnect " + std::to_string(connected) + "\n";
}

const char kConnectedOne[] = "Connected to 1 wiimotes (of 1 found).\n";

// The calls the program makes from start-up to its first poll.
const char kStartupCalls[] = "wiiuse_init(4)\n"
			     "wiiuse_find(4, 5)\n"
			     "wiiuse_connect(4)\n"
			     "wiiuse_set_leds(#0, 0x10)\n"
			     "wiiuse_set_leds(#1, 0x20)\n"
			     "wiiuse_set_leds(#2, 0x40)\n"
			     "wiiuse_set_leds(#3, 0x80)\n"
			     "wiiuse_rumble(#0, 1)\n"
			     "wiiuse_rumble(#1, 1)\n"
			     "wiiuse_rumble(#0, 0)\n"
			     "wiiuse_rumble(#1, 0)\n";

// The full call log of a run through `polls` polls to the end of the script.
std::string calls_after_polls(int polls)
{
	std::string text = kStartupCalls;
	for (int i = 0; i <= polls; ++i)
		text += "wiiuse_poll(4)\n";
	return text + "end of script\n";
}

int count_polls(const std::string &script)
{
	int n = 0;
	for (size_t pos = 0; (pos = script.find("poll", pos)) != std::string::npos; pos += 4) {
		if (pos == 0 || script[pos - 1] == '\n')
			++n;
	}
	return n;
}

void expect_clean_exit(const RunResult &run)
{
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.err;
	EXPECT_EQ(run.err, "");
}

// Runs one remote through `polls` and checks all three outputs.
void expect_run(const std::string &polls, const std::string &out, const std::string &serial, Port port = Port::Present)
{
	RunResult run = run_scripted(start(1, 1) + polls, port);
	expect_clean_exit(run);
	EXPECT_EQ(run.out, kConnectedOne + out);
	EXPECT_EQ(run.serial, serial);
	EXPECT_EQ(call_texts(run), calls_after_polls(count_polls(polls)));
}

// ---------------------------------------------------------------------------
// Start-up

// The two early ends: the run stops at once with its message and status 0,
// before any greeting or poll.
TEST(Startup, EndsEarlyWhenNothingIsFoundOrConnects)
{
	struct Case {
		int found, connected;
		const char *out;
		const char *calls;
	};
	const Case cases[] = {
		{0, 0, "No wiimotes found.", "wiiuse_init(4)\nwiiuse_find(4, 5)\n"},
		{0, 3, "No wiimotes found.", "wiiuse_init(4)\nwiiuse_find(4, 5)\n"},
		{2, 0, "Failed to connect to any wiimote.\n", "wiiuse_init(4)\nwiiuse_find(4, 5)\nwiiuse_connect(4)\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.out);
		RunResult run = run_scripted(start(c.found, c.connected) + "poll\n", Port::Present);
		expect_clean_exit(run);
		EXPECT_EQ(run.out, c.out);
		EXPECT_EQ(run.serial, "");
		EXPECT_EQ(call_texts(run), c.calls);
	}
}

TEST(Startup, GreetsAllFourSlotsWhateverConnected)
{
	struct Case {
		int found, connected;
		const char *line;
	};
	const Case cases[] = {
		{1, 1, "Connected to 1 wiimotes (of 1 found).\n"},
		{4, 4, "Connected to 4 wiimotes (of 4 found).\n"},
		{3, 2, "Connected to 2 wiimotes (of 3 found).\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		RunResult run = run_scripted(start(c.found, c.connected), Port::Present);
		expect_clean_exit(run);
		EXPECT_EQ(run.out, c.line);
		EXPECT_EQ(run.serial, "");
		EXPECT_EQ(call_texts(run), calls_after_polls(0));
	}
}

TEST(Startup, RumbleLastsTwoHundredMilliseconds)
{
	RunResult run = run_scripted(start(1, 1), Port::Present);
	expect_clean_exit(run);
	long on = -1, off = -1;
	for (const Call &call : run.calls) {
		if (call.text == "wiiuse_rumble(#1, 1)")
			on = call.ms;
		if (call.text == "wiiuse_rumble(#0, 0)")
			off = call.ms;
	}
	ASSERT_GE(on, 0);
	ASSERT_GE(off, 0);
	EXPECT_GE(off - on, 200);
	EXPECT_LT(off - on, 400);
}

// ---------------------------------------------------------------------------
// Drive commands

// Every entry of the command table, each the first event after start.
TEST(Commands, EveryEntryOfTheTable)
{
	struct Case {
		std::vector<std::string> down;
		const char *command;
	};
	const Case cases[] = {
		{{"RIGHT", "UP", "ONE", "TWO"}, "h11751350000000"},
		{{"RIGHT", "UP", "ONE"}, "h11251250000000"},
		{{"RIGHT", "UP"}, "h10751150000000"},
		{{"RIGHT", "DOWN", "ONE", "TWO"}, "h13501175000000"},
		{{"RIGHT", "DOWN", "ONE"}, "h12501125000000"},
		{{"RIGHT", "DOWN"}, "h11501075000000"},
		{{"LEFT", "UP", "ONE", "TWO"}, "h01750350000000"},
		{{"LEFT", "UP", "ONE"}, "h01250250000000"},
		{{"LEFT", "UP"}, "h00750150000000"},
		{{"LEFT", "DOWN", "ONE", "TWO"}, "h03500175000000"},
		{{"LEFT", "DOWN", "ONE"}, "h02500125000000"},
		{{"LEFT", "DOWN"}, "h01500075000000"},
		{{"RIGHT", "ONE", "TWO"}, "h13501350000000"},
		{{"RIGHT", "ONE"}, "h12501250000000"},
		{{"RIGHT"}, "h11501150000000"},
		{{"LEFT", "ONE", "TWO"}, "h03500350000000"},
		{{"LEFT", "ONE"}, "h02500250000000"},
		{{"LEFT"}, "h01500150000000"},
		{{"DOWN", "ONE", "TWO"}, "h11750175000000"},
		{{"DOWN", "ONE"}, "h11250125000000"},
		{{"DOWN"}, "h10750075000000"},
		{{"UP", "ONE", "TWO"}, "h01751175000000"},
		{{"UP", "ONE"}, "h01251125000000"},
		{{"UP"}, "h00751075000000"},
		{{"ONE", "TWO"}, "h00000000000000"},
		{{"ONE"}, "h00000000000000"},
		{{}, "h00000000000000"},
		{{"HOME"}, "p00000000000000"},
		// Pattern order decides when opposite directions are down together.
		{{"RIGHT", "LEFT"}, "h11501150000000"},
		{{"UP", "DOWN", "ONE"}, "h11250125000000"},
		{{"RIGHT", "UP", "DOWN"}, "h10751150000000"},
		{{"LEFT", "UP", "DOWN", "ONE", "TWO"}, "h01750350000000"},
		// TWO alone is the slow tier.
		{{"RIGHT", "TWO"}, "h11501150000000"},
		{{"UP", "TWO"}, "h00751075000000"},
		// A, B, MINUS and PLUS are echoed and take no part.
		{{"A", "B", "MINUS", "PLUS", "RIGHT", "ONE"}, "h12501250000000"},
		{{"A", "B", "MINUS", "PLUS"}, "h00000000000000"},
		// A fresh HOME press wins over everything else down.
		{{"HOME", "RIGHT", "UP", "ONE", "TWO"}, "p00000000000000"},
	};
	for (const Case &c : cases) {
		std::string names;
		for (const std::string &n : c.down)
			names += n + " ";
		SCOPED_TRACE(names + "-> " + c.command);
		expect_run(press(0, c.down), event_block(1, c.down), c.command);
	}
}

TEST(Commands, EchoListsEveryButtonDownInFixedOrder)
{
	expect_run(press(0, {"HOME", "TWO", "ONE", "PLUS", "MINUS", "RIGHT", "LEFT", "DOWN", "UP", "B", "A"}, {"HOME"}),
	           "\n\n--- EVENT [id 1] ---\n"
	           "A pressed\nB pressed\nUP pressed\nDOWN pressed\nLEFT pressed\nRIGHT pressed\n"
	           "MINUS pressed\nPLUS pressed\nONE pressed\nTWO pressed\nHOME pressed\n",
	           "h11751350000000"); // RIGHT and UP match first; ONE and TWO: fast
}

// Sequences of button events through the change filter.
TEST(Commands, ChangeFilter)
{
	struct Case {
		const char *name;
		std::string polls;
		std::string out;
		std::string serial;
	};
	const Case cases[] = {
		{"the walkthrough: ONE held, RIGHT pressed then released",
	         press(0, {"ONE"}) + press(0, {"ONE", "RIGHT"}, {"ONE"}) + press(0, {"ONE"}, {"ONE"}),
	         event_block(1, {"ONE"}) + "\n\n--- EVENT [id 1] ---\nRIGHT pressed\nONE pressed\n" +
	                 event_block(1, {"ONE"}),
	         "h00000000000000h12501250000000h00000000000000"},
		{"the same selection again is sent once",
	         press(0, {"UP"}) + press(0, {"UP", "A"}, {"UP"}) + press(0, {"UP", "TWO"}, {"UP"}),
	         event_block(1, {"UP"}) + event_block(1, {"UP", "A"}) + event_block(1, {"UP", "TWO"}),
	         "h00751075000000"},
		{"HOME fresh, then held with a direction: the drive command follows",
	         press(0, {"HOME", "LEFT"}) + press(0, {"HOME", "LEFT"}, {"HOME", "LEFT"}),
	         event_block(1, {"HOME", "LEFT"}) + event_block(1, {"HOME", "LEFT"}), "p00000000000000h01500150000000"},
		{"HOME held with nothing else selects stop",
	         press(0, {"HOME"}) + press(0, {"HOME"}, {"HOME"}) + press(0, {"HOME"}, {"HOME"}),
	         event_block(1, {"HOME"}) + event_block(1, {"HOME"}) + event_block(1, {"HOME"}),
	         "p00000000000000h00000000000000"},
		{"a second fresh HOME press after release sends home again",
	         press(0, {"HOME"}) + press(0, {}) + press(0, {"HOME"}),
	         event_block(1, {"HOME"}) + event_block(1, {}) + event_block(1, {"HOME"}),
	         "p00000000000000h00000000000000p00000000000000"},
		{"two remotes share one command state",
	         press(0, {"RIGHT", "ONE"}) + press(1, {}) + press(0, {"RIGHT", "ONE"}, {"RIGHT", "ONE"}),
	         event_block(1, {"RIGHT", "ONE"}) + event_block(2, {}) + event_block(1, {"RIGHT", "ONE"}),
	         "h12501250000000h00000000000000h12501250000000"},
		{"events of several slots in one poll are handled in slot order",
	         "poll\nslot 3 WIIUSE_EVENT btns=0x0100 held=0\nslot 1 WIIUSE_EVENT btns=0x0200 held=0\n"
	         "slot 0 WIIUSE_EVENT btns=0x0800 held=0\n",
	         event_block(1, {"UP"}) + event_block(2, {"RIGHT"}) + event_block(4, {"LEFT"}),
	         "h00751075000000h11501150000000h01500150000000"},
		{"a poll that reports nothing leaves stale events alone",
	         press(0, {"DOWN"}) + "poll 0\nslot 0 WIIUSE_EVENT btns=0x0100\n" + press(0, {"DOWN"}, {"DOWN"}),
	         event_block(1, {"DOWN"}) + event_block(1, {"DOWN"}), "h10750075000000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expect_run(c.polls, c.out, c.serial);
	}
}

// ---------------------------------------------------------------------------
// Dispatch and reports

const char kStatusBlock[] = "\n\n--- CONTROLLER STATUS [wiimote id 1] ---\n"
			    "attachment:      0\n"
			    "speaker:         0\n"
			    "ir:              0\n"
			    "leds:            1 0 0 0\n"
			    "battery:         0.000000 %\n";

TEST(Reports, EventCodes)
{
	struct Case {
		const char *event;
		std::string out;
	};
	const Case cases[] = {
		{"WIIUSE_NONE", ""},
		{"WIIUSE_STATUS", kStatusBlock},
		{"WIIUSE_CONNECT", ""},
		{"WIIUSE_DISCONNECT", "\n\n--- DISCONNECTED [wiimote id 1] ---\n"},
		{"WIIUSE_UNEXPECTED_DISCONNECT", "\n\n--- DISCONNECTED [wiimote id 1] ---\n"},
		{"WIIUSE_READ_DATA", ""},
		{"WIIUSE_NUNCHUK_INSERTED", "Nunchuk inserted.\n"},
		{"WIIUSE_NUNCHUK_REMOVED", std::string(kStatusBlock) + "An expansion was removed.\n"},
		{"WIIUSE_CLASSIC_CTRL_INSERTED", "Classic controller inserted.\n"},
		{"WIIUSE_CLASSIC_CTRL_REMOVED", std::string(kStatusBlock) + "An expansion was removed.\n"},
		{"WIIUSE_GUITAR_HERO_3_CTRL_INSERTED",
	         std::string(kStatusBlock) + "Guitar Hero 3 controller inserted.\n"},
		{"WIIUSE_GUITAR_HERO_3_CTRL_REMOVED", std::string(kStatusBlock) + "An expansion was removed.\n"},
		// Codes the program has no name for (the largest an event field
		// can hold is 15).
		{"13", ""},
		{"15", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.event);
		// The buttons are set so that a stray handle_event would show.
		expect_run(std::string("poll\nslot 0 ") + c.event + " btns=0x0200\n", c.out, "");
	}
}

TEST(Reports, StatusBlockFields)
{
	struct Case {
		const char *fields;
		const char *out;
	};
	const Case cases[] = {
		{"unid=7 exp=1 state=0x180 leds=0x50 battery=0.5", "\n\n--- CONTROLLER STATUS [wiimote id 7] ---\n"
	                                                           "attachment:      1\n"
	                                                           "speaker:         1\n"
	                                                           "ir:              1\n"
	                                                           "leds:            1 0 1 0\n"
	                                                           "battery:         0.500000 %\n"},
		{"unid=-3 exp=3 state=0x100 leds=0xa0 battery=1", "\n\n--- CONTROLLER STATUS [wiimote id -3] ---\n"
	                                                          "attachment:      3\n"
	                                                          "speaker:         1\n"
	                                                          "ir:              0\n"
	                                                          "leds:            0 1 0 1\n"
	                                                          "battery:         1.000000 %\n"},
		{"unid=2 exp=2 state=0x7f leds=0x0f battery=0.25", "\n\n--- CONTROLLER STATUS [wiimote id 2] ---\n"
	                                                           "attachment:      2\n"
	                                                           "speaker:         0\n"
	                                                           "ir:              0\n"
	                                                           "leds:            0 0 0 0\n"
	                                                           "battery:         0.250000 %\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fields);
		expect_run(std::string("poll\nslot 0 WIIUSE_STATUS ") + c.fields + "\n", c.out, "");
	}
}

TEST(Reports, DisconnectWhileDrivingSendsNothing)
{
	expect_run(press(0, {"RIGHT", "ONE"}) + "poll\nslot 0 WIIUSE_UNEXPECTED_DISCONNECT\n" +
	                   press(0, {"RIGHT", "ONE"}, {"RIGHT", "ONE"}),
	           event_block(1, {"RIGHT", "ONE"}) + "\n\n--- DISCONNECTED [wiimote id 1] ---\n" +
	                   event_block(1, {"RIGHT", "ONE"}),
	           "h12501250000000");
}

TEST(Reports, ExpansionEventsLeaveTheCommandStateAlone)
{
	expect_run(press(0, {"UP"}) + "poll\nslot 0 WIIUSE_NUNCHUK_INSERTED exp=1\n" +
	                   "poll\nslot 0 WIIUSE_NUNCHUK_REMOVED exp=0\n" + press(0, {"UP"}, {"UP"}),
	           event_block(1, {"UP"}) + "Nunchuk inserted.\n" + kStatusBlock + "An expansion was removed.\n" +
	                   event_block(1, {"UP"}),
	           "h00751075000000");
}

// ---------------------------------------------------------------------------
// The serial port

// Without a usable port the program says nothing about it and runs on.
void expect_silent_without_port(Port port)
{
	std::string why = unsupported(port);
	if (!why.empty())
		GTEST_SKIP() << why;
	expect_run(press(0, {"RIGHT"}) + press(0, {}), event_block(1, {"RIGHT"}) + event_block(1, {}), "", port);
}

TEST(Port, MissingPortIsSilentAndEventsStillPrint)
{
	expect_silent_without_port(Port::Missing);
}

TEST(Port, BusyPortIsSilentAndGetsNothing)
{
	expect_silent_without_port(Port::Busy);
}

// ---------------------------------------------------------------------------
// Stopped from outside

TEST(Termination, NothingPrintedIsLostOnSigterm)
{
	const std::string script = start(1, 1) + press(0, {"LEFT", "ONE"}) + "poll\nslot 0 WIIUSE_STATUS\nhang\n";
	const std::string expected = kConnectedOne + event_block(1, {"LEFT", "ONE"}) + kStatusBlock;
	for (Stdout where : {Stdout::Pipe, Stdout::File}) {
		SCOPED_TRACE(where == Stdout::Pipe ? "pipe" : "file");
		RunResult run = run_and_terminate(script, expected, where);
		EXPECT_FALSE(run.timed_out) << "the status block never arrived: " << run.out;
		EXPECT_EQ(run.signal, 15);
		EXPECT_EQ(run.out, expected);
		EXPECT_EQ(run.serial, "h02500250000000");
	}
}

} // namespace
