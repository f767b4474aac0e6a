// The Win32 communications calls over termios.
#include <windows.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

// The device of COM3, and the prefix that COMn other than COM3 is followed
// by n-1: the build's choice (win32/CMakeLists.txt), written there alone.
#if !defined(WIIDRIVE_COM3_DEVICE) || !defined(WIIDRIVE_COM_PREFIX)
#error "the build defines WIIDRIVE_COM3_DEVICE and WIIDRIVE_COM_PREFIX (wiidrive_win32_layer)"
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

// The device that stands for COM3: the environment's WIIDRIVE_COM3 when it
// is set and not empty, so that one binary can reach any port, else the one
// chosen when building.
const char *com3_device()
{
	const char *szDevice = getenv("WIIDRIVE_COM3");
	return szDevice && *szDevice ? szDevice : WIIDRIVE_COM3_DEVICE;
}

// "COM3" -> com3_device(), "COMn" (1 to 256) -> /dev/ttyS(n-1), a path as
// is.  Anything else names no port.
bool device_path(const char *name, std::string *path)
{
	if (starts_with_nocase(name, "\\\\.\\"))
		name += 4;
	if (strchr(name, '/')) {
		*path = name;
		return true;
	}
	if (strcasecmp(name, "COM3") == 0) {
		*path = com3_device();
		return true;
	}
	if (!starts_with_nocase(name, "COM") || name[3] == '\0')
		return false;
	unsigned n = 0;
	for (const char *p = name + 3; *p; ++p) {
		if (*p < '0' || *p > '9' || n > 256)
			return false;
		n = n * 10 + (unsigned)(*p - '0');
	}
	if (n == 0 || n > 256)
		return false;
	*path = WIIDRIVE_COM_PREFIX + std::to_string(n - 1);
	return true;
}

struct BaudRate {
	DWORD dwBaud;
	speed_t speed;
};

