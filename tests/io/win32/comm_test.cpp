// The Win32 communications layer against real pseudo-terminals, each port
// set up by the program's own initComm() where a test needs one.
//
// Every case runs in a child process of its own (see pty_helpers.h): the
// child opens its devices and calls the layer, the test judges what it saw.
#include <windows.h>

#include "pty_helpers.h"
#include "reported_framings.h"
#include "serial_link.h"
#include "write_counter.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD kMaxDword = 0xFFFFFFFF;
const char kCommand[] = "h12501250000000";

// The record layouts of the Win32 headers: the program hands these records
// to the calls by pointer and sets DCBlength to 28.
static_assert(sizeof(DCB) == 28, "DCB is the 28-byte Win32 record");
static_assert(offsetof(DCB, BaudRate) == 4, "DCB layout");
static_assert(offsetof(DCB, wReserved) == 12, "DCB layout");
static_assert(offsetof(DCB, XonLim) == 14, "DCB layout");
static_assert(offsetof(DCB, XoffLim) == 16, "DCB layout");
static_assert(offsetof(DCB, ByteSize) == 18, "DCB layout");
static_assert(offsetof(DCB, Parity) == 19, "DCB layout");
static_assert(offsetof(DCB, StopBits) == 20, "DCB layout");
static_assert(offsetof(DCB, XonChar) == 21, "DCB layout");
static_assert(offsetof(DCB, XoffChar) == 22, "DCB layout");
static_assert(offsetof(DCB, ErrorChar) == 23, "DCB layout");
static_assert(offsetof(DCB, EofChar) == 24, "DCB layout");
static_assert(offsetof(DCB, EvtChar) == 25, "DCB layout");
static_assert(offsetof(DCB, wReserved1) == 26, "DCB layout");
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is five DWORDs");
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is a flag word and two counts");
static_assert(offsetof(COMSTAT, cbInQue) == 4 && offsetof(COMSTAT, cbOutQue) == 8, "COMSTAT layout");

HANDLE open_port(const char *szName)
{
	return CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// Sets the pty up as the program does: its own initComm() on ./COM3, linked
// to the pty in the working directory (a ScratchDir of the caller's).
// Returns the program's handle.
HANDLE open_configured(const Pty &pty)
{
	link_as(pty.slave, "COM3");
	initComm();
	if (hFile == INVALID_HANDLE_VALUE)
		die("initComm did not open a free pty");
	return hFile;
}

// The pseudo-terminals of this kernel may force 8 data bits and no parity;
// older ones keep what they are given.
bool pty_keeps_framing()
{
	Pty pty;
	termios t = pty.line();
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	if (tcsetattr(pty.peek, TCSANOW, &t) != 0)
		return false;
	termios now = pty.line();
	return (now.c_cflag & CSIZE) == CS7 && (now.c_cflag & PARENB);
}

// --- records ----------------------------------------------------------------

// The flag word of DCB holds its bit fields in the documented order, from
// the lowest bit up.
TEST(CommRecords, DcbFlagBitsSitWhereWin32PutsThem)
{
	struct FlagCase {
		const char *szField;
		void (*set)(DCB &);
		uint32_t dwWord;
	};
	const FlagCase cases[] = {
		{"fBinary", [](DCB &d) { d.fBinary = 1; }, 0x0001},
		{"fParity", [](DCB &d) { d.fParity = 1; }, 0x0002},
		{"fOutxCtsFlow", [](DCB &d) { d.fOutxCtsFlow = 1; }, 0x0004},
		{"fOutxDsrFlow", [](DCB &d) { d.fOutxDsrFlow = 1; }, 0x0008},
		{"fDtrControl", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, 0x0020},
		{"fDsrSensitivity", [](DCB &d) { d.fDsrSensitivity = 1; }, 0x0040},
		{"fTXContinueOnXoff", [](DCB &d) { d.fTXContinueOnXoff = 1; }, 0x0080},
		{"fOutX", [](DCB &d) { d.fOutX = 1; }, 0x0100},
		{"fInX", [](DCB &d) { d.fInX = 1; }, 0x0200},
		{"fErrorChar", [](DCB &d) { d.fErrorChar = 1; }, 0x0400},
		{"fNull", [](DCB &d) { d.fNull = 1; }, 0x0800},
		{"fRtsControl", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0x3000},
		{"fAbortOnError", [](DCB &d) { d.fAbortOnError = 1; }, 0x4000},
	};
	for (const FlagCase &c : cases) {
		SCOPED_TRACE(c.szField);
		DCB dcb;
		memset(&dcb, 0, sizeof dcb);
		c.set(dcb);
		uint32_t dwWord;
		memcpy(&dwWord, (const char *)&dcb + 8, sizeof dwWord);
		EXPECT_EQ(dwWord, c.dwWord);
	}
}

// --- the program's set-up ---------------------------------------------------

struct SetupSeen {
	termios line;
	BOOL bGotDcb;
	DCB dcb;
	BOOL bGotCto;
	COMMTIMEOUTS cto;
};

TEST(CommSetup, InitCommLeavesThePortAt115200RawWithNoFlowControl)
{
	const struct {
		const char *szCase;
	} cases[] = {{"a free pty as COM3"}};
	each_case_in_child(
		cases,
		[](const auto &) {
			ScratchDir dir;
			Pty pty;
			SetupSeen s{};
			HANDLE h = open_configured(pty);
			s.line = pty.line();
			s.bGotDcb = GetCommState(h, &s.dcb);
			s.bGotCto = GetCommTimeouts(h, &s.cto);
			return s;
		},
		[](const auto &, const SetupSeen &seen) {
			expect_program_line(seen.line);
			ASSERT_TRUE(seen.bGotDcb);
			expect_program_dcb(seen.dcb);
			ASSERT_TRUE(seen.bGotCto);
			EXPECT_EQ(seen.cto.ReadIntervalTimeout, kMaxDword);
			EXPECT_EQ(seen.cto.ReadTotalTimeoutMultiplier, 0u);
			EXPECT_EQ(seen.cto.ReadTotalTimeoutConstant, 0u);
			EXPECT_EQ(seen.cto.WriteTotalTimeoutMultiplier, 0u);
			EXPECT_EQ(seen.cto.WriteTotalTimeoutConstant, 0u);
		});
}

// --- time-outs ----------------------------------------------------------------

struct TimeoutSeen {
	termios before;
	COMMTIMEOUTS ctoBefore;
	BOOL bSet;
	termios after;
	BOOL bGot;
	COMMTIMEOUTS ctoAfter;
};

TEST(CommTimeouts, ReadTimeoutsBecomeVminAndVtime)
{
	const struct {
		const char *szCase;
		COMMTIMEOUTS cto;
		BOOL bTaken;
		int iVmin, iVtime;
	} cases[] = {
		{"return at once with what is buffered", {kMaxDword, 0, 0, 0, 0}, TRUE, 0, 0},
		{"no time-out: wait for a byte", {0, 0, 0, 0, 0}, TRUE, 1, 0},
		{"a total time-out of 500 ms", {0, 0, 500, 0, 0}, TRUE, 0, 5},
		// Writes always run to completion; a time limit on them cannot be kept.
		{"a write time-out per byte", {kMaxDword, 0, 0, 10, 0}, FALSE, -1, -1},
		{"a constant write time-out", {kMaxDword, 0, 0, 0, 100}, FALSE, -1, -1},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			Pty pty;
			HANDLE h = open_port(pty.slave.c_str());
			if (h == INVALID_HANDLE_VALUE)
				die("CreateFileA on a free pty");
			TimeoutSeen s{};
			s.before = pty.line();
			if (!GetCommTimeouts(h, &s.ctoBefore))
				die("GetCommTimeouts");
			COMMTIMEOUTS ctoSet = c.cto;
			s.bSet = SetCommTimeouts(h, &ctoSet);
			s.after = pty.line();
			s.bGot = GetCommTimeouts(h, &s.ctoAfter);
			return s;
		},
		[](const auto &c, const TimeoutSeen &seen) {
			EXPECT_EQ(seen.bSet, c.bTaken);
			ASSERT_TRUE(seen.bGot);
			if (c.bTaken) {
				EXPECT_EQ(seen.after.c_cc[VMIN], c.iVmin);
				EXPECT_EQ(seen.after.c_cc[VTIME], c.iVtime);
				EXPECT_EQ(memcmp(&seen.ctoAfter, &c.cto, sizeof c.cto), 0)
					<< "GetCommTimeouts must report what was set";
			} else {
				EXPECT_TRUE(same_line(seen.before, seen.after)) << "a refused set must change nothing";
				EXPECT_EQ(memcmp(&seen.ctoAfter, &seen.ctoBefore, sizeof seen.ctoBefore), 0);
			}
		});
}

