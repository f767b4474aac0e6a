// reported_framings - framings that another program sets on a line, and
// what GetCommState must report for each.  Held on a pseudo-terminal by the
// layer's tests where the kernel's pseudo-terminals keep framing, and on a
// real UART by the VM test's read-back, where they cannot.
#ifndef WIIDRIVE_WIN32_TESTS_REPORTED_FRAMINGS_H
#define WIIDRIVE_WIN32_TESTS_REPORTED_FRAMINGS_H

#include <windows.h>

#include <termios.h>

struct ReportedFraming {
	const char *szCase;
	tcflag_t cflag; // size and parity bits, as the other program sets them
	BYTE byteSize, parity;
};

const ReportedFraming kReportedFramings[] = {
	{"7 data bits, even parity", CS7 | PARENB, 7, EVENPARITY},
	{"8 data bits, odd parity", CS8 | PARENB | PARODD, 8, ODDPARITY},
	{"mark parity", CS8 | PARENB | PARODD | CMSPAR, 8, MARKPARITY},
	{"space parity", CS8 | PARENB | CMSPAR, 8, SPACEPARITY},
	{"6 data bits, no parity", CS6, 6, NOPARITY},
};

// The line's settings with the case's size and parity in place of its own.
inline void set_reported_framing(termios &t, const ReportedFraming &f)
{
	t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | f.cflag;
}

#endif
