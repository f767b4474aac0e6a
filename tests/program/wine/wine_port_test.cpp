// The serial port of the Windows build under wine: what reaches the far end
// of the pseudo-terminal, the line settings the program leaves on it, and a
// COM3 that leads nowhere.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "wine/wine_run.h"

namespace {

const char kConnected[] = "Connected to 1 wiimotes (of 1 found).\n";

// Every byte value once, in order: what com_probe writes.
std::string all_bytes()
{
	std::string bytes;
	for (int i = 0; i < 256; ++i)
		bytes += (char)i;
	return bytes;
}

// Line settings opposite to the program's wherever a pseudo-terminal keeps
// what it is given, so that a setting the program fails to make shows.  The
// kernel keeps every pseudo-terminal at 8 data bits without parity, whatever
// it is asked: those two cannot be seen to be the program's work here, and
// are not checked.
struct termios opposite_line()
{
	struct termios t = {};
	t.c_cflag = CS8 | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL;
	t.c_iflag = IXON | IXOFF;
	cfsetispeed(&t, B9600);
	cfsetospeed(&t, B9600);
	return t;
}

TEST(WinePort, EveryByteValueArrivesUnchanged)
{
	WineRun how;
	how.exe = probe_exe();
	how.until = "held\n";
	how.close_stdin_at_until = true;
	RunResult run = run_wine(how);
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.exit_code, 0);
	EXPECT_EQ(run.out, "held\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.serial, all_bytes());
}

TEST(WinePort, ProgramSetsTheLineWhileItHoldsThePort)
{
	WineRun how;
	how.exe = scripted_exe();
	how.script = "find 1\nconnect 1\nhang\n";
	how.preset_line = true;
	how.line = opposite_line();
	how.until = kConnected;
	bool held = false;
	struct termios seen = {};
	how.while_held = [&](int fd) { held = tcgetattr(fd, &seen) == 0; };
	RunResult run = run_wine(how);
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.signal, 15);
	EXPECT_EQ(run.out, kConnected);
	ASSERT_TRUE(held) << "the line settings could not be read while the program ran";

	EXPECT_EQ(cfgetospeed(&seen), (speed_t)B115200);
	EXPECT_EQ(cfgetispeed(&seen), (speed_t)B115200);
	EXPECT_EQ(seen.c_cflag & CSTOPB, 0u) << "two stop bits";
	EXPECT_EQ(seen.c_cflag & CRTSCTS, 0u) << "RTS/CTS flow control";
	EXPECT_EQ(seen.c_iflag & IXON, 0u) << "XON/XOFF on output";
	EXPECT_EQ(seen.c_iflag & IXOFF, 0u) << "XON/XOFF on input";
}

TEST(WinePort, WithoutAPortCreateFileFails)
{
	WineRun how;
	how.exe = probe_exe();
	how.port = WinePort::Unmapped;
	RunResult run = run_wine(how);
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.out, "no port\n");
	EXPECT_EQ(run.exit_code, 1);
}

// Where COM3 leads nowhere the program drives on silently.  Under wine a
// COM3 mapped to a device that is gone still opens: the calls after
// CreateFile are the ones that fail.
TEST(WinePort, ComThreeLeadingNowhereIsSilent)
{
	struct Case {
		const char *name;
		WinePort port;
	};
	const Case cases[] = {
		{"not configured", WinePort::Unmapped},
		{"mapped to a missing device", WinePort::Dangling},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WineRun how;
		how.exe = scripted_exe();
		how.port = c.port;
		how.script =
			"find 1\nconnect 1\npoll\nslot 0 WIIUSE_EVENT btns=0x0200\npoll\nslot 0 WIIUSE_EVENT btns=0\n";
		RunResult run = run_wine(how);
		EXPECT_FALSE(run.timed_out);
		EXPECT_EQ(run.exit_code, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.out, std::string(kConnected) + "\n\n--- EVENT [id 1] ---\nRIGHT pressed\n" +
		                           "\n\n--- EVENT [id 1] ---\n");
	}
}

TEST(WinePort, DtrAndRts)
{
	GTEST_SKIP() << "wine has no modem lines on a pseudo-terminal: DTR and RTS are tested on Linux only";
}

// The runner starts a run once more when wine ended it before the program
// did anything; a program that cannot start at all must still fail.
TEST(WineRunner, AProgramWineCannotStartStillFails)
{
	WineRun how;
	how.exe = probe_exe() + ".missing";
	how.port = WinePort::Unmapped;
	RunResult run = run_wine(how);
	EXPECT_FALSE(run.timed_out);
	EXPECT_NE(run.exit_code, 0);
	EXPECT_EQ(run.out, "");
}

} // namespace
