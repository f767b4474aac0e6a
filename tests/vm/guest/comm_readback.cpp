// comm-readback: the line settings that the program's own initComm() leaves
// on the guest's real serial port (a 16550 under qemu), read back from the
// kernel, and the framings that SetCommState sets there.  Pseudo-terminals
// may force 8 data bits and no parity; a UART keeps what it is given.
//
// One line per case, "framing <case>: ok" or "framing <case>: FAILED <why>";
// exit status 0 when every case held.
#include "serial_link.h"

#include "reported_framings.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

const char *const kDevice = "/dev/ttyS2"; // what this build opens as COM3

const tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

bool report(const char *szCase, const std::string &why)
{
	if (why.empty())
		printf("framing %s: ok\n", szCase);
	else
		printf("framing %s: FAILED%s\n", szCase, why.c_str());
	return why.empty();
}

std::string octal(unsigned v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%#o", v);
	return buf;
}

} // namespace

int main()
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	initComm();
	if (hFile == INVALID_HANDLE_VALUE) {
		printf("framing: initComm did not open COM3\n");
		return 1;
	}
	// A second look at the same line: termios and the modem lines belong to
	// the device, not to the descriptor (root is not kept out by TIOCEXCL).
	int fd = open(kDevice, O_RDWR | O_NOCTTY | O_NONBLOCK);
	serial_struct ss;
	memset(&ss, 0, sizeof ss);
	if (fd < 0 || ioctl(fd, TIOCGSERIAL, &ss) != 0) {
		printf("framing: %s is not a serial port: %s\n", kDevice, strerror(errno));
		return 1;
	}
	printf("framing uart: type %d (%s), baud_base %d\n", ss.type, ss.type == PORT_16550A ? "16550A" : "other",
	       ss.baud_base);
	bool ok = ss.type == PORT_16550A;

	// What initComm left: 115200 8N1, no flow control, DTR and RTS up.
	termios t;
	int lines = 0;
	std::string why;
	if (tcgetattr(fd, &t) != 0 || ioctl(fd, TIOCMGET, &lines) != 0)
		why = " cannot read the line back";
	else {
		if (cfgetospeed(&t) != B115200 || cfgetispeed(&t) != B115200)
			why += " speed";
		if ((t.c_cflag & kFraming) != CS8)
			why += " c_cflag " + octal(t.c_cflag & kFraming);
		if (t.c_iflag & (IXON | IXOFF))
			why += " XON/XOFF";
		if ((lines & (TIOCM_DTR | TIOCM_RTS)) != (TIOCM_DTR | TIOCM_RTS))
			why += " DTR/RTS " + octal((unsigned)lines);
	}
	ok = report("the program's own: 115200 8N1", why) && ok;

	DCB dcbProgram;
	memset(&dcbProgram, 0, sizeof dcbProgram);
	dcbProgram.DCBlength = sizeof(DCB);
	if (!GetCommState(hFile, &dcbProgram)) {
		printf("framing: GetCommState failed\n");
		return 1;
	}
	const struct {
		const char *szCase;
		BYTE byteSize, parity, stopBits;
		tcflag_t cflag;
	} cases[] = {
		{"7 data bits, even parity", 7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
		{"odd parity", 8, ODDPARITY, ONESTOPBIT, CS8 | PARENB | PARODD},
		{"mark parity", 8, MARKPARITY, ONESTOPBIT, CS8 | PARENB | PARODD | CMSPAR},
		{"space parity", 8, SPACEPARITY, ONESTOPBIT, CS8 | PARENB | CMSPAR},
		{"5 data bits", 5, NOPARITY, ONESTOPBIT, CS5},
		{"two stop bits", 8, NOPARITY, TWOSTOPBITS, CS8 | CSTOPB},
	};
	for (const auto &c : cases) {
		DCB dcb = dcbProgram;
		dcb.ByteSize = c.byteSize;
		dcb.Parity = c.parity;
		dcb.StopBits = c.stopBits;
		why.clear();
		DCB dcbGot;
		memset(&dcbGot, 0, sizeof dcbGot);
		dcbGot.DCBlength = sizeof(DCB);
		if (!SetCommState(hFile, &dcb)) {
			// What the device itself makes of the framing.
			termios want;
			tcgetattr(fd, &want);
			want.c_cflag = (want.c_cflag & ~kFraming) | c.cflag;
			termios got = want;
			if (tcsetattr(fd, TCSANOW, &want) == 0)
				tcgetattr(fd, &got);
			why = " SetCommState refused it; the device, given c_cflag " + octal(c.cflag) + ", keeps " +
			      octal(got.c_cflag & kFraming);
			SetCommState(hFile, &dcbProgram);
		} else if (tcgetattr(fd, &t) != 0)
			why = " cannot read the line back";
		else {
			if ((t.c_cflag & kFraming) != c.cflag)
				why += " c_cflag " + octal(t.c_cflag & kFraming) + ", not " + octal(c.cflag);
			if (cfgetospeed(&t) != B115200)
				why += " speed";
			if (!GetCommState(hFile, &dcbGot) || dcbGot.ByteSize != c.byteSize ||
			    dcbGot.Parity != c.parity || dcbGot.StopBits != c.stopBits)
				why += " GetCommState does not give it back";
		}
		ok = report(c.szCase, why) && ok;
	}
	// The other way: framing set on the device by another program, as
	// GetCommState reports it.
	for (const ReportedFraming &c : kReportedFramings) {
		why.clear();
		DCB dcbGot;
		memset(&dcbGot, 0, sizeof dcbGot);
		dcbGot.DCBlength = sizeof(DCB);
		if (tcgetattr(fd, &t) != 0)
			why = " cannot read the line";
		set_reported_framing(t, c);
		if (why.empty() && tcsetattr(fd, TCSANOW, &t) != 0)
			why = " the device refused the framing";
		else if (why.empty() && !GetCommState(hFile, &dcbGot))
			why = " GetCommState failed";
		else if (why.empty() && (dcbGot.ByteSize != c.byteSize || dcbGot.Parity != c.parity))
			why = " GetCommState says " + std::to_string(dcbGot.ByteSize) + " data bits, parity " +
			      std::to_string(dcbGot.Parity);
		ok = report(("reported: " + std::string(c.szCase)).c_str(), why) && ok;
	}
	// The program's settings again, as it left them.
	SetCommState(hFile, &dcbProgram);
	close(fd);
	return ok ? 0 : 1;
}