// --- line settings ------------------------------------------------------------

struct StateSeen {
	bool bFramingKept;
	termios before;
	BOOL bSet;
	termios after;
	BOOL bGot;
	DCB dcbSet;
	DCB dcbGot;
};

const tcflag_t kCflagSettings = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
const tcflag_t kIflagSettings = IXON | IXOFF | INPCK;

TEST(CommState, SetCommStateMapsTheDcbToTermiosOrRefusesWithoutEffect)
{
	enum Outcome {
		kTaken,   // TRUE, and the device has exactly these settings
		kFraming, // taken where the device can hold the framing, else refused
		kRefused, // FALSE, the line unchanged
	};
	const struct {
		const char *szCase;
		void (*edit)(DCB &);
		Outcome outcome;
		speed_t speed;
		tcflag_t cflag; // of kCflagSettings
		tcflag_t iflag; // of kIflagSettings
	} cases[] = {
		{"the program's 115200 8N1", [](DCB &) {}, kTaken, B115200, CS8 | CLOCAL | CREAD, 0},
		{"9600 baud", [](DCB &d) { d.BaudRate = 9600; }, kTaken, B9600, CS8 | CLOCAL | CREAD, 0},
		{"230400 baud", [](DCB &d) { d.BaudRate = 230400; }, kTaken, B230400, CS8 | CLOCAL | CREAD, 0},
		{"two stop bits", [](DCB &d) { d.StopBits = TWOSTOPBITS; }, kTaken, B115200,
	         CS8 | CSTOPB | CLOCAL | CREAD, 0},
		{"CTS output flow control", [](DCB &d) { d.fOutxCtsFlow = 1; }, kTaken, B115200,
	         CS8 | CRTSCTS | CLOCAL | CREAD, 0},
		{"RTS handshake", [](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, kTaken, B115200,
	         CS8 | CRTSCTS | CLOCAL | CREAD, 0},
		{"XON/XOFF both ways",
	         [](DCB &d) {
			 d.fOutX = 1;
			 d.fInX = 1;
		 },
	         kTaken, B115200, CS8 | CLOCAL | CREAD, IXON | IXOFF},
		{"parity checking", [](DCB &d) { d.fParity = 1; }, kTaken, B115200, CS8 | CLOCAL | CREAD, INPCK},
		{"DTR and RTS dropped",
	         [](DCB &d) {
			 d.fDtrControl = DTR_CONTROL_DISABLE;
			 d.fRtsControl = RTS_CONTROL_DISABLE;
		 },
	         kTaken, B115200, CS8 | CLOCAL | CREAD, 0},
		{"7 data bits, even parity",
	         [](DCB &d) {
			 d.ByteSize = 7;
			 d.Parity = EVENPARITY;
		 },
	         kFraming, B115200, CS7 | PARENB | CLOCAL | CREAD, 0},
		{"odd parity", [](DCB &d) { d.Parity = ODDPARITY; }, kFraming, B115200,
	         CS8 | PARENB | PARODD | CLOCAL | CREAD, 0},
		{"mark parity", [](DCB &d) { d.Parity = MARKPARITY; }, kFraming, B115200,
	         CS8 | PARENB | PARODD | CMSPAR | CLOCAL | CREAD, 0},
		{"space parity", [](DCB &d) { d.Parity = SPACEPARITY; }, kFraming, B115200,
	         CS8 | PARENB | CMSPAR | CLOCAL | CREAD, 0},
		{"5 data bits", [](DCB &d) { d.ByteSize = 5; }, kFraming, B115200, CS5 | CLOCAL | CREAD, 0},
		// Values POSIX has no way to express, or no such value at all.
		{"a rate termios cannot name", [](DCB &d) { d.BaudRate = 12345; }, kRefused, 0, 0, 0},
		{"a rate of 0", [](DCB &d) { d.BaudRate = 0; }, kRefused, 0, 0, 0},
		{"4 data bits", [](DCB &d) { d.ByteSize = 4; }, kRefused, 0, 0, 0},
		{"9 data bits", [](DCB &d) { d.ByteSize = 9; }, kRefused, 0, 0, 0},
		{"parity 5", [](DCB &d) { d.Parity = 5; }, kRefused, 0, 0, 0},
		{"stop bits 3", [](DCB &d) { d.StopBits = 3; }, kRefused, 0, 0, 0},
		{"DSR output flow control", [](DCB &d) { d.fOutxDsrFlow = 1; }, kRefused, 0, 0, 0},
		{"DSR sensitivity", [](DCB &d) { d.fDsrSensitivity = 1; }, kRefused, 0, 0, 0},
		{"DTR handshake", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, kRefused, 0, 0, 0},
		{"RTS toggle", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, kRefused, 0, 0, 0},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			StateSeen s{};
			s.bFramingKept = pty_keeps_framing();
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			s.before = pty.line();
			if (!GetCommState(h, &s.dcbSet))
				die("GetCommState");
			c.edit(s.dcbSet);
			s.bSet = SetCommState(h, &s.dcbSet);
			s.after = pty.line();
			s.bGot = GetCommState(h, &s.dcbGot);
			return s;
		},
		[](const auto &c, const StateSeen &seen) {
			bool bTaken = c.outcome == kTaken || (c.outcome == kFraming && seen.bFramingKept);
			EXPECT_EQ(seen.bSet, bTaken ? TRUE : FALSE);
			if (!bTaken) {
				EXPECT_TRUE(same_line(seen.before, seen.after))
					<< "a refused set must leave the line as it was";
				return;
			}
			EXPECT_EQ(cfgetospeed(&seen.after), c.speed);
			EXPECT_EQ(cfgetispeed(&seen.after), c.speed);
			EXPECT_EQ(seen.after.c_cflag & kCflagSettings, c.cflag);
			EXPECT_EQ(seen.after.c_iflag & kIflagSettings, c.iflag);
			EXPECT_EQ(seen.after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw mode";
			EXPECT_EQ(seen.after.c_oflag & OPOST, 0u) << "raw mode";
			EXPECT_EQ(seen.after.c_cc[VMIN], 0) << "SetCommState must keep the read time-outs";
			EXPECT_EQ(seen.after.c_cc[VTIME], 0) << "SetCommState must keep the read time-outs";

			// GetCommState reports what was set.  RTS/CTS is one termios flag, so
			// CTS flow control reads back as RTS handshake too.
			ASSERT_TRUE(seen.bGot);
			const DCB &set = seen.dcbSet, &got = seen.dcbGot;
			EXPECT_EQ(got.DCBlength, 28u);
			EXPECT_EQ(got.BaudRate, set.BaudRate);
			EXPECT_EQ(got.ByteSize, set.ByteSize);
			EXPECT_EQ(got.Parity, set.Parity);
			EXPECT_EQ(got.StopBits, set.StopBits);
			EXPECT_EQ(got.fParity, set.fParity);
			EXPECT_EQ(got.fOutX, set.fOutX);
			EXPECT_EQ(got.fInX, set.fInX);
			bool bRtsCts = set.fOutxCtsFlow || set.fRtsControl == RTS_CONTROL_HANDSHAKE;
			EXPECT_EQ(got.fOutxCtsFlow, bRtsCts ? 1u : 0u);
			EXPECT_EQ(got.fRtsControl, bRtsCts ? (DWORD)RTS_CONTROL_HANDSHAKE : set.fRtsControl);
			EXPECT_EQ(got.fDtrControl, set.fDtrControl);
		});
}

struct DeviceSeen {
	BOOL bGot;
	DCB dcb;
};

// The port as initComm() leaves it, after another program has changed its
// line with `edit`: what GetCommState reports then.
template <class Edit> DeviceSeen state_after_edit(Edit edit)
{
	DeviceSeen s{};
	Pty pty;
	ScratchDir dir;
	HANDLE h = open_configured(pty);
	termios t = pty.line();
	edit(t);
	if (tcsetattr(pty.peek, TCSANOW, &t) != 0)
		die("tcsetattr");
	s.bGot = GetCommState(h, &s.dcb);
	return s;
}

// Another program changes the line behind the layer's back: GetCommState
// reports what the device has, not what was last set.
TEST(CommState, GetCommStateReportsWhatTheDeviceHas)
{
	const struct {
		const char *szCase;
		void (*edit)(termios &);
		DWORD dwBaud;
		BYTE bStopBits;
		DWORD fCts, fRts, fOutX, fInX, fParity;
	} cases[] = {
		{"57600 baud", [](termios &t) { cfsetspeed(&t, B57600); }, 57600, ONESTOPBIT, 0, RTS_CONTROL_ENABLE, 0,
	         0, 0},
		{"1000000 baud", [](termios &t) { cfsetspeed(&t, B1000000); }, 1000000, ONESTOPBIT, 0,
	         RTS_CONTROL_ENABLE, 0, 0, 0},
		{"two stop bits", [](termios &t) { t.c_cflag |= CSTOPB; }, 115200, TWOSTOPBITS, 0, RTS_CONTROL_ENABLE,
	         0, 0, 0},
		{"RTS/CTS", [](termios &t) { t.c_cflag |= CRTSCTS; }, 115200, ONESTOPBIT, 1, RTS_CONTROL_HANDSHAKE, 0,
	         0, 0},
		{"XON/XOFF", [](termios &t) { t.c_iflag |= IXON | IXOFF; }, 115200, ONESTOPBIT, 0, RTS_CONTROL_ENABLE,
	         1, 1, 0},
		{"parity checking", [](termios &t) { t.c_iflag |= INPCK; }, 115200, ONESTOPBIT, 0, RTS_CONTROL_ENABLE,
	         0, 0, 1},
	};
	std::string leftOut;
	each_case_in_child(
		cases, [](const auto &c) { return state_after_edit(c.edit); },
		[](const auto &c, const DeviceSeen &seen) {
			ASSERT_TRUE(seen.bGot);
			EXPECT_EQ(seen.dcb.BaudRate, c.dwBaud);
			EXPECT_EQ(seen.dcb.ByteSize, 8);
			EXPECT_EQ(seen.dcb.Parity, NOPARITY);
			EXPECT_EQ(seen.dcb.StopBits, c.bStopBits);
			EXPECT_EQ(seen.dcb.fOutxCtsFlow, c.fCts);
			EXPECT_EQ(seen.dcb.fRtsControl, c.fRts);
			EXPECT_EQ(seen.dcb.fOutX, c.fOutX);
			EXPECT_EQ(seen.dcb.fInX, c.fInX);
			EXPECT_EQ(seen.dcb.fParity, c.fParity);
		},
		[](const auto &c) { return c.dwBaud == 1000000 ? kNoMegabaudUnderEmulator : nullptr; }, &leftOut);
	if (!leftOut.empty())
		GTEST_SKIP() << leftOut;
}

TEST(CommState, GetCommStateReportsTheDevicesFraming)
{
	bool bKept = false;
	ASSERT_TRUE(in_child(&bKept, [] { return pty_keeps_framing(); }));
	if (!bKept)
		GTEST_SKIP() << "this kernel's pseudo-terminals force 8 data bits and no parity, so framing "
				"set by another program cannot be shown on one (the VM test vm_serial_framing "
				"holds it on a real UART)";
	each_case_in_child(
		kReportedFramings,
		[](const ReportedFraming &c) {
			return state_after_edit([&](termios &t) { set_reported_framing(t, c); });
		},
		[](const ReportedFraming &c, const DeviceSeen &seen) {
			ASSERT_TRUE(seen.bGot);
			EXPECT_EQ(seen.dcb.ByteSize, c.byteSize);
			EXPECT_EQ(seen.dcb.Parity, c.parity);
		});
}

// --- writing ------------------------------------------------------------------

struct BytesSeen {
	BOOL bWrote;
	DWORD dwWritten;
	size_t cbReceived;
	unsigned char received[600];
};

TEST(CommWrite, WriteFileDeliversExactlyTheBytesGiven)
{
	std::string every;
	for (int i = 0; i < 256; ++i)
		every += (char)i;
	const struct {
		const char *szCase;
		std::string bytes;
	} cases[] = {
		{"a drive command", kCommand},
		{"the home command", "p00000000000000"},
		// Raw mode: no line-end translation, no control byte taken as a signal,
		// flow control or end of file.
		{"every byte value", every},
		{"line ends and control bytes", std::string("\n\r\n\x03\x04\x11\x13\x1a\x7f\0\xff", 11)},
		{"nothing", ""},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			BytesSeen s{};
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			s.dwWritten = 12345;
			s.bWrote = WriteFile(h, c.bytes.data(), (DWORD)c.bytes.size(), &s.dwWritten, NULL);
			s.cbReceived = read_line_bytes(pty.master, s.received, sizeof s.received, c.bytes.size(), 200);
			return s;
		},
		[](const auto &c, const BytesSeen &seen) {
			EXPECT_TRUE(seen.bWrote);
			EXPECT_EQ(seen.dwWritten, c.bytes.size());
			EXPECT_EQ(std::string((const char *)seen.received, seen.cbReceived), c.bytes);
		});
}

