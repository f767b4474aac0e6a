// The Win32 communications calls over termios.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#ifndef WIIDRIVE_COM3_DEVICE
#define WIIDRIVE_COM3_DEVICE "/dev/ttyS2"
#endif

namespace {

// What Win32 keeps per port and termios has no place for.
struct Port {
	int fd = -1;
	COMMTIMEOUTS timeouts{};
	DCB dcb{}; // the last settings applied, for the fields termios lacks
};

const int kMaxPorts = 8;
Port g_ports[kMaxPorts];

HANDLE handle_of(int fd)
{
	return (HANDLE)(intptr_t)(fd + 1);
}

Port *port_of(HANDLE h)
{
	intptr_t v = (intptr_t)h;
	if (h == INVALID_HANDLE_VALUE || v <= 0)
		return nullptr;
	int fd = (int)(v - 1);
	for (Port &port : g_ports) {
		if (port.fd == fd)
			return &port;
	}
	return nullptr;
}

bool starts_with_nocase(const char *s, const char *prefix)
{
	return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// "COM3" -> the configured device, "COMn" -> /dev/ttyS(n-1), a path as is.
bool device_path(const char *name, std::string *path)
{
	if (starts_with_nocase(name, "\\\\.\\"))
		name += 4;
	if (strchr(name, '/')) {
		*path = name;
		return true;
	}
	if (strcasecmp(name, "COM3") == 0) {
		*path = WIIDRIVE_COM3_DEVICE;
		return true;
	}
	if (!starts_with_nocase(name, "COM") || name[3] == '\0')
		return false;
	unsigned n = 0;
	for (const char *p = name + 3; *p; ++p) {
		if (*p < '0' || *p > '9' || n > 255)
			return false;
		n = n * 10 + (unsigned)(*p - '0');
	}
	if (n == 0)
		return false;
	*path = "/dev/ttyS" + std::to_string(n - 1);
	return true;
}

struct BaudRate {
	DWORD dwBaud;
	speed_t speed;
};

const BaudRate kBaudRates[] = {
	{110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
	{4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
	{115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool speed_of(DWORD dwBaud, speed_t *speed)
{
	for (const BaudRate &rate : kBaudRates) {
		if (rate.dwBaud == dwBaud) {
			*speed = rate.speed;
			return true;
		}
	}
	return false;
}

DWORD baud_of(speed_t speed)
{
	for (const BaudRate &rate : kBaudRates) {
		if (rate.speed == speed)
			return rate.dwBaud;
	}
	return 0;
}

struct ByteSize {
	BYTE size;
	tcflag_t flag;
};

const ByteSize kByteSizes[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// Reads the modem lines; false where the device has none (a pseudo-terminal).
bool modem_lines(int fd, int *bits)
{
	return ioctl(fd, TIOCMGET, bits) == 0;
}

void set_modem_line(int fd, int bit, bool raised)
{
	// A device without modem lines refuses; that is not an error.
	(void)ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bit);
}

void timeouts_from_termios(const struct termios &t, COMMTIMEOUTS *cto)
{
	*cto = COMMTIMEOUTS{};
	if (t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0)
		cto->ReadIntervalTimeout = 0xFFFFFFFF;
	else if (t.c_cc[VMIN] == 0)
		cto->ReadTotalTimeoutConstant = 100u * t.c_cc[VTIME];
	else
		cto->ReadIntervalTimeout = 100u * t.c_cc[VTIME];
}

} // namespace

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
	(void)lpSecurityAttributes;
	std::string path;
	if (!lpFileName || !device_path(lpFileName, &path) || dwShareMode != 0 ||
	    dwCreationDisposition != OPEN_EXISTING || dwFlagsAndAttributes != 0 || hTemplateFile != NULL ||
	    (dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE)) == 0)
		return INVALID_HANDLE_VALUE;

	Port *slot = nullptr;
	for (Port &port : g_ports) {
		if (port.fd < 0) {
			slot = &port;
			break;
		}
	}
	if (!slot)
		return INVALID_HANDLE_VALUE;

	int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
	if ((dwDesiredAccess & GENERIC_READ) && (dwDesiredAccess & GENERIC_WRITE))
		flags |= O_RDWR;
	else if (dwDesiredAccess & GENERIC_WRITE)
		flags |= O_WRONLY;
	else
		flags |= O_RDONLY;

	// Non-blocking so that the open does not wait for carrier detect.
	int fd = open(path.c_str(), flags);
	if (fd < 0)
		return INVALID_HANDLE_VALUE;

	struct termios t;
	if (!isatty(fd) || tcgetattr(fd, &t) != 0)
		goto fail;
	// Share mode 0: nobody else may hold the port, and nobody may open it
	// while we do.
	if (flock(fd, LOCK_EX | LOCK_NB) != 0)
		goto fail;
	if (ioctl(fd, TIOCEXCL) != 0)
		goto fail;
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
		goto fail;

	slot->fd = fd;
	timeouts_from_termios(t, &slot->timeouts);
	slot->dcb = DCB{};
	slot->dcb.DCBlength = sizeof(DCB);
	slot->dcb.fBinary = 1;
	slot->dcb.fDtrControl = DTR_CONTROL_ENABLE;
	slot->dcb.fRtsControl = RTS_CONTROL_ENABLE;
	return handle_of(fd);

fail:
	close(fd);
	return INVALID_HANDLE_VALUE;
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
	Port *port = port_of(hFile);
	if (!port || !lpCommTimeouts)
		return FALSE;
	*lpCommTimeouts = port->timeouts;
	return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
	Port *port = port_of(hFile);
	if (!port || !lpCommTimeouts)
		return FALSE;
	const COMMTIMEOUTS &cto = *lpCommTimeouts;
	// Writes here always run to completion: a write time-out cannot be kept.
	if (cto.WriteTotalTimeoutMultiplier != 0 || cto.WriteTotalTimeoutConstant != 0)
		return FALSE;

	struct termios t;
	if (tcgetattr(port->fd, &t) != 0)
		return FALSE;
	if (cto.ReadIntervalTimeout == 0xFFFFFFFF && cto.ReadTotalTimeoutMultiplier == 0 &&
	    cto.ReadTotalTimeoutConstant == 0) {
		// Return at once with what is buffered.
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 0;
	} else if (cto.ReadIntervalTimeout == 0 && cto.ReadTotalTimeoutMultiplier == 0 &&
	           cto.ReadTotalTimeoutConstant == 0) {
		// No time-out: wait for data.
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
	} else {
		DWORD dwTenths = (cto.ReadTotalTimeoutConstant + 99) / 100;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = (cc_t)(dwTenths > 255 ? 255 : (dwTenths == 0 ? 1 : dwTenths));
	}
	if (tcsetattr(port->fd, TCSANOW, &t) != 0)
		return FALSE;
	port->timeouts = cto;
	return TRUE;
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
	Port *port = port_of(hFile);
	struct termios t;
	if (!port || !lpDCB || tcgetattr(port->fd, &t) != 0)
		return FALSE;

	DCB dcb = port->dcb;
	dcb.DCBlength = sizeof(DCB);
	dcb.BaudRate = baud_of(cfgetospeed(&t));
	dcb.fBinary = 1;
	dcb.fParity = (t.c_iflag & INPCK) ? 1 : 0;
	dcb.ByteSize = 8;
	for (const ByteSize &size : kByteSizes) {
		if ((t.c_cflag & CSIZE) == size.flag)
			dcb.ByteSize = size.size;
	}
	if (!(t.c_cflag & PARENB))
		dcb.Parity = NOPARITY;
	else if (t.c_cflag & CMSPAR)
		dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
	else
		dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
	dcb.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
	dcb.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
	dcb.fOutxDsrFlow = 0;
	dcb.fDsrSensitivity = 0;
	dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
	dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
	dcb.XonChar = (char)t.c_cc[VSTART];
	dcb.XoffChar = (char)t.c_cc[VSTOP];
	dcb.EofChar = (char)t.c_cc[VEOF];

	int bits = 0;
	if (modem_lines(port->fd, &bits)) {
		dcb.fDtrControl = (bits & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
		if (t.c_cflag & CRTSCTS)
			dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
		else
			dcb.fRtsControl = (bits & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
	}
	*lpDCB = dcb;
	return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
	Port *port = port_of(hFile);
	struct termios t;
	if (!port || !lpDCB || tcgetattr(port->fd, &t) != 0)
		return FALSE;
	const DCB &dcb = *lpDCB;

	speed_t speed;
	if (!speed_of(dcb.BaudRate, &speed))
		return FALSE;
	tcflag_t size = 0;
	for (const ByteSize &s : kByteSizes) {
		if (s.size == dcb.ByteSize)
			size = s.flag;
	}
	// No DSR flow control and no RTS toggling on POSIX.
	if (size == 0 || dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS || dcb.fOutxDsrFlow ||
	    dcb.fDsrSensitivity || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ||
	    dcb.fRtsControl == RTS_CONTROL_TOGGLE)
		return FALSE;

	cc_t vmin = t.c_cc[VMIN];
	cc_t vtime = t.c_cc[VTIME];
	cfmakeraw(&t);
	t.c_cc[VMIN] = vmin;
	t.c_cc[VTIME] = vtime;
	t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
	t.c_cflag |= size | CLOCAL | CREAD;
	switch (dcb.Parity) {
	case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
	case EVENPARITY: t.c_cflag |= PARENB; break;
	case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
	case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
	default: break;
	}
	if (dcb.StopBits != ONESTOPBIT)
		t.c_cflag |= CSTOPB;
	if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
		t.c_cflag |= CRTSCTS;
	t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
	if (dcb.fOutX)
		t.c_iflag |= IXON;
	if (dcb.fInX)
		t.c_iflag |= IXOFF;
	if (dcb.fParity)
		t.c_iflag |= INPCK;
	if (dcb.XonChar != dcb.XoffChar) {
		t.c_cc[VSTART] = (cc_t)dcb.XonChar;
		t.c_cc[VSTOP] = (cc_t)dcb.XoffChar;
	}
	cfsetispeed(&t, speed);
	cfsetospeed(&t, speed);
	if (tcsetattr(port->fd, TCSANOW, &t) != 0)
		return FALSE;

	// tcsetattr succeeds when any part was applied: check the rest took.
	struct termios now;
	if (tcgetattr(port->fd, &now) != 0 || cfgetospeed(&now) != speed || (now.c_cflag & CSIZE) != size ||
	    (now.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != (t.c_cflag & (PARENB | CSTOPB | CRTSCTS)))
		return FALSE;

	set_modem_line(port->fd, TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE);
	if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE)
		set_modem_line(port->fd, TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE);

	port->dcb = dcb;
	port->dcb.DCBlength = sizeof(DCB);
	return TRUE;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
	Port *port = port_of(hFile);
	if (!port)
		return FALSE;
	// termios latches no line errors: a bad byte is dropped or marked as it
	// arrives.  Nothing is pending, so there is nothing to clear.
	if (lpErrors)
		*lpErrors = 0;
	if (lpStat) {
		COMSTAT stat{};
		int in = 0, out = 0;
		if (ioctl(port->fd, FIONREAD, &in) == 0 && in > 0)
			stat.cbInQue = (DWORD)in;
		if (ioctl(port->fd, TIOCOUTQ, &out) == 0 && out > 0)
			stat.cbOutQue = (DWORD)out;
		struct termios t;
		int bits = 0;
		if (tcgetattr(port->fd, &t) == 0 && (t.c_cflag & CRTSCTS) && modem_lines(port->fd, &bits))
			stat.fCtsHold = (bits & TIOCM_CTS) ? 0 : 1;
		*lpStat = stat;
	}
	return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
	Port *port = port_of(hFile);
	if (lpNumberOfBytesWritten)
		*lpNumberOfBytesWritten = 0;
	if (!port || lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite))
		return FALSE;

	const char *p = (const char *)lpBuffer;
	DWORD dwDone = 0;
	while (dwDone < nNumberOfBytesToWrite) {
		ssize_t n = write(port->fd, p + dwDone, nNumberOfBytesToWrite - dwDone);
		if (n > 0) {
			dwDone += (DWORD)n;
			if (lpNumberOfBytesWritten)
				*lpNumberOfBytesWritten = dwDone;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd pfd = {port->fd, POLLOUT, 0};
			if (poll(&pfd, 1, -1) >= 0 || errno == EINTR)
				continue;
		}
		return FALSE;
	}
	return TRUE;
}

void Sleep(DWORD dwMilliseconds)
{
	struct timespec ts;
	ts.tv_sec = dwMilliseconds / 1000;
	ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}
