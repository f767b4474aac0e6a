// guest_link.h - a qemu guest seen from the host: its process, its control
// port and its COM3 line, both pseudo-terminals on our side.
//
// The guest's serial ports: ttyS0 the console (to a file), ttyS1 the control
// port (a pty: requests down, answers and the emulated remote's log up),
// ttyS2 the line that wiidrive opens as COM3 (a pty: every byte it writes
// is kept here).  Everything read is kept with the time it came, so that a
// failure can show the whole transcript.
#ifndef WIIDRIVE_VM_GUEST_LINK_H
#define WIIDRIVE_VM_GUEST_LINK_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct GuestConfig {
	std::string qemu;        // qemu-system-x86_64, -aarch64 or -arm
	std::string kernel;      // vmlinuz, or vmlinux with its PVH entry point (x86-64)
	std::string initrd;      // initramfs
	std::string console_log; // where the guest console goes
	int memory_mb = 256;
	// Two CPUs: a guest with one hides races between the driver, udev and
	// the program.
	int cpus = 2;
	std::vector<std::string> extra_args; // more qemu arguments
};

class GuestLink {
public:
	GuestLink() = default;
	GuestLink(const GuestLink &) = delete;
	GuestLink &operator=(const GuestLink &) = delete;
	~GuestLink(); // kills qemu if it still runs

	// Starts qemu and opens both ptys.  False with a reason on failure.
	bool start(const GuestConfig &config, std::string *error);

	// Seconds since start().
	double now() const;

	// Sends one request line on the control port.
	bool send(const std::string &line);

	// The next line from the control port, waiting up to timeout seconds.
	bool next_line(std::string *line, double timeout);
	// Lines until one satisfies `match`, which is returned.
	bool wait_line(const std::function<bool(const std::string &)> &match, double timeout, std::string *line);
	// Exactly n raw bytes from the control port.
	bool read_bytes(size_t n, std::string *out, double timeout);

	// Waits until COM3 has carried at least n bytes in all.
	bool wait_serial(size_t n, double timeout);
	const std::string &serial() const { return serial_; }

	// Waits for qemu to end; its exit status, -1 when it did not end.
	int wait_exit(double timeout);
	bool running();

	// Every control line so far, with its time, and what qemu printed.
	const std::vector<std::pair<double, std::string>> &transcript() const { return lines_; }
	const std::string &qemu_output() const { return qemu_out_; }

private:
	// Reads whatever is ready, waiting at most timeout seconds for it.
	void pump(double timeout);

	pid_t pid_ = -1;
	int status_ = -1;
	int out_fd_ = -1;  // qemu's stdout and stderr
	int ctl_fd_ = -1;  // control port
	int com3_fd_ = -1; // COM3
	double t0_ = 0;
	std::string ctl_in_; // control bytes not consumed yet
	std::string serial_;
	std::string qemu_out_;
	std::vector<std::pair<double, std::string>> lines_;
};

#endif