// Large writes that the kernel takes in parts: the line's buffer is far
// smaller than the write, so each write(2) takes what fits.
const size_t kLargeWrite = 1u << 20;

unsigned char pattern_byte(size_t i)
{
	return (unsigned char)((i * 2654435761u) >> 24);
}

std::vector<unsigned char> pattern(size_t cb)
{
	std::vector<unsigned char> bytes(cb);
	for (size_t i = 0; i < cb; ++i)
		bytes[i] = pattern_byte(i);
	return bytes;
}

std::atomic<int> g_signals{0};

void count_signal(int)
{
	++g_signals;
}

// A handler for SIGUSR1 that does not ask for interrupted calls to restart.
void catch_sigusr1_without_restart()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = count_signal;
	sa.sa_flags = 0;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGUSR1, &sa, nullptr) != 0)
		die("sigaction");
}

struct LargeSeen {
	BOOL bWrote;
	DWORD dwWritten;
	size_t cbReceived;
	size_t iFirstWrong; // kLargeWrite when every byte was right
	WriteCounts counts;
	int nSignals;
};

TEST(CommWrite, LargeWriteTakenInPartsArrivesWholeAndInOrder)
{
	const struct {
		const char *szCase;
		bool bSignals;     // SIGUSR1 (no SA_RESTART) while the write blocks
		bool bNonBlocking; // the descriptor made non-blocking by someone else
	} cases[] = {
		{"interrupted by signals", true, false},
		{"on a non-blocking descriptor", false, true},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			LargeSeen s{};
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			int fd = fd_of(h);
			if (c.bNonBlocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
				die("fcntl");
			if (fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK) != 0)
				die("fcntl");
			catch_sigusr1_without_restart();
			std::vector<unsigned char> bytes = pattern(kLargeWrite);

			// The far end reads slowly.  In between it pokes the writer twice:
			// the first signal cuts a write(2) that has taken some bytes short,
			// the second comes while the next write(2) has taken none yet.
			pthread_t writer = pthread_self();
			s.iFirstWrong = kLargeWrite;
			std::atomic<bool> bWriterDone{false};
			std::thread reader([&] {
				double deadline = now_seconds() + 20.0;
				double dLastByte = now_seconds();
				unsigned char chunk[8192];
				// Until all came, or the writer gave up and the line went quiet.
				while (s.cbReceived < kLargeWrite && now_seconds() < deadline &&
			               !(bWriterDone && now_seconds() - dLastByte > 0.2)) {
					for (int i = 0; i < 2; ++i) {
						if (c.bSignals)
							pthread_kill(writer, SIGUSR1);
						usleep(500);
					}
					ssize_t n = read(pty.master, chunk, sizeof chunk);
					if (n > 0)
						dLastByte = now_seconds();
					for (ssize_t i = 0; i < n; ++i, ++s.cbReceived) {
						if (s.iFirstWrong == kLargeWrite &&
					            (s.cbReceived >= kLargeWrite ||
					             chunk[i] != pattern_byte(s.cbReceived)))
							s.iFirstWrong = s.cbReceived;
					}
				}
			});
			watch_writes(fd);
			s.bWrote = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &s.dwWritten, NULL);
			s.counts = write_counts();
			bWriterDone = true;
			reader.join();
			s.nSignals = g_signals.load();
			return s;
		},
		[](const auto &c, const LargeSeen &seen) {
			EXPECT_TRUE(seen.bWrote);
			EXPECT_EQ(seen.dwWritten, kLargeWrite);
			EXPECT_EQ(seen.cbReceived, kLargeWrite);
			EXPECT_EQ(seen.iFirstWrong, kLargeWrite) << "first byte out of order or wrong";
			if (c.bSignals) {
				EXPECT_GT(seen.nSignals, 0);
				EXPECT_GT(seen.counts.nShort, 0) << "no write(2) was cut short by a signal";
				EXPECT_GT(seen.counts.nEintr, 0) << "no write(2) was interrupted before taking a byte";
			}
			if (c.bNonBlocking) {
				EXPECT_GT(seen.counts.nShort, 0) << "no write(2) took only a part";
			}
			EXPECT_GT(seen.counts.nCalls, 1);
		});
}