// The rates termios can name.  Those past 230400 are not POSIX; take them
// where the system has them.
const BaudRate kBaudRates[] = {
	{50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
	{300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
	{9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
	{460800, B460800},
#endif
#ifdef B500000
	{500000, B500000},
#endif
#ifdef B576000
	{576000, B576000},
#endif
#ifdef B921600
	{921600, B921600},
#endif
#ifdef B1000000
	{1000000, B1000000},
#endif
#ifdef B1152000
	{1152000, B1152000},
#endif
#ifdef B1500000
	{1500000, B1500000},
#endif
#ifdef B2000000
	{2000000, B2000000},
#endif
#ifdef B2500000
	{2500000, B2500000},
#endif
#ifdef B3000000
	{3000000, B3000000},
#endif
#ifdef B3500000
	{3500000, B3500000},
#endif
#ifdef B4000000
	{4000000, B4000000},
#endif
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

// Mark and space parity are not POSIX.
#ifdef CMSPAR
const tcflag_t kMarkSpace = CMSPAR;
#else
const tcflag_t kMarkSpace = 0;
#endif

// The termios bits that SetCommState decides.
const tcflag_t kCflagSet = CSIZE | PARENB | PARODD | kMarkSpace | CSTOPB | CRTSCTS | CLOCAL | CREAD;
const tcflag_t kIflagSet = IXON | IXOFF | INPCK;

// A device refuses the modem-control ioctls this way when it has no modem
// lines (a pseudo-terminal).
bool no_modem_lines(int err)
{
	return err == ENOTTY || err == EINVAL;
}

// termios has one switch for both directions of the RTS/CTS handshake.
bool rts_cts_handshake(const DCB &dcb)
{
	return dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
}

// Reads the modem lines; false where the device has none or is gone.
bool modem_lines(int fd, int *bits)
{
	return ioctl(fd, TIOCMGET, bits) == 0;
}

// Raises or drops one modem line.  A device without modem lines has nothing
// to set, which is not an error; any other refusal is.
bool set_modem_line(int fd, int bit, bool raised)
{
	return ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bit) == 0 || no_modem_lines(errno);
}

// True when another process has the device open, the way fuser finds it:
// the device among the open files (/proc/<pid>/fd) of every process this
// one may look at.  Without privileges those of other users' processes
// cannot be read, and such holders are not seen.
bool held_by_another_process(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
		return false;
	DIR *proc = opendir("/proc");
	if (!proc)
		return false;
	const long self = (long)getpid();
	bool bHeld = false;
	struct dirent *entry;
	while (!bHeld && (entry = readdir(proc))) {
		char *end = nullptr;
		long pid = strtol(entry->d_name, &end, 10);
		if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self)
			continue;
		std::string dir = std::string("/proc/") + entry->d_name + "/fd";
		DIR *fds = opendir(dir.c_str());
		if (!fds)
			continue; // gone, or not ours to look at
		struct dirent *open_file;
		while (!bHeld && (open_file = readdir(fds))) {
			struct stat target;
			bHeld = open_file->d_name[0] != '.' &&
			        fstatat(dirfd(fds), open_file->d_name, &target, 0) == 0 && S_ISCHR(target.st_mode) &&
			        target.st_rdev == st.st_rdev;
		}
		closedir(fds);
	}
	closedir(proc);
	return bHeld;
}

// The exclusive flag that CreateFileA sets belongs to the terminal, and on a
// pseudo-terminal whose other end stays open it outlives this process: the
// kernel then refuses the port to every unprivileged open, a later run of
// this program's included, and no such process can clear it (TIOCNXCL needs
// an open descriptor).  So the process clears it on its way out: at exit,
// and on the signals that end a console program from outside where they
// still have their default action (one that the program or its parent
// chose, such as nohup's, stays).  A process killed outright leaves it set.
const int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

void clear_exclusive_flags()
{
	for (const Port &port : g_ports) {
		if (port.fd >= 0)
			(void)ioctl(port.fd, TIOCNXCL);
	}
}

void clear_exclusive_flags_and_end(int sig)
{
	clear_exclusive_flags();
	// SA_RESETHAND has put the default action back: the signal, pending
	// until this handler returns, ends the process as it would have.
	raise(sig);
}

void clear_exclusive_flags_when_ending()
{
	static bool bHooked = false;
	if (bHooked)
		return;
	bHooked = true;
	(void)atexit(clear_exclusive_flags);
	for (int sig : kEndingSignals) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
			continue;
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = clear_exclusive_flags_and_end;
		sa.sa_flags = SA_RESETHAND;
		sigemptyset(&sa.sa_mask);
		(void)sigaction(sig, &sa, nullptr);
	}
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
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile)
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
	// while we do.  The exclusive flag (TIOCEXCL) is not read: it belongs to
	// the terminal, not to the open that set it, and on a pseudo-terminal it
	// stays set after its holder has gone for as long as the other end is
	// open (a simulator behind socat).  While it is set the kernel lets only
	// a privileged process get this far, and such a process finds a holder
	// that is still there among the open files, like any other holder.
	if (flock(fd, LOCK_EX | LOCK_NB) != 0 || held_by_another_process(fd) || ioctl(fd, TIOCEXCL) != 0)
		goto fail;
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
		goto fail;

	slot->fd = fd;
	clear_exclusive_flags_when_ending();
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
	else if (t.c_cflag & kMarkSpace)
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

	// RTS/CTS flow control is one flag in termios and two fields here.
	// Where the device has no modem lines the levels last asked for stand.
	int bits = 0;
	bool lines = modem_lines(port->fd, &bits);
	if (lines)
		dcb.fDtrControl = (bits & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
	if (t.c_cflag & CRTSCTS)
		dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
	else if (lines)
		dcb.fRtsControl = (bits & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
	else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
		dcb.fRtsControl = RTS_CONTROL_ENABLE;
	*lpDCB = dcb;
	return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
	Port *port = port_of(hFile);
	struct termios old;
	if (!port || !lpDCB || tcgetattr(port->fd, &old) != 0)
		return FALSE;
	const DCB &dcb = *lpDCB;

	speed_t speed;
	if (!speed_of(dcb.BaudRate, &speed))
		return FALSE;
	// CS5 is 0: whether the size is known cannot be told from its flag.
	tcflag_t size = 0;
	bool sized = false;
	for (const ByteSize &s : kByteSizes) {
		if (s.size == dcb.ByteSize) {
			size = s.flag;
			sized = true;
		}
	}
	// No DSR flow control, no DTR handshake and no RTS toggling on POSIX.
	if (!sized || dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS || dcb.fOutxDsrFlow ||
	    dcb.fDsrSensitivity || dcb.fDtrControl > DTR_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
		return FALSE;
	if (kMarkSpace == 0 && dcb.Parity >= MARKPARITY)
		return FALSE;

	struct termios t = old;
	cfmakeraw(&t);
	t.c_cc[VMIN] = old.c_cc[VMIN]; // the read time-outs stay as they were set
	t.c_cc[VTIME] = old.c_cc[VTIME];
	t.c_cflag &= ~kCflagSet;
	t.c_cflag |= size | CLOCAL | CREAD;
	switch (dcb.Parity) {
	case ODDPARITY:
		t.c_cflag |= PARENB | PARODD;
		break;
	case EVENPARITY:
		t.c_cflag |= PARENB;
		break;
	case MARKPARITY:
		t.c_cflag |= PARENB | kMarkSpace | PARODD;
		break;
	case SPACEPARITY:
		t.c_cflag |= PARENB | kMarkSpace;
		break;
	default:
		break;
	}
	if (dcb.StopBits != ONESTOPBIT)
		t.c_cflag |= CSTOPB;
	if (rts_cts_handshake(dcb))
		t.c_cflag |= CRTSCTS;
	t.c_iflag &= ~(kIflagSet | IXANY);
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

	// tcsetattr succeeds when any part was applied: check that all of it
	// took, and put the line back as it was when the device refused a part.
	struct termios now;
	if (tcgetattr(port->fd, &now) != 0)
		return FALSE;
	if (cfgetospeed(&now) != speed || cfgetispeed(&now) != speed ||
	    (now.c_cflag & kCflagSet) != (t.c_cflag & kCflagSet) ||
	    (now.c_iflag & kIflagSet) != (t.c_iflag & kIflagSet)) {
		(void)tcsetattr(port->fd, TCSANOW, &old);
		return FALSE;
	}

	if (!set_modem_line(port->fd, TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE))
		return FALSE;
	if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE &&
	    !set_modem_line(port->fd, TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE))
		return FALSE;

	port->dcb = dcb;
	port->dcb.DCBlength = sizeof(DCB);
	return TRUE;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
	// Called before every command sent: as few calls as the answers need.
	Port *port = port_of(hFile);
	int in = 0;
	// A device that is gone (hung up) answers nothing.
	if (!port || ioctl(port->fd, FIONREAD, &in) != 0)
		return FALSE;
	// termios latches no line errors: a bad byte is dropped or marked as it
	// arrives.  Nothing is pending, so there is nothing to clear.
	if (lpErrors)
		*lpErrors = 0;
	if (lpStat) {
		COMSTAT stat{};
		if (in > 0)
			stat.cbInQue = (DWORD)in;
		// cbOutQue counts what overlapped writes still have to send, and is
		// zero for a nonoverlapped write, which is the only kind these
		// handles take: WriteFile returns with its bytes handed over.  What
		// the driver still holds of them is not the caller's queue.
		// CTS holds the output only under the handshake this handle set.
		int bits = 0;
		if (rts_cts_handshake(port->dcb) && modem_lines(port->fd, &bits))
			stat.fCtsHold = (bits & TIOCM_CTS) ? 0 : 1;
		*lpStat = stat;
	}
	return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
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
