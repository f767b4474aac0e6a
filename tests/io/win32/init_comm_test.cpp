// The program's own serial set-up, initComm, on a pseudo-terminal linked as
// ./COM3 (the tests' build of the layer maps COM3 there), on a port that is
// missing or held by someone else, and on one whose exclusive flag has
// outlived the process that set it.
#include "drive_commands.h"
#include "serial_link.h"
#include "pty_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

enum Port { kFree, kMissing, kFlockHeld, kExclHeld, kExclLeftBehind };

struct InitSeen {
	bool bPrivileged; // the kernel opens terminals in exclusive mode for it
	bool bValid;
	termios line;
	char szConsoleAfterInit[256];
	char szConsoleAfterEvent[256];
	size_t cbSerial;
	unsigned char serial[64];
};

// Everything the process prints, to standard output or standard error, so
// far.
std::string console_text(int fd)
{
	fflush(stdout);
	fflush(stderr);
	std::string text;
	char buf[256];
	ssize_t n;
	if (lseek(fd, 0, SEEK_SET) != 0)
		die("lseek");
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	return text;
}

void copy_text(char *szTo, size_t cbTo, const std::string &text)
{
	snprintf(szTo, cbTo, "%s", text.c_str());
}

// Whether the program is to take the port: a free one, or one whose
// exclusive flag has outlived its holder, where the kernel lets this process
// open it at all.
bool port_taken(Port port, bool bPrivileged)
{
	return port == kFree || (port == kExclLeftBehind && bPrivileged);
}

TEST(InitComm, SetsUpAFreePortAndFailsSilentlyOnAMissingOrHeldOne)
{
	const struct {
		const char *szCase;
		Port port;
	} cases[] = {
		{"a free port", kFree},
		{"no ./COM3", kMissing},
		{"held by another open with flock", kFlockHeld},
		{"held by another process with TIOCEXCL", kExclHeld},
		// The flag stays set while the pty's far end is open.  The kernel
		// refuses such a pty to an unprivileged open, whatever the program
		// does: that run goes without a serial line, as on a held port.
		{"TIOCEXCL left set by a process that has gone", kExclLeftBehind},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			InitSeen s{};
			s.bPrivileged = may_open_exclusive_terminals();
			ScratchDir dir;
			std::unique_ptr<Pty> pty;
			if (c.port != kMissing) {
				pty.reset(new Pty);
				link_as(pty->slave, "COM3");
			}
			if (c.port == kFlockHeld && flock(pty->peek, LOCK_EX | LOCK_NB) != 0)
				die("flock");
			std::unique_ptr<HolderProcess> holder;
			if (c.port == kExclHeld || c.port == kExclLeftBehind)
				holder.reset(new HolderProcess(pty->slave, O_RDWR, HolderProcess::kExclusively));
			if (c.port == kExclLeftBehind)
				holder->release();

			int fdConsole = open("console", O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (fdConsole < 0 || dup2(fdConsole, 1) < 0 || dup2(fdConsole, 2) < 0)
				die("console file");

			initComm();
			s.bValid = hFile != INVALID_HANDLE_VALUE;
			if (pty)
				s.line = pty->line();
			copy_text(s.szConsoleAfterInit, sizeof s.szConsoleAfterInit, console_text(fdConsole));

			// A button event prints whatever became of the port, and its
			// command reaches the line only when the port is ours.
			wiimote_t wm;
			memset(&wm, 0, sizeof wm);
			wm.unid = 1;
			wm.btns = WIIMOTE_BUTTON_RIGHT;
			handle_event(&wm);
			copy_text(s.szConsoleAfterEvent, sizeof s.szConsoleAfterEvent, console_text(fdConsole));
			if (pty)
				s.cbSerial = read_line_bytes(pty->master, s.serial, sizeof s.serial,
			                                     port_taken(c.port, s.bPrivileged) ? 15 : 0, 200);
			return s;
		},
		[](const auto &c, const InitSeen &seen) {
			EXPECT_STREQ(seen.szConsoleAfterInit, "") << "initComm printed";
			EXPECT_STREQ(seen.szConsoleAfterEvent, "\n\n--- EVENT [id 1] ---\nRIGHT pressed\n");
			std::string serial((const char *)seen.serial, seen.cbSerial);
			if (port_taken(c.port, seen.bPrivileged)) {
				EXPECT_TRUE(seen.bValid);
				expect_program_line(seen.line);
				EXPECT_EQ(serial, "h11501150000000");
			} else {
				EXPECT_FALSE(seen.bValid) << "hFile must be INVALID_HANDLE_VALUE";
				EXPECT_EQ(serial, "") << "the command reached a port held by someone else";
			}
		});
}

} // namespace