struct HangupSeen {
	bool bTookCtty;
	BOOL bWrote;
	DWORD dwWritten;
	double dSeconds;
	BOOL bCleared;
};

// The far end goes away (the pty master closes: a hang-up).  WriteFile must
// fail and return, and the process must live on: the port was opened with
// no controlling-terminal link, so no SIGHUP comes with the hang-up.
TEST(CommWrite, HangUpMakesWriteFileFailAndReturn)
{
	const struct {
		const char *szCase;
		bool bDuringWrite;
	} cases[] = {
		{"hung up before the write", false},
		{"hung up while a write waits for room", true},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			HangupSeen s{};
			// A session leader without a terminal takes the first terminal it
			// opens without O_NOCTTY as its own.
			if (setsid() < 0)
				die("setsid");
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			int fdTty = open("/dev/tty", O_RDWR | O_NOCTTY);
			s.bTookCtty = fdTty >= 0;
			if (fdTty >= 0)
				close(fdTty);
			std::vector<unsigned char> bytes = pattern(c.bDuringWrite ? kLargeWrite : sizeof kCommand - 1);
			int master = pty.master;
			pty.master = -1;
			std::thread closer([&] {
				if (c.bDuringWrite)
					usleep(200 * 1000);
				close(master);
			});
			if (!c.bDuringWrite)
				closer.join();
			double dStart = now_seconds();
			s.bWrote = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &s.dwWritten, NULL);
			s.dSeconds = now_seconds() - dStart;
			if (closer.joinable())
				closer.join();
			DWORD dwErr;
			COMSTAT stat;
			s.bCleared = ClearCommError(h, &dwErr, &stat);
			return s;
		},
		[](const auto &c, const HangupSeen &seen) {
			EXPECT_FALSE(seen.bTookCtty) << "the port became the controlling terminal";
			EXPECT_FALSE(seen.bWrote);
			if (c.bDuringWrite) {
				EXPECT_LT(seen.dwWritten, kLargeWrite);
			} else {
				EXPECT_EQ(seen.dwWritten, 0u);
			}
			EXPECT_LT(seen.dSeconds, 5.0);
			EXPECT_FALSE(seen.bCleared) << "ClearCommError on a device that is gone";
		});
}

// --- error state and queues -----------------------------------------------

struct ClearSeen {
	BOOL bCleared;
	DWORD dwErr;
	COMSTAT stat;
	size_t cbStillReadable;
};

