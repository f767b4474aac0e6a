/*
 * Builds the devices and processes a serial test needs and reads back what reached the line.
 * run_child forks a child that fills a plain record and sends it through a pipe, while the parent
 * turns an early death, a bad exit status or a short record into a failed assertion. Inside that
 * child, Pty, ScratchDir and HolderProcess set up the scene and undo it in their destructors, and
 * a failed step goes through die, whose exit status run_child reports. The expect_ functions
 * belong in the parent, where their failures are recorded.
 */
#include "pty_helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>

void die(const char *szWhat)
{
	// errno is read here, so call this straight after the step that failed.
	fprintf(stderr, "test set-up failed: %s: %s\n", szWhat, strerror(errno));
	// _exit runs no destructors or exit handlers, which in a forked child would act on state
	// copied from the parent.
	_exit(99);
}

Pty::Pty()
{
	master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	// The slave cannot be opened until it is unlocked.
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		die("posix_openpt");
	const char *szName = ptsname(master);
	if (!szName)
		die("ptsname");
	slave = szName;
	// Besides giving access to the settings, this keeps the slave open: on Linux, reading the
	// master fails with EIO once no slave descriptor is left.
	peek = open(szName, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (peek < 0)
		die("open pty slave");
}

Pty::~Pty()
{
	if (peek >= 0)
		close(peek);
	if (master >= 0)
		close(master);
}

termios Pty::line() const
{
	termios t;
	memset(&t, 0, sizeof t);
	if (tcgetattr(peek, &t) != 0)
		die("tcgetattr on the pty slave");
	return t;
}

ScratchDir::ScratchDir()
{
	path = (std::filesystem::temp_directory_path() / "wiidrive-comm-XXXXXX").string();
	// mkdtemp overwrites the X's in place, so path then holds the real name.
	if (!mkdtemp(&path[0]))
		die("mkdtemp");
	if (chdir(path.c_str()) != 0)
		die("chdir");
}

ScratchDir::~ScratchDir()
{
	std::error_code ec;
	// Steps out of the directory before deleting it. The error_code overloads keep a failure from
	// throwing out of the destructor.
	std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
	std::filesystem::remove_all(path, ec);
}

HolderProcess::HolderProcess(const std::string &path, int flags, Hold hold, int uid)
{
	int ready[2], release[2];
	if (pipe(ready) != 0 || pipe(release) != 0)
		die("pipe");
	m_pid = fork();
	if (m_pid < 0)
		die("fork");
	if (m_pid == 0) {
		// Only what it opens itself: not the test's descriptors it was born
		// with.
		for (int fd = 3; fd < 1024; ++fd) {
			if (fd != ready[1] && fd != release[0])
				close(fd);
		}
		// The group goes first, since after setuid the process may no longer have the right to
		// change it.
		bool bUser = uid < 0 || (setgid((gid_t)uid) == 0 && setuid((uid_t)uid) == 0);
		int fd = bUser ? open(path.c_str(), flags | O_NOCTTY) : -1;
		bool bHeld = fd >= 0 && (hold == kPlainly || ioctl(fd, TIOCEXCL) == 0);
		char c = bHeld ? 'y' : 'n';
		if (write(ready[1], &c, 1) != 1)
			_exit(1);
		// Until the test lets go.
		while (read(release[0], &c, 1) > 0) {
		}
		_exit(0);
	}
	close(ready[1]);
	close(release[0]);
	m_hold = release[1];
	char c = 0;
	// Waits until the holder has the device, so the constructor returns only when the hold is in
	// force. A holder that dies early gives end of file, which counts as a failure too.
	if (read(ready[0], &c, 1) != 1 || c != 'y')
		die("the holder could not open the device");
	close(ready[0]);
}

HolderProcess::~HolderProcess()
{
	release();
}

void HolderProcess::release()
{
	// Makes a second call do nothing, as when the destructor follows an explicit release.
	if (m_pid <= 0)
		return;
	// Closing the write end is the signal to leave, so it must come before waitpid, which would
	// otherwise block for good.
	close(m_hold);
	waitpid(m_pid, nullptr, 0);
	m_pid = -1;
}

bool may_open_exclusive_terminals()
{
	Pty pty;
	if (ioctl(pty.peek, TIOCEXCL) != 0)
		die("TIOCEXCL");
	int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

void link_as(const std::string &target, const char *szName)
{
	if (symlink(target.c_str(), szName) != 0)
		die("symlink");
}

int open_descriptors()
{
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		die("opendir /proc/self/fd");
	int n = 0;
	while (const dirent *entry = readdir(dir)) {
		if (entry->d_name[0] != '.')
			++n;
	}
	closedir(dir);
	return n - 1; // the directory's own descriptor
}

size_t read_line_bytes(int fd, unsigned char *buf, size_t cbBuf, size_t cbWant, int iQuietMs)
{
	size_t cbGot = 0;
	double deadline = now_seconds() + 5.0;
	bool bQuiet = false;
	for (;;) {
		// Runs once, and later bytes do not extend the quiet time. With cbWant 0 it starts at
		// once: iQuietMs 200 means listening for 200 ms in all.
		if (!bQuiet && cbGot >= cbWant) {
			bQuiet = true;
			deadline = now_seconds() + iQuietMs / 1000.0;
		}
		int iLeftMs = (int)((deadline - now_seconds()) * 1000.0);
		if (iLeftMs <= 0)
			break;
		pollfd pfd = {fd, POLLIN, 0};
		int r = poll(&pfd, 1, iLeftMs);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		unsigned char chunk[4096];
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		// Bytes beyond cbBuf are still read from the line but dropped.
		for (ssize_t i = 0; i < n && cbGot < cbBuf; ++i)
			buf[cbGot++] = chunk[i];
	}
	return cbGot;
}

bool same_line(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
	       memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
	       cfgetospeed(&a) == cfgetospeed(&b);
}

double now_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void expect_program_line(const termios &t)
{
	EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
	EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
	EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
	EXPECT_EQ(t.c_cflag & PARENB, 0u) << "parity";
	EXPECT_EQ(t.c_cflag & CSTOPB, 0u) << "two stop bits";
	EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "RTS/CTS flow control";
	EXPECT_NE(t.c_cflag & CLOCAL, 0u) << "modem status lines are not ignored";
	EXPECT_NE(t.c_cflag & CREAD, 0u) << "receiver off";
	EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "XON/XOFF flow control";
	EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u) << "input processing";
	EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output processing";
	EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << "line discipline not raw";
	EXPECT_EQ(t.c_cc[VMIN], 0) << "reads must return at once";
	EXPECT_EQ(t.c_cc[VTIME], 0) << "reads must return at once";
}

void expect_program_dcb(const DCB &dcb)
{
	EXPECT_EQ(dcb.DCBlength, 28u);
	EXPECT_EQ(dcb.BaudRate, 115200u);
	EXPECT_EQ(dcb.ByteSize, 8);
	EXPECT_EQ(dcb.Parity, NOPARITY);
	EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
	EXPECT_EQ(dcb.fBinary, 1u);
	EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
	EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
	EXPECT_EQ(dcb.fDsrSensitivity, 0u);
	EXPECT_EQ(dcb.fOutX, 0u);
	EXPECT_EQ(dcb.fInX, 0u);
	EXPECT_EQ(dcb.fDtrControl, (DWORD)DTR_CONTROL_ENABLE);
	EXPECT_EQ(dcb.fRtsControl, (DWORD)RTS_CONTROL_ENABLE);
}

testing::AssertionResult run_child(void *pOut, size_t cbOut, void (*run)(void *pOut, void *pFn), void *pFn)
{
	// Flushed before the fork, or the child would inherit buffered text and could print it again.
	fflush(stdout);
	fflush(stderr);
	int fds[2];
	if (pipe(fds) != 0)
		return testing::AssertionFailure() << "pipe: " << strerror(errno);
	pid_t pid = fork();
	if (pid < 0)
		return testing::AssertionFailure() << "fork: " << strerror(errno);
	if (pid == 0) {
		close(fds[0]);
		// A hung child is killed by SIGALRM, which the parent reports as a signal.
		alarm(30);
		// The device a user chose for COM3 is none of the tests' business.
		unsetenv("WIIDRIVE_COM3");
		unsigned char *result = (unsigned char *)calloc(1, cbOut);
		if (!result)
			die("calloc");
		run(result, pFn);
		size_t cbDone = 0;
		while (cbDone < cbOut) {
			ssize_t n = write(fds[1], result + cbDone, cbOut - cbDone);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				_exit(98);
			cbDone += (size_t)n;
		}
		_exit(0);
	}
	// Without this the parent's own write end would keep the loop below from seeing end of file
	// when the child dies early.
	close(fds[1]);
	size_t cbGot = 0;
	// The record is read before waitpid, because a child writing more than the pipe holds would
	// block until someone reads.
	while (cbGot < cbOut) {
		ssize_t n = read(fds[0], (unsigned char *)pOut + cbGot, cbOut - cbGot);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		cbGot += (size_t)n;
	}
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFSIGNALED(status))
		return testing::AssertionFailure()
		       << "child killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")";
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return testing::AssertionFailure() << "child exited with status " << WEXITSTATUS(status);
	if (cbGot != cbOut)
		return testing::AssertionFailure() << "child handed back " << cbGot << " of " << cbOut << " bytes";
	return testing::AssertionSuccess();
}
