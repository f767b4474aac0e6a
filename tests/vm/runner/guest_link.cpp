#include "guest_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double monotonic()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int open_raw(const std::string &path, std::string *error)
{
	int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		*error = "cannot open " + path + ": " + strerror(errno);
		return -1;
	}
	termios tio;
	if (tcgetattr(fd, &tio) == 0) {
		cfmakeraw(&tio);
		tcsetattr(fd, TCSANOW, &tio);
	}
	return fd;
}

// Appends what fd has to `to`; false at end of file or on an error.
bool drain(int fd, std::string *to)
{
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0) {
			to->append(buf, (size_t)n);
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return true;
		return false; // 0: end of file; EIO: the other side is gone
	}
}

// "char device redirected to /dev/pts/5 (label ctl)" -> "/dev/pts/5".
std::string pty_of(const std::string &out, const std::string &label)
{
	std::string tail = " (label " + label + ")";
	size_t end = out.find(tail);
	if (end == std::string::npos)
		return "";
	const std::string head = "redirected to ";
	size_t start = out.rfind(head, end);
	if (start == std::string::npos)
		return "";
	start += head.size();
	return out.substr(start, end - start);
}

} // namespace

GuestLink::~GuestLink()
{
	if (pid_ > 0 && status_ < 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	for (int fd : {out_fd_, ctl_fd_, com3_fd_}) {
		if (fd >= 0)
			close(fd);
	}
}

double GuestLink::now() const
{
	return monotonic() - t0_;
}

bool GuestLink::start(const GuestConfig &c, std::string *error)
{
	t0_ = monotonic();
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) < 0) {
		*error = std::string("pipe: ") + strerror(errno);
		return false;
	}
	std::vector<std::string> args = {
		c.qemu,
		"-accel",
		"tcg", // /dev/kvm may exist and still not work
		"-m",
		std::to_string(c.memory_mb),
		"-smp",
		std::to_string(c.cpus),
		"-nodefaults",
		"-no-user-config",
		"-display",
		"none",
		"-no-reboot",
		"-kernel",
		c.kernel,
		"-initrd",
		c.initrd,
		"-append",
		"console=ttyS0 rdinit=/init panic=-1 quiet",
		"-serial",
		"file:" + c.console_log,
		"-chardev",
		"pty,id=ctl",
		"-serial",
		"chardev:ctl",
		"-chardev",
		"pty,id=com3",
		"-serial",
		"chardev:com3",
	};
	// The ARM guests (qemu-system-aarch64, qemu-system-arm): the virt board.
	// The armhf guest has the Cortex-A7 of a Raspberry Pi 2, the oldest
	// board its package serves, which also has the large physical addresses
	// that Debian's armmp-lpae kernel needs.
	const char *arm_cpu = nullptr;
	if (c.qemu.find("aarch64") != std::string::npos)
		arm_cpu = "cortex-a57";
	else if (c.qemu.size() >= 15 && c.qemu.compare(c.qemu.size() - 15, 15, "qemu-system-arm") == 0)
		arm_cpu = "cortex-a7";
	if (arm_cpu) {
		// Its one UART (ttyAMA0) is the console; the control port and COM3
		// are PCI serial cards behind a first one with nothing behind it, so
		// that they are ttyS1 and ttyS2 as on the PC.
		for (size_t i = 0; i + 1 < args.size(); i++) {
			if (args[i] == "-append")
				args[i + 1].replace(args[i + 1].find("ttyS0"), 5, "ttyAMA0");
			if (args[i] == "-serial" && args[i + 1].compare(0, 8, "chardev:") == 0) {
				args[i] = "-device";
				args[i + 1] = "pci-serial,chardev=" + args[i + 1].substr(8);
			}
		}
		args.insert(args.begin() + 1, {"-machine", "virt", "-cpu", arm_cpu, "-chardev", "null,id=unused",
		                               "-device", "pci-serial,chardev=unused"});
	}
	args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
	pid_ = fork();
	if (pid_ < 0) {
		*error = std::string("fork: ") + strerror(errno);
		return false;
	}
	if (pid_ == 0) {
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		dup2(pipefd[1], 1);
		dup2(pipefd[1], 2);
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	close(pipefd[1]);
	out_fd_ = pipefd[0];
	fcntl(out_fd_, F_SETFL, O_NONBLOCK);

	// qemu names both ptys before the guest starts.
	double deadline = now() + 30;
	std::string ctl_path, com3_path;
	while (now() < deadline) {
		pump(0.1);
		ctl_path = pty_of(qemu_out_, "ctl");
		com3_path = pty_of(qemu_out_, "com3");
		if (!ctl_path.empty() && !com3_path.empty())
			break;
		if (!running()) {
			*error = "qemu ended at once: " + qemu_out_;
			return false;
		}
	}
	if (ctl_path.empty() || com3_path.empty()) {
		*error = "qemu named no ptys: " + qemu_out_;
		return false;
	}
	ctl_fd_ = open_raw(ctl_path, error);
	if (ctl_fd_ < 0)
		return false;
	com3_fd_ = open_raw(com3_path, error);
	return com3_fd_ >= 0;
}