TEST(CommErrors, ClearCommErrorReportsNoErrorAndTheInputQueueAndKeepsIt)
{
	const struct {
		const char *szCase;
		size_t cb; // bytes waiting to be read
	} cases[] = {
		{"nothing waiting", 0},
		{"one byte waiting", 1},
		{"a drive command waiting", sizeof kCommand - 1},
		{"3000 bytes waiting", 3000},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			ClearSeen s{};
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			std::vector<unsigned char> bytes = pattern(c.cb);
			if (c.cb && write(pty.master, bytes.data(), c.cb) != (ssize_t)c.cb)
				die("write to pty master");
			// The bytes reach the slave's queue shortly after the write.
			double deadline = now_seconds() + 2.0;
			for (;;) {
				s.dwErr = 0xDEAD;
				s.bCleared = ClearCommError(h, &s.dwErr, &s.stat);
				if (!s.bCleared || s.stat.cbInQue >= c.cb || now_seconds() > deadline)
					break;
				usleep(1000);
			}
			// Clearing the error state must not discard what waits to be read.
			std::vector<unsigned char> buf(c.cb + 16);
			ssize_t n = read(pty.peek, buf.data(), buf.size());
			s.cbStillReadable = n > 0 ? (size_t)n : 0;
			return s;
		},
		[](const auto &c, const ClearSeen &seen) {
			EXPECT_TRUE(seen.bCleared);
			EXPECT_EQ(seen.dwErr, 0u);
			EXPECT_EQ(seen.stat.cbInQue, c.cb);
			EXPECT_EQ(seen.stat.fCtsHold, 0u);
			EXPECT_EQ(seen.cbStillReadable, c.cb);
		});
}

// --- opening ----------------------------------------------------------------

enum Device {
	kNothing = -1,
	kCom3,
	kTtyS0,
	kTtyS9,
	kTtyS255,
	kAbsolute, // reached only by its own path
	kDecoy,    // linked where a lax mapping would look
	kDevices
};

struct NameSeen {
	bool bValid;
	int iReached;
};

// Port names: COM3 is ./COM3 in this build of the layer, COMn is ./ttyS(n-1),
// a name with a '/' is a path.
TEST(CommOpen, PortNamesMapToTheirDevices)
{
	const struct {
		const char *szName; // nullptr: the absolute path of a pty
		Device expected;
		const char *szEnv = nullptr; // WIIDRIVE_COM3; nullptr: not set
	} cases[] = {
		{"COM3", kCom3},
		{"com3", kCom3},
		{"\\\\.\\COM3", kCom3},
		{"./COM3", kCom3},
		{"COM1", kTtyS0},
		{"COM10", kTtyS9},
		{"\\\\.\\com10", kTtyS9},
		{"COM256", kTtyS255},
		{nullptr, kAbsolute},
		// Names that name no port, some of them where a lax reading would find
		// a device.
		{"", kNothing},
		{"COM", kNothing},
		{"COM0", kNothing},
		{"COM257", kNothing},
		{"COM1000", kNothing},
		{"COM-1", kNothing},
		{"COMx", kNothing},
		{"COM3x", kNothing},
		{"COM 3", kNothing},
		{" COM3", kNothing},
		{"COM3 ", kNothing},
		{"LPT1", kNothing},
		{"ttyS0", kNothing}, // not a path: never looked up in the working directory
		{"\\\\.\\", kNothing},
		// WIIDRIVE_COM3 names the device of COM3 alone; empty, it is as if
		// unset, and a device it names that is missing is not made up for
		// by the built-in one.
		{"COM3", kTtyS9, "./ttyS9"},
		{"\\\\.\\com3", kTtyS9, "./ttyS9"},
		{"COM3", kCom3, ""},
		{"COM3", kNothing, "./no-such-port"},
		{"COM1", kTtyS0, "./ttyS9"},
		{"./COM3", kCom3, "./ttyS9"},
	};
	for (const auto &c : cases) {
		const char *szName = c.szName;
		Device expected = c.expected;
		const char *szEnv = c.szEnv;
		SCOPED_TRACE((szName ? std::string("name \"") + szName + "\"" : std::string("an absolute path")) +
		             (szEnv ? std::string(", WIIDRIVE_COM3=\"") + szEnv + "\"" : std::string()));
		NameSeen seen;
		ASSERT_TRUE(in_child(&seen, [szName, expected, szEnv] {
			if (szEnv)
				setenv("WIIDRIVE_COM3", szEnv, 1);
			else
				unsetenv("WIIDRIVE_COM3");
			ScratchDir dir;
			Pty ptys[kDevices];
			link_as(ptys[kCom3].slave, "COM3");
			link_as(ptys[kTtyS0].slave, "ttyS0");
			link_as(ptys[kTtyS9].slave, "ttyS9");
			link_as(ptys[kTtyS255].slave, "ttyS255");
			for (const char *szDecoy : {"ttyS2", "ttyS256", "ttyS999", "ttyS-1", "ttyS4294967295", "COM3x"})
				link_as(ptys[kDecoy].slave, szDecoy);
			NameSeen s{false, kNothing};
			HANDLE h = open_port(szName ? szName : ptys[kAbsolute].slave.c_str());
			s.bValid = h != INVALID_HANDLE_VALUE;
			DWORD dwWritten;
			if (s.bValid && !WriteFile(h, "x", 1, &dwWritten, NULL))
				die("WriteFile");
			// The byte is waited for where it belongs; a short look at each
			// other device shows whether it went astray.
			for (int i = 0; i < kDevices && s.bValid; ++i) {
				unsigned char b;
				if (read_line_bytes(ptys[i].master, &b, 1, i == expected ? 1 : 0, 50) == 1)
					s.iReached = i;
			}
			return s;
		}));
		EXPECT_EQ(seen.bValid, c.expected != kNothing);
		EXPECT_EQ(seen.iReached, c.expected);
	}
}

struct RefusedSeen {
	bool bValid;
	int nFdsBefore, nFdsAfter;
	termios before, after;
	int iExclBefore, iExclAfter;
};

