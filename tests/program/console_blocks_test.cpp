// The program's console blocks leave the process whole: each block is one
// write of standard output (unbuffered, as main() has it), so a stop from
// outside never leaves half a block behind, and a button event costs one
// write to the console however many buttons are down.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "drive_commands.h"
#include "reports.h"

namespace {

// Standard output on one end of a SOCK_SEQPACKET pair while it lives: each
// write becomes a message of its own at the other end.
class EachWrite {
public:
	EachWrite()
	{
		if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0 || (saved_ = dup(STDOUT_FILENO)) < 0 ||
		    dup2(fds_[0], STDOUT_FILENO) < 0)
			ADD_FAILURE() << "no socket pair as standard output: " << strerror(errno);
	}
	~EachWrite()
	{
		if (saved_ >= 0) {
			dup2(saved_, STDOUT_FILENO);
			close(saved_);
		}
		close(fds_[0]);
		close(fds_[1]);
	}

	// The writes made so far, one string each.
	std::vector<std::string> taken()
	{
		std::vector<std::string> writes;
		char buf[4096];
		for (;;) {
			ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
			if (n <= 0)
				break;
			writes.emplace_back(buf, (size_t)n);
		}
		return writes;
	}

private:
	int fds_[2] = {-1, -1};
	int saved_ = -1;
};

wiimote remote(int32_t iId, uint16_t wButtons)
{
	wiimote wm{};
	wm.unid = iId;
	wm.event = WIIUSE_EVENT;
	wm.btns = wButtons;
	wm.leds = WIIMOTE_LED_2 | WIIMOTE_LED_4;
	wm.battery_level = 0.5f;
	return wm;
}

const uint16_t kEveryButton = WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_B | WIIMOTE_BUTTON_UP | WIIMOTE_BUTTON_DOWN |
                              WIIMOTE_BUTTON_LEFT | WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_MINUS | WIIMOTE_BUTTON_PLUS |
                              WIIMOTE_BUTTON_ONE | WIIMOTE_BUTTON_TWO | WIIMOTE_BUTTON_HOME;

TEST(ConsoleBlocks, EachBlockIsOneWrite)
{
	const struct {
		const char *szCase;
		std::function<void(wiimote *)> handler;
		int32_t iId;
		uint16_t wButtons;
		const char *szBlock;
	} cases[] = {
		{"button event, nothing down", handle_event, 3, 0, "\n\n--- EVENT [id 3] ---\n"},
		{"button event, A and HOME", handle_event, 3, WIIMOTE_BUTTON_A | WIIMOTE_BUTTON_HOME,
	         "\n\n--- EVENT [id 3] ---\nA pressed\nHOME pressed\n"},
		{"button event, every button", handle_event, 3, kEveryButton,
	         "\n\n--- EVENT [id 3] ---\nA pressed\nB pressed\nUP pressed\nDOWN pressed\nLEFT pressed\n"
	         "RIGHT pressed\nMINUS pressed\nPLUS pressed\nONE pressed\nTWO pressed\nHOME pressed\n"},
		{"status", handle_ctrl_status, 3, 0,
	         "\n\n--- CONTROLLER STATUS [wiimote id 3] ---\nattachment:      0\nspeaker:         0\n"
	         "ir:              0\nleds:            0 1 0 1\nbattery:         0.500000 %\n"},
		{"button event, the lowest id", handle_event, INT32_MIN, WIIMOTE_BUTTON_B,
	         "\n\n--- EVENT [id -2147483648] ---\nB pressed\n"},
		{"button event, the highest id, every button", handle_event, INT32_MAX, kEveryButton,
	         "\n\n--- EVENT [id 2147483647] ---\nA pressed\nB pressed\nUP pressed\nDOWN pressed\nLEFT pressed\n"
	         "RIGHT pressed\nMINUS pressed\nPLUS pressed\nONE pressed\nTWO pressed\nHOME pressed\n"},
		{"disconnect", handle_disconnect, 3, 0, "\n\n--- DISCONNECTED [wiimote id 3] ---\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.szCase);
		wiimote wm = remote(c.iId, c.wButtons);
		std::vector<std::string> writes;
		{
			EachWrite out;
			c.handler(&wm);
			writes = out.taken();
		}
		EXPECT_EQ(writes, std::vector<std::string>{c.szBlock});
	}
}

} // namespace

int main(int argc, char **argv)
{
	// As the program's main() has it, before anything is printed.
	setvbuf(stdout, NULL, _IONBF, 0);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
