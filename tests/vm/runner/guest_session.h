// guest_session.h - a scenario's conversation with the guest's init over
// the control port (guest_link.h): requests, the answers waited for, what
// wiidrive is expected to print so far, and every failure on the way.
// Both scenario programs, the one over the driver and the one over BlueZ,
// speak through it; each names itself in what it prints ("vm", "bt").
#ifndef WIIDRIVE_VM_GUEST_SESSION_H
#define WIIDRIVE_VM_GUEST_SESSION_H

#include <initializer_list>
#include <string>
#include <vector>

#include "guest_link.h"

bool starts_with(const std::string &s, const std::string &prefix);

// s with line ends, backslashes and other control bytes written out.
std::string escaped(const std::string &s);

// What wiidrive prints for controller `id` (its slot + 1, and so its LED):
// the status block of the emulated remote (its battery byte 0xcc: the driver
// reports 204 * 100 / 255 = 80 percent), and an event block listing the
// buttons down, given in echo order.
std::string status_block(int attachment, int id = 1);
std::string event_block(std::initializer_list<const char *> down, int id = 1);

extern const char *const kConnected; // one remote found and connected
extern const char *const kDisconnected;

class GuestSession {
public:
	GuestSession(GuestLink &vm, const char *name) : vm_(vm), name_(name) {}

protected:
	// Keeps and prints a failure; false.
	bool fail(const std::string &why);
	// Sends one request on the control port.
	bool request(const std::string &line);
	// Waits for a line that starts with prefix; a guest that reports an
	// error ends the wait at once.
	bool line(const std::string &prefix, double timeout, std::string *got = nullptr);
	// Waits until wiidrive has printed as much as expected_out_ holds.
	bool expect_output(double timeout);
	// wiidrive's standard output and error as the guest sends them after
	// it ended: "guest: stdout N" and N bytes, the same for stderr.
	bool read_output(std::string *out, std::string *err);
	// The greeting as the remote logged it, from the texts of its lines
	// since wiidrive started: LED 1, then a rumble of about 200 ms
	// (rumble_ms, as the remote timed it).
	bool greeting_was_led_1_and_rumble(const std::vector<std::string> &texts, long rumble_ms);
	// Prints "NAME: PASSED", or the count of failures and the first.
	void print_verdict(bool ok) const;
	// Prints every control line with its time, and what COM3 carried.
	void report_transcript() const;

	GuestLink &vm_;
	std::string expected_out_;
	std::vector<std::string> failures_;

private:
	const char *name_;
};

#endif