// Opens that must give INVALID_HANDLE_VALUE, leaving no descriptor behind
// and the device as it was.
TEST(CommOpen, MissingBusyOrUnsupportedOpensFailWithoutEffect)
{
	enum Holder { kFree, kFlock, kExcl, kLayer };
	const struct {
		const char *szCase;
		const char *szName; // in the scratch directory; "./tty" links to the pty
		Holder holder;
		DWORD dwAccess, dwShare, dwCreation, dwFlags;
		bool bTemplate;
	} cases[] = {
		{"no such device", "./no-such-port", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, false},
		{"COM3 with nothing behind it", "COM3", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0,
	         false},
		{"a link to nowhere", "./dangling", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, false},
		{"not a terminal", "./plain", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, false},
		{"no name", nullptr, kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, false},
		{"held with flock", "./tty", kFlock, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, false},
		{"held by another process with TIOCEXCL", "./tty", kExcl, GENERIC_READ | GENERIC_WRITE, 0,
	         OPEN_EXISTING, 0, false},
		{"already open through the layer", "./tty", kLayer, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0,
	         false},
		// Arguments the layer does not support.
		{"shared for reading", "./tty", kFree, GENERIC_READ | GENERIC_WRITE, 1, OPEN_EXISTING, 0, false},
		{"no access asked", "./tty", kFree, 0, 0, OPEN_EXISTING, 0, false},
		{"created, not opened", "./tty", kFree, GENERIC_READ | GENERIC_WRITE, 0, 2, 0, false},
		{"overlapped", "./tty", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0x40000000, false},
		{"with a template", "./tty", kFree, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, true},
	};
	// Under the emulator the exclusive mode cannot be read: no case
	// compares it.
	std::string leftOut = kEmulated ? std::string("left out under the emulator: the exclusive mode before and "
	                                              "after each open (") +
	                                          kNoExclUnderEmulator + ")"
	                                : std::string();
	each_case_in_child(
		cases,
		[](const auto &c) {
			ScratchDir dir;
			Pty pty;
			link_as(pty.slave, "tty");
			link_as("./gone", "dangling");
			int fdPlain = open("plain", O_CREAT | O_WRONLY, 0600);
			if (fdPlain < 0)
				die("create a plain file");
			close(fdPlain);
			std::unique_ptr<HolderProcess> holder;
			switch (c.holder) {
			case kFree:
				break;
			case kFlock:
				if (flock(pty.peek, LOCK_EX | LOCK_NB) != 0)
					die("flock");
				break;
			case kExcl:
				holder.reset(new HolderProcess(pty.slave, O_RDWR, HolderProcess::kExclusively));
				break;
			case kLayer:
				if (open_port("./tty") == INVALID_HANDLE_VALUE)
					die("first CreateFileA");
				break;
			}
			RefusedSeen s{};
			s.before = pty.line();
			if (!kEmulated && ioctl(pty.peek, TIOCGEXCL, &s.iExclBefore) != 0)
				die("TIOCGEXCL");
			s.nFdsBefore = open_descriptors();
			HANDLE hTemplate = c.bTemplate ? (HANDLE)(intptr_t)(pty.peek + 1) : NULL;
			HANDLE h =
				CreateFileA(c.szName, c.dwAccess, c.dwShare, NULL, c.dwCreation, c.dwFlags, hTemplate);
			s.bValid = h != INVALID_HANDLE_VALUE;
			s.nFdsAfter = open_descriptors();
			s.after = pty.line();
			if (!kEmulated && ioctl(pty.peek, TIOCGEXCL, &s.iExclAfter) != 0)
				die("TIOCGEXCL");
			return s;
		},
		[](const auto &, const RefusedSeen &seen) {
			EXPECT_FALSE(seen.bValid);
			EXPECT_EQ(seen.nFdsAfter, seen.nFdsBefore) << "a failed open left a descriptor open";
			EXPECT_TRUE(same_line(seen.before, seen.after)) << "a failed open changed the line";
			EXPECT_EQ(seen.iExclAfter, seen.iExclBefore) << "a failed open changed the exclusive mode";
		});
	if (!leftOut.empty())
		GTEST_SKIP() << leftOut;
}

struct HeldSeen {
	bool bValid;
	int iFlockErr; // errno of another open's flock, 0 when it got the lock
	int iExcl;
};

// While the layer holds the port, no one else can take it.
TEST(CommOpen, AnOpenPortIsHeldExclusively)
{
	HeldSeen seen;
	ASSERT_TRUE(in_child(&seen, [] {
		HeldSeen s{};
		Pty pty;
		s.bValid = open_port(pty.slave.c_str()) != INVALID_HANDLE_VALUE;
		s.iFlockErr = flock(pty.peek, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
		if (!kEmulated && ioctl(pty.peek, TIOCGEXCL, &s.iExcl) != 0)
			die("TIOCGEXCL");
		return s;
	}));
	ASSERT_TRUE(seen.bValid);
	EXPECT_EQ(seen.iFlockErr, EWOULDBLOCK);
	if (kEmulated)
		GTEST_SKIP() << "left out under the emulator: TIOCEXCL set on the port (" << kNoExclUnderEmulator
			     << ")";
	EXPECT_NE(seen.iExcl, 0) << "TIOCEXCL not set";
}

struct PlainHeldSeen {
	bool bValid;
	bool bValidAfter; // a second open, once the holder has gone
	int nFdsBefore, nFdsAfter;
};

// A port that another process has open without asking for exclusive use is
// held all the same: the open fails without effect, as it does under
// Windows, and succeeds once that process is gone.  The test's own
// descriptor on the port (Pty::peek) is this process's and does not count.
TEST(CommOpen, APortAnotherProcessHasOpenIsHeld)
{
	enum Holder { kNone, kReadWrite, kReadOnly, kOtherPty, kOpenedAndClosed };
	const struct {
		const char *szCase;
		Holder holder;
		bool bValid;
	} cases[] = {
		{"no other process", kNone, true},
		{"another process has it open for reading and writing", kReadWrite, false},
		{"another process has it open for reading", kReadOnly, false},
		{"another process has another terminal open", kOtherPty, true},
		{"another process opened it and closed it again", kOpenedAndClosed, true},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			Pty pty, other;
			PlainHeldSeen s{};
			std::unique_ptr<HolderProcess> holder;
			if (c.holder == kReadWrite || c.holder == kOpenedAndClosed)
				holder.reset(new HolderProcess(pty.slave, O_RDWR));
			else if (c.holder == kReadOnly)
				holder.reset(new HolderProcess(pty.slave, O_RDONLY));
			else if (c.holder == kOtherPty)
				holder.reset(new HolderProcess(other.slave, O_RDWR));
			if (c.holder == kOpenedAndClosed)
				holder->release();
			s.nFdsBefore = open_descriptors();
			s.bValid = open_port(pty.slave.c_str()) != INVALID_HANDLE_VALUE;
			s.nFdsAfter = open_descriptors();
			if (holder)
				holder->release();
			s.bValidAfter = s.bValid || open_port(pty.slave.c_str()) != INVALID_HANDLE_VALUE;
			return s;
		},
		[](const auto &c, const PlainHeldSeen &seen) {
			EXPECT_EQ(seen.bValid, c.bValid);
			if (!c.bValid) {
				EXPECT_EQ(seen.nFdsAfter, seen.nFdsBefore) << "a failed open left a descriptor open";
			}
			EXPECT_TRUE(seen.bValidAfter) << "the port stayed held once the holder had gone";
		});
}

// Becomes a user of its own (uid and gid 65533, no other groups), as a
// process started by root may: the tests' plain user.
bool become_plain_user()
{
	return setgroups(0, nullptr) == 0 && setgid(65533) == 0 && setuid(65533) == 0;
}

struct OtherUserSeen {
	bool bDropped; // the layer ran as a user of its own
	bool bValid;
};

// What an unprivileged process cannot see: the open files of another user's
// processes.  A port that such a process has open plainly is opened all the
// same.  It takes two users, which only a test run as root can be.
TEST(CommOpen, APlainHolderOfAnotherUserIsNotSeen)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to run the holder and the layer as two other users";
	OtherUserSeen seen;
	ASSERT_TRUE(in_child(&seen, [] {
		OtherUserSeen s{};
		Pty pty;
		if (chmod(pty.slave.c_str(), 0666) != 0)
			die("chmod");
		HolderProcess holder(pty.slave, O_RDWR, HolderProcess::kPlainly, 65534);
		s.bDropped = become_plain_user();
		s.bValid = s.bDropped && open_port(pty.slave.c_str()) != INVALID_HANDLE_VALUE;
		return s;
	}));
	ASSERT_TRUE(seen.bDropped);
	EXPECT_TRUE(seen.bValid);
}

