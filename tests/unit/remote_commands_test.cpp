// The emulated remotes' command lines: what the buttons commands leave
// held, what they refuse, and standard input cut into lines however read()
// hands it over.
#include "remote_commands.h"
#include "remote_model.h"

#include <gtest/gtest.h>

using namespace wiiemu;

namespace {

struct ButtonCase {
	const char *line;
	uint16_t held;
	// The whole word after the command, not only the buttons it names.
	uint16_t next;     // when accepted
	const char *error; // "" when accepted
};

TEST(RemoteCommands, ButtonsCommands)
{
	// press adds to the held word, release takes from it and buttons replaces it. With B held,
	// "press a LEFT" gives A|B|LEFT, the case of the name being ignored; "buttons" without names
	// lets go of everything. One unknown name refuses the whole command, even after a good one.
	const ButtonCase kCases[] = {
		{"press A", 0, BTN_A, ""},
		{"press   a  LEFT", BTN_B, BTN_A | BTN_B | BTN_LEFT, ""},
		{"press A", BTN_A, BTN_A, ""},
		{"release A", BTN_A | BTN_B, BTN_B, ""},
		{"release HOME", BTN_A, BTN_A, ""},
		{"buttons UP PLUS", BTN_A | BTN_B, BTN_UP | BTN_PLUS, ""},
		{"buttons", kAllButtons, 0, ""},
		{"press", BTN_A, 0, "press needs a button"},
		{"release", BTN_A, 0, "release needs a button"},
		{"press A C", 0, 0, "no button C"},
		{"buttons A NONE", 0, 0, "no button NONE"},
	};
	for (const ButtonCase &c : kCases) {
		SCOPED_TRACE(c.line);
		Command cmd;
		ASSERT_TRUE(parse_command(c.line, &cmd));
		// None of the expected words is 0xffff, so a refused command that wrote to next would be
		// noticed.
		uint16_t next = 0xffff;
		std::string error = "unset";
		// True means that the verb was a button command, even a refused one; the refusal is told
		// by error alone.
		ASSERT_TRUE(button_command(cmd, c.held, &next, &error));
		EXPECT_EQ(error, c.error);
		if (!*c.error)
			EXPECT_EQ(next, c.next);
		else
			EXPECT_EQ(next, 0xffff) << "a refused command leaves the buttons alone";
	}
}

TEST(RemoteCommands, OtherVerbsAreLeftToTheProgram)
{
	Command cmd;
	ASSERT_TRUE(parse_command("  plug   nunchuk ", &cmd));
	EXPECT_EQ(cmd.verb, "plug");
	EXPECT_EQ(cmd.args, std::vector<std::string>{"nunchuk"});
	uint16_t next = 0;
	std::string error;
	EXPECT_FALSE(button_command(cmd, 0, &next, &error));
	// A verb is matched whole: "pressA" is no press.
	ASSERT_TRUE(parse_command("pressA", &cmd));
	EXPECT_FALSE(button_command(cmd, 0, &next, &error));

	EXPECT_FALSE(parse_command("", &cmd));
	EXPECT_FALSE(parse_command(" \t ", &cmd));
}

TEST(RemoteCommands, LinesComeWholeHoweverTheyAreRead)
{
	LineReader in;
	auto add = [&in](const std::string &piece) { in.add(piece.data(), piece.size()); };
	std::string line;
	EXPECT_FALSE(in.next(&line));
	add("pre");
	EXPECT_FALSE(in.next(&line)) << "half a line is no line";
	// One piece ends a line begun earlier, brings two more, one of them empty, and leaves "qu"
	// waiting for its newline. The carriage return before a newline is not part of the line.
	add("ss A\r\nbuttons\n\nqu");
	ASSERT_TRUE(in.next(&line));
	EXPECT_EQ(line, "press A");
	ASSERT_TRUE(in.next(&line));
	EXPECT_EQ(line, "buttons");
	ASSERT_TRUE(in.next(&line));
	EXPECT_EQ(line, "");
	EXPECT_FALSE(in.next(&line));
	add("it\n");
	ASSERT_TRUE(in.next(&line));
	EXPECT_EQ(line, "quit");
	EXPECT_FALSE(in.next(&line));
}

} // namespace