bool GuestLink::running()
{
	if (pid_ <= 0 || status_ >= 0)
		return false;
	int st;
	if (waitpid(pid_, &st, WNOHANG) == pid_) {
		status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		return false;
	}
	return true;
}

void GuestLink::pump(double timeout)
{
	pollfd fds[3];
	int *owners[3] = {&out_fd_, &ctl_fd_, &com3_fd_};
	std::string *into[3] = {&qemu_out_, &ctl_in_, &serial_};
	int n = 0;
	int which[3];
	for (int i = 0; i < 3; ++i) {
		if (*owners[i] < 0)
			continue;
		fds[n] = {*owners[i], POLLIN, 0};
		which[n++] = i;
	}
	if (!n) {
		usleep((useconds_t)(timeout * 1e6));
		return;
	}
	if (poll(fds, (nfds_t)n, (int)(timeout * 1000)) <= 0)
		return;
	for (int k = 0; k < n; ++k) {
		int i = which[k];
		if (fds[k].revents & POLLIN) {
			drain(*owners[i], into[i]);
		} else if (fds[k].revents & (POLLHUP | POLLERR)) {
			// A pty whose other end is closed reports hang-up until
			// qemu opens it again; qemu's pipe at its end stays shut.
			if (i == 0) {
				close(out_fd_);
				out_fd_ = -1;
			} else {
				usleep(10000);
			}
		}
	}
}

bool GuestLink::send(const std::string &line)
{
	std::string data = line + "\n";
	size_t done = 0;
	double deadline = now() + 10;
	while (done < data.size() && now() < deadline) {
		ssize_t n = write(ctl_fd_, data.data() + done, data.size() - done);
		if (n > 0)
			done += (size_t)n;
		else if (n < 0 && errno != EAGAIN && errno != EINTR)
			return false;
		else
			pump(0.01);
	}
	lines_.push_back({now(), "> " + line});
	return done == data.size();
}

bool GuestLink::next_line(std::string *line, double timeout)
{
	double deadline = now() + timeout;
	for (;;) {
		size_t eol = ctl_in_.find('\n');
		if (eol != std::string::npos) {
			*line = ctl_in_.substr(0, eol);
			ctl_in_.erase(0, eol + 1);
			if (!line->empty() && line->back() == '\r')
				line->pop_back();
			lines_.push_back({now(), *line});
			return true;
		}
		if (now() >= deadline)
			return false;
		pump(deadline - now() < 0.2 ? deadline - now() : 0.2);
		if (!running() && ctl_in_.find('\n') == std::string::npos) {
			pump(0); // what qemu left in the pty
			if (ctl_in_.find('\n') == std::string::npos)
				return false;
		}
	}
}

bool GuestLink::wait_line(const std::function<bool(const std::string &)> &match, double timeout, std::string *line)
{
	double deadline = now() + timeout;
	std::string got;
	while (next_line(&got, deadline - now() > 0 ? deadline - now() : 0)) {
		if (match(got)) {
			if (line)
				*line = got;
			return true;
		}
	}
	return false;
}

bool GuestLink::read_bytes(size_t n, std::string *out, double timeout)
{
	double deadline = now() + timeout;
	while (ctl_in_.size() < n && now() < deadline && (running() || out_fd_ >= 0))
		pump(0.2);
	if (ctl_in_.size() < n)
		pump(0);
	if (ctl_in_.size() < n)
		return false;
	*out = ctl_in_.substr(0, n);
	ctl_in_.erase(0, n);
	return true;
}

bool GuestLink::wait_serial(size_t n, double timeout)
{
	double deadline = now() + timeout;
	while (serial_.size() < n && now() < deadline && running())
		pump(0.1);
	return serial_.size() >= n;
}

int GuestLink::wait_exit(double timeout)
{
	double deadline = now() + timeout;
	while (running() && now() < deadline)
		pump(0.2);
	return running() ? -1 : status_;
}