enum Ending { kReturns, kSignalled, kSignalIgnored, kOwnHandler };

struct EndSeen {
	bool bOpened;     // the first run took the port
	int iStatus;      // how it ended, as waitpid tells
	bool bPlainTakes; // a later run as a plain user takes the port
	bool bRootTakes;  // a later run as root does (false when the test is not root)
};

volatile sig_atomic_t g_bCaught = 0;

void note_caught(int)
{
	g_bCaught = 1;
}

// Whether a fresh process takes the port, as the plain user where the test
// runs as root and as the test's own user otherwise, or as root.
bool later_run_takes(const std::string &path, bool bAsRoot)
{
	bool bTakes = false;
	if (!in_child(&bTakes, [&] {
		    if (!bAsRoot && geteuid() == 0 && !become_plain_user())
			    die("become the plain user");
		    return open_port(path.c_str()) != INVALID_HANDLE_VALUE;
	    }))
		die("the later run did not end normally");
	return bTakes;
}

// The exclusive flag that the layer sets outlives the process on a
// pseudo-terminal whose far end stays open, and would keep every later
// unprivileged run off the port.  However the process ends, but killed
// outright, it leaves the port to a plain user's next run, and it ends as it
// would have: a signal still ends it, one that its parent had it ignore or
// that the program catches itself stays theirs.  (SIGQUIT, which dumps
// core, is left out.)
TEST(CommOpen, AnEndedRunLeavesThePortToAPlainUsersNextRun)
{
	const struct {
		const char *szCase;
		Ending ending;
		int sig;
		bool bCleared;
	} cases[] = {
		{"the program returns", kReturns, 0, true},
		{"Ctrl-C (SIGINT)", kSignalled, SIGINT, true},
		{"its terminal hangs up (SIGHUP)", kSignalled, SIGHUP, true},
		{"kill (SIGTERM)", kSignalled, SIGTERM, true},
		{"the reader of its output has gone (SIGPIPE)", kSignalled, SIGPIPE, true},
		{"SIGHUP ignored, as under nohup", kSignalIgnored, SIGHUP, true},
		{"SIGTERM caught by the program itself", kOwnHandler, SIGTERM, true},
		{"killed outright (SIGKILL)", kSignalled, SIGKILL, false},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			EndSeen s{};
			Pty pty;
			if (chmod(pty.slave.c_str(), 0666) != 0)
				die("chmod");
			// Only the far end stays open here, as behind socat: the slave
			// is the runs' alone.
			close(pty.peek);
			pty.peek = -1;
			int ready[2], go[2];
			if (pipe(ready) != 0 || pipe(go) != 0)
				die("pipe");
			pid_t pid = fork();
			if (pid < 0)
				die("fork");
			if (pid == 0) {
				close(ready[0]);
				close(go[1]);
				if (c.ending == kSignalIgnored)
					signal(c.sig, SIG_IGN);
				if (c.ending == kOwnHandler) {
					struct sigaction sa;
					memset(&sa, 0, sizeof sa);
					sa.sa_handler = note_caught;
					sigemptyset(&sa.sa_mask);
					sigaction(c.sig, &sa, nullptr);
				}
				char r = open_port(pty.slave.c_str()) != INVALID_HANDLE_VALUE ? 'y' : 'n';
				if (write(ready[1], &r, 1) != 1)
					_exit(98);
				// Runs until its end comes: a signal, or the end of go.
				char b;
				while (!g_bCaught && read(go[0], &b, 1) < 0 && errno == EINTR) {
				}
				exit(g_bCaught ? 7 : 0);
			}
			close(ready[1]);
			close(go[0]);
			char r = 0;
			s.bOpened = read(ready[0], &r, 1) == 1 && r == 'y';
			if (c.ending != kReturns && kill(pid, c.sig) != 0)
				die("kill");
			close(go[1]);
			if (waitpid(pid, &s.iStatus, 0) != pid)
				die("waitpid");
			s.bPlainTakes = later_run_takes(pty.slave, false);
			s.bRootTakes = geteuid() == 0 && later_run_takes(pty.slave, true);
			return s;
		},
		[](const auto &c, const EndSeen &seen) {
			ASSERT_TRUE(seen.bOpened);
			if (c.ending == kSignalled) {
				EXPECT_TRUE(WIFSIGNALED(seen.iStatus) && WTERMSIG(seen.iStatus) == c.sig)
					<< "status " << seen.iStatus;
			} else {
				EXPECT_TRUE(WIFEXITED(seen.iStatus) &&
			                    WEXITSTATUS(seen.iStatus) == (c.ending == kOwnHandler ? 7 : 0))
					<< "status " << seen.iStatus;
			}
			EXPECT_EQ(seen.bPlainTakes, c.bCleared);
			// A flag left behind keeps no privileged run off the port.
			if (geteuid() == 0) {
				EXPECT_TRUE(seen.bRootTakes);
			}
		});
	if (geteuid() != 0)
		GTEST_SKIP() << "left out: a later run as root (needs root)";
}

// --- invalid handles and arguments ------------------------------------------

enum Call { kGetTimeouts, kSetTimeouts, kGetState, kSetState, kClear, kWrite, kCalls };
const char *const kCallNames[kCalls] = {"GetCommTimeouts", "SetCommTimeouts", "GetCommState",
                                        "SetCommState",    "ClearCommError",  "WriteFile"};
// The calls that fill records for the caller.
const bool kFillsRecords[kCalls] = {true, false, true, false, true, false};

struct InvalidSeen {
	BOOL results[kCalls];
	bool bUntouched[kCalls]; // the output records were left as they were (calls that fill some)
	DWORD dwWritten;
	bool bOpenPortSame, bOtherSame;
	size_t cbOnOpenPort, cbOnOther;
	bool bTimeoutsSame;
};

// Every call given a handle that CreateFileA did not return fails and does
// nothing: not to the port the layer has open, not to the descriptor the
// handle would name.
TEST(CommHandles, EveryCallOnAnInvalidHandleFailsWithoutEffect)
{
	enum Which { kInvalid, kNull, kForeign };
	const struct {
		const char *szCase;
		Which which;
	} cases[] = {
		{"INVALID_HANDLE_VALUE", kInvalid},
		{"NULL", kNull},
		{"a descriptor the layer did not open", kForeign},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			InvalidSeen s{};
			Pty ours, foreign;
			ScratchDir dir;
			HANDLE hOpen = open_configured(ours);
			HANDLE h = c.which == kInvalid ? INVALID_HANDLE_VALUE
		                   : c.which == kNull  ? NULL
		                                       : (HANDLE)(intptr_t)(foreign.peek + 1);
			termios oursBefore = ours.line(), foreignBefore = foreign.line();
			COMMTIMEOUTS ctoOpenBefore;
			if (!GetCommTimeouts(hOpen, &ctoOpenBefore))
				die("GetCommTimeouts");

			unsigned char sentinel[64];
			memset(sentinel, 0xA5, sizeof sentinel);
			COMMTIMEOUTS cto;
			memcpy(&cto, sentinel, sizeof cto);
			s.results[kGetTimeouts] = GetCommTimeouts(h, &cto);
			s.bUntouched[kGetTimeouts] = memcmp(&cto, sentinel, sizeof cto) == 0;

			COMMTIMEOUTS ctoWait = {0, 0, 0, 0, 0};
			s.results[kSetTimeouts] = SetCommTimeouts(h, &ctoWait);

			DCB dcb;
			memcpy(&dcb, sentinel, sizeof dcb);
			dcb.DCBlength = sizeof(DCB);
			DCB dcbBefore = dcb;
			s.results[kGetState] = GetCommState(h, &dcb);
			s.bUntouched[kGetState] = memcmp(&dcb, &dcbBefore, sizeof dcb) == 0;

			DCB dcbSet;
			if (!GetCommState(hOpen, &dcbSet))
				die("GetCommState");
			dcbSet.BaudRate = 9600;
			dcbSet.StopBits = TWOSTOPBITS;
			s.results[kSetState] = SetCommState(h, &dcbSet);

			DWORD dwErr = 0xA5A5A5A5;
			COMSTAT stat;
			memcpy(&stat, sentinel, sizeof stat);
			s.results[kClear] = ClearCommError(h, &dwErr, &stat);
			s.bUntouched[kClear] = dwErr == 0xA5A5A5A5 && memcmp(&stat, sentinel, sizeof stat) == 0;

			s.dwWritten = 0xA5A5A5A5;
			s.results[kWrite] = WriteFile(h, kCommand, sizeof kCommand - 1, &s.dwWritten, NULL);

			s.bOpenPortSame = same_line(oursBefore, ours.line());
			s.bOtherSame = same_line(foreignBefore, foreign.line());
			COMMTIMEOUTS ctoOpenAfter;
			s.bTimeoutsSame = GetCommTimeouts(hOpen, &ctoOpenAfter) &&
		                          memcmp(&ctoOpenAfter, &ctoOpenBefore, sizeof ctoOpenAfter) == 0;
			unsigned char buf[64];
			s.cbOnOpenPort = read_line_bytes(ours.master, buf, sizeof buf, 0, 100);
			s.cbOnOther = read_line_bytes(foreign.master, buf, sizeof buf, 0, 100);
			return s;
		},
		[](const auto &, const InvalidSeen &seen) {
			for (int i = 0; i < kCalls; ++i) {
				SCOPED_TRACE(kCallNames[i]);
				EXPECT_FALSE(seen.results[i]);
				if (kFillsRecords[i]) {
					EXPECT_TRUE(seen.bUntouched[i]) << "wrote to its output records";
				}
			}
			EXPECT_EQ(seen.dwWritten, 0u) << "WriteFile zeroes the count first, as on Windows";
			EXPECT_TRUE(seen.bOpenPortSame) << "the open port's line changed";
			EXPECT_TRUE(seen.bTimeoutsSame) << "the open port's time-outs changed";
			EXPECT_TRUE(seen.bOtherSame) << "the foreign descriptor's line changed";
			EXPECT_EQ(seen.cbOnOpenPort, 0u) << "bytes reached the open port";
			EXPECT_EQ(seen.cbOnOther, 0u) << "bytes reached the foreign descriptor";
		});
}

struct ArgSeen {
	BOOL bResult;
	size_t cbArrived;
	bool bLineSame;
};

// Missing records and unsupported arguments on a valid handle.
TEST(CommHandles, MissingRecordsAndOverlappedWritesAreRefused)
{
	static unsigned char overlapped[32];
	const struct {
		const char *szCase;
		BOOL (*call)(HANDLE);
		BOOL expected;
		size_t cbArrives;
	} cases[] = {
		{"GetCommTimeouts without a record", [](HANDLE h) { return GetCommTimeouts(h, nullptr); }, FALSE, 0},
		{"SetCommTimeouts without a record", [](HANDLE h) { return SetCommTimeouts(h, nullptr); }, FALSE, 0},
		{"GetCommState without a record", [](HANDLE h) { return GetCommState(h, nullptr); }, FALSE, 0},
		{"SetCommState without a record", [](HANDLE h) { return SetCommState(h, nullptr); }, FALSE, 0},
		{"ClearCommError without outputs", [](HANDLE h) { return ClearCommError(h, nullptr, nullptr); }, TRUE,
	         0},
		{"WriteFile without a buffer",
	         [](HANDLE h) {
			 DWORD dw;
			 return WriteFile(h, nullptr, 15, &dw, nullptr);
		 },
	         FALSE, 0},
		{"WriteFile with an overlapped record",
	         [](HANDLE h) {
			 DWORD dw;
			 return WriteFile(h, kCommand, sizeof kCommand - 1, &dw, (LPOVERLAPPED)(void *)overlapped);
		 },
	         FALSE, 0},
		{"WriteFile without a count",
	         [](HANDLE h) { return WriteFile(h, kCommand, sizeof kCommand - 1, nullptr, nullptr); }, TRUE,
	         sizeof kCommand - 1},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			ArgSeen s{};
			Pty pty;
			ScratchDir dir;
			HANDLE h = open_configured(pty);
			termios before = pty.line();
			s.bResult = c.call(h);
			s.bLineSame = same_line(before, pty.line());
			unsigned char buf[64];
			s.cbArrived = read_line_bytes(pty.master, buf, sizeof buf, c.cbArrives, 100);
			return s;
		},
		[](const auto &c, const ArgSeen &seen) {
			EXPECT_EQ(seen.bResult, c.expected);
			EXPECT_EQ(seen.cbArrived, c.cbArrives);
			EXPECT_TRUE(seen.bLineSame);
		});
}

// --- Sleep --------------------------------------------------------------------

struct SleepSeen {
	double dSeconds;
	int nSignals;
};

TEST(CommSleep, SleepWaitsTheWholeTimeThroughSignals)
{
	const struct {
		const char *szCase;
		DWORD dwMs;
		bool bSignals;
	} cases[] = {
		{"0 ms", 0, false},
		{"1 ms", 1, false},
		{"200 ms", 200, false},
		{"200 ms with signals", 200, true},
	};
	each_case_in_child(
		cases,
		[](const auto &c) {
			SleepSeen s{};
			catch_sigusr1_without_restart();
			pthread_t sleeper = pthread_self();
			std::atomic<bool> bDone{false};
			std::thread poker([&] {
				while (c.bSignals && !bDone) {
					pthread_kill(sleeper, SIGUSR1);
					usleep(10 * 1000);
				}
			});
			double dStart = now_seconds();
			Sleep(c.dwMs);
			s.dSeconds = now_seconds() - dStart;
			bDone = true;
			poker.join();
			s.nSignals = g_signals.load();
			return s;
		},
		[](const auto &c, const SleepSeen &seen) {
			EXPECT_GE(seen.dSeconds, c.dwMs / 1000.0);
			EXPECT_LT(seen.dSeconds, c.dwMs / 1000.0 + 1.0);
			if (c.bSignals) {
				EXPECT_GT(seen.nSignals, 1);
			}
		});
}

} // namespace
