// bt-scenario: wiidrive against the real BlueZ stack, in a qemu guest with
// two virtual controllers' worth of Bluetooth between wiidrive and our
// emulated remote, and a look-alike beside it.
//
//   bt-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG
//
// Runs on the guest of make-bt-guest (see init for its requests), wiidrive
// as a user in the groups wiidrive and dialout, not in bluetooth:
//   0. under a bus policy stricter than Debian 12's (only root and the group
//      bluetooth may call BlueZ), a remote woken with its sync button as
//      wiidrive starts: "No wiimotes found.", and BlueZ never saw the
//      remote; then Debian's policy, under which every user may, again;
//   1. a look-alike (a gamepad of the remote's class under another name)
//      woken as wiidrive starts: named, then disconnected and removed again
//      within the search, never paired; "No wiimotes found.";
//   2. a remote BlueZ has never seen, woken with its sync button as
//      wiidrive starts: found, paired, connected and greeted inside the
//      search; then a button press and its serial bytes, and the remote
//      going away;
//   3. the same remote, paired now, reconnecting by itself (a button
//      pressed) as wiidrive starts: connected and greeted;
//   4. what is left: BlueZ knows the remote, paired and trusted, and nothing
//      of the look-alike, neither on the bus nor on disk nor as a link.
// The look-alike has a run of its own: with two links up, btvirt's link to
// the remote sometimes stalls once the other goes down (its service records
// are then never read, and BlueZ holds the pairing's answer back).
// Nothing may ever ask a person for a PIN: the guest's default agent logs
// every request it gets, and none may be for a device of the host.
// Prints the time of each step, counted from wiidrive's start on the guest's
// clock.  Exit status 0 when everything held, 1 otherwise.
#include "../runner/guest_link.h"
#include "../runner/guest_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// "[12.345] text" -> 12.345 and "text"; false for any other line.
bool remote_line(const std::string &l, double *t, std::string *text)
{
	if (l.empty() || l[0] != '[')
		return false;
	size_t end = l.find("] ");
	if (end == std::string::npos)
		return false;
	*t = atof(l.c_str() + 1);
	*text = l.substr(end + 2);
	return true;
}

// "dev_00_AA_01_01_00_01" for "00:AA:01:01:00:01".
std::string device_path(const std::string &addr)
{
	std::string p = "/org/bluez/hci0/dev_" + addr;
	for (char &c : p)
		if (c == ':')
			c = '_';
	return p;
}

class Scenario : GuestSession {
public:
	explicit Scenario(GuestLink &vm) : GuestSession(vm, "bt") {}
	int run();

private:
	// The next line of bt-remote's whose text starts with prefix; its time.
	bool remote(const std::string &prefix, double timeout, double *t = nullptr, std::string *text = nullptr);
	// The time of the first line of bt-remote's since `from` (a transcript
	// index) whose text starts with prefix, or -1.
	double seen(size_t from, const std::string &prefix) const;
	bool boot();
	bool start(double *t);
	bool press(const char *emu, const std::string &out, const std::string &serial);
	bool greeting(size_t from);
	bool stop(const std::string &what, const char *exit_line = "guest: wiidrive exit 143");
	bool strict_policy();
	bool lookalike();
	bool first_time();
	bool reconnect();
	bool nothing_left();
	bool no_person_asked();
	void step(const char *what, double t) const
	{
		if (t >= 0)
			printf("bt:   %-52s +%.2f s\n", what, t);
		else
			printf("bt:   %-52s never\n", what);
	}

	std::string host_, remote_, lookalike_;
	std::string expected_serial_;
};

bool Scenario::remote(const std::string &prefix, double timeout, double *t, std::string *text)
{
	double when = 0;
	std::string body;
	auto match = [&](const std::string &l) {
		return remote_line(l, &when, &body) && (starts_with(body, prefix) || starts_with(body, "error"));
	};
	std::string l;
	if (!vm_.wait_line(match, timeout, &l))
		return fail("no \"" + prefix + "\" from the remote within " + std::to_string((int)timeout) + " s");
	if (!starts_with(body, prefix))
		return fail("the remote said: " + body);
	if (t)
		*t = when;
	if (text)
		*text = body;
	return true;
}

double Scenario::seen(size_t from, const std::string &prefix) const
{
	const auto &tr = vm_.transcript();
	for (size_t i = from; i < tr.size(); ++i) {
		double t;
		std::string body;
		if (remote_line(tr[i].second, &t, &body) && starts_with(body, prefix))
			return t;
	}
	return -1;
}

bool Scenario::boot()
{
	std::string got;
	if (!line("guest: booted", 180, &got))
		return false;
	printf("bt: guest booted at %.1f s\n", vm_.now());
	if (!line("guest: controllers", 120, &got))
		return false;
	// "guest: controllers T host A remote B lookalike C"
	char host[32], rem[32], look[32];
	if (sscanf(got.c_str(), "guest: controllers %*s host %31s remote %31s lookalike %31s", host, rem, look) != 3)
		return fail("cannot read the controllers: " + got);
	host_ = host;
	remote_ = rem;
	lookalike_ = look;
	if (!line("guest: ready", 60, &got) || !remote("ok bus", 60))
		return false;
	printf("bt: bluetoothd and the controllers ready at %.1f s (host %s, remote %s, look-alike %s)\n", vm_.now(),
	       host, rem, look);
	return true;
}

bool Scenario::start(double *t)
{
	std::string got;
	if (!request("start") || !line("guest: started ", 30, &got))
		return false;
	*t = atof(got.c_str() + strlen("guest: started "));
	expected_out_.clear();
	return true;
}

bool Scenario::press(const char *emu, const std::string &out, const std::string &serial)
{
	if (!request(std::string("bt ") + emu) || !remote(std::string("ok ") + emu, 30))
		return false;
	expected_out_ += out;
	expected_serial_ += serial;
	if (!expect_output(20))
		return false;
	if (!vm_.wait_serial(expected_serial_.size(), 20) || vm_.serial() != expected_serial_)
		return fail("COM3 carried \"" + escaped(vm_.serial()) + "\", expected \"" + escaped(expected_serial_) +
		            "\"");
	return true;
}

// LED 1 and a rumble of about 200 ms, as the remote saw them.
bool Scenario::greeting(size_t from)
{
	std::string text;
	if (!remote("rumble off after ", 60, nullptr, &text))
		return false;
	std::vector<std::string> texts;
	const auto &tr = vm_.transcript();
	for (size_t i = from; i < tr.size(); ++i) {
		double t;
		std::string body;
		if (remote_line(tr[i].second, &t, &body))
			texts.push_back(body);
	}
	return greeting_was_led_1_and_rumble(texts, atol(text.c_str() + strlen("rumble off after ")));
}

// SIGTERM to wiidrive, and all it printed compared.
bool Scenario::stop(const std::string &what, const char *exit_line)
{
	std::string got, out, err;
	if (!request("stop") || !line("guest: wiidrive exit", 60, &got))
		return false;
	bool ok = true;
	if (got != exit_line)
		ok = fail(what + ": wiidrive ended otherwise than \"" + exit_line + "\": " + got);
	if (!read_output(&out, &err))
		return false;
	if (out != expected_out_) {
		printf("bt: expected: \"%s\"\nbt: printed:  \"%s\"\n", escaped(expected_out_).c_str(),
		       escaped(out).c_str());
		ok = fail(what + ": wiidrive's standard output differs");
	}
	if (!err.empty())
		ok = fail(what + ": wiidrive wrote to standard error: \"" + escaped(err) + "\"");
	return ok;
}

bool Scenario::strict_policy()
{
	printf("bt: 0. only root and the group bluetooth may call BlueZ; a remote woken with sync as wiidrive "
	       "starts\n");
	double t0;
	std::string got;
	if (!request("policy strict") || !remote("ok reload", 30) || !request("wake remote") ||
	    !line("guest: wake remote 0", 30) || !start(&t0))
		return false;
	expected_out_ = "No wiimotes found.";
	if (!expect_output(30) || !stop("stricter policy", "guest: wiidrive exit 0") || !request("bt state") ||
	    !remote("devices ", 30, nullptr, &got))
		return false;
	if (got != "devices 0")
		return fail("under the stricter policy BlueZ came to know the remote: " + got);
	printf("bt:   \"No wiimotes found.\", BlueZ never saw the remote\n");
	return request("sleep remote") && line("guest: sleep remote 0", 30) && request("policy debian") &&
	       remote("ok reload", 30);
}

bool Scenario::lookalike()
{
	printf("bt: 1. a look-alike of the remote's class woken as wiidrive starts\n");
	const std::string lpath = device_path(lookalike_);
	size_t from = vm_.transcript().size();
	double t0, removed;
	if (!request("wake lookalike") || !line("guest: wake lookalike 0", 30) || !start(&t0))
		return false;
	expected_out_ = "No wiimotes found."; // no line end, as the program has it
	if (!remote("bluez removed " + lpath, 30, &removed) || !expect_output(30) ||
	    !stop("look-alike", "guest: wiidrive exit 0"))
		return false;
	auto rel = [t0](double t) { return t < 0 ? -1 : t - t0; };
	step("look-alike found (device object)", rel(seen(from, "bluez added " + lpath)));
	step("look-alike named (through our link to it)",
	     rel(seen(from, "bluez changed " + lpath + " Connected=1 Name=")));
	step("look-alike disconnected and removed", rel(removed));
	if (removed - t0 > 5)
		return fail("the look-alike was put back only after the search");
	if (seen(from, "bluez changed " + lpath + " Paired=1") >= 0 || seen(from, "pin request") >= 0)
		return fail("the look-alike was paired");
	std::string got;
	if (!request("links lookalike") || !line("guest: links lookalike", 30, &got))
		return false;
	if (got != "guest: links lookalike 0")
		return fail("the look-alike is still linked: " + got);
	printf("bt:   \"No wiimotes found.\", the look-alike unpaired, unlinked and forgotten\n");
	return request("sleep lookalike") && line("guest: sleep lookalike 0", 30);
}

bool Scenario::first_time()
{
	printf("bt: 2. a remote never seen before, woken with sync as wiidrive starts\n");
	const std::string rpath = device_path(remote_);
	size_t from = vm_.transcript().size();
	if (!request("wake remote") || !line("guest: wake remote 0", 30))
		return false;
	double t0;
	if (!start(&t0))
		return false;
	expected_out_ = std::string(kConnected) + status_block(0);
	if (!greeting(from) || !expect_output(30))
		return false;

	auto rel = [t0](double t) { return t < 0 ? -1 : t - t0; };
	step("remote found (device object)", rel(seen(from, "bluez added " + rpath)));
	step("remote named (through our link to it)", rel(seen(from, "bluez changed " + rpath + " Connected=1 Name=")));
	step("PIN request answered by the remote", rel(seen(from, "pin request from")));
	step("paired", rel(seen(from, "bluez changed " + rpath + " Paired=1")));
	step("trusted", rel(seen(from, "bluez changed " + rpath + " Trusted=1")));
	step("HID channels open", rel(seen(from, "channels open")));
	step("driver bound (its LED 1)", rel(seen(from, "leds 1 0 0 0")));
	step("greeting's rumble", rel(seen(from, "rumble on")));
	double paired = seen(from, "bluez changed " + rpath + " Paired=1");
	if (paired < 0 || paired - t0 > 5)
		return fail("the remote was not paired within the 5-second search");

	if (!press("press RIGHT", event_block({"RIGHT"}), "h11501150000000") ||
	    !press("release RIGHT", event_block({}), "h00000000000000"))
		return false;
	printf("bt:   button press and release reached COM3\n");
	if (!request("bt drop") || !remote("ok drop", 30))
		return false;
	expected_out_ += kDisconnected;
	if (!expect_output(30) || !stop("first run"))
		return false;
	printf("bt:   the remote went away: disconnect block, wiidrive ran on until SIGTERM\n");
	return request("sleep remote") && line("guest: sleep remote 0", 30);
}

bool Scenario::reconnect()
{
	printf("bt: 3. the paired remote reconnecting by itself (a button pressed) as wiidrive starts\n");
	size_t from = vm_.transcript().size();
	double t0;
	if (!start(&t0) || !request("bt connect " + host_) || !remote("ok connect", 30))
		return false;
	expected_out_ = std::string(kConnected) + status_block(0);
	if (!greeting(from) || !expect_output(30))
		return false;
	auto rel = [t0](double t) { return t < 0 ? -1 : t - t0; };
	step("HID channels open", rel(seen(from, "channels open")));
	step("driver bound (its LED 1)", rel(seen(from, "leds 1 0 0 0")));
	step("greeting's rumble", rel(seen(from, "rumble on")));
	if (seen(from, "pin request") >= 0)
		return fail("the paired remote was paired again");
	if (!press("press LEFT", event_block({"LEFT"}), "h01500150000000") || !request("bt drop") ||
	    !remote("ok drop", 30))
		return false;
	expected_out_ += kDisconnected;
	return expect_output(30) && stop("reconnection");
}

bool Scenario::nothing_left()
{
	printf("bt: 4. what is left behind\n");
	size_t from = vm_.transcript().size();
	std::string got;
	if (!request("bt state") || !remote("devices ", 30, nullptr, &got))
		return false;
	std::string want = "bluez device " + device_path(remote_) + " Address=\"" + remote_ +
	                   "\" Name=\"Nintendo RVL-CNT-01\" Class=0x000504 Paired=1 Trusted=1";
	std::vector<std::string> devices;
	const auto &tr = vm_.transcript();
	for (size_t i = from; i < tr.size(); ++i) {
		double t;
		std::string body;
		if (remote_line(tr[i].second, &t, &body) && starts_with(body, "bluez device "))
			devices.push_back(body);
	}
	bool ok = true;
	if (got != "devices 1" || devices.size() != 1 || !starts_with(devices[0], want))
		ok = fail("BlueZ knows of: " + (devices.empty() ? std::string("nothing") : devices[0]) + " (" + got +
		          ")");
	if (!request("stored") || !line("guest: stored", 30, &got))
		return false;
	if (got != "guest: stored " + remote_)
		ok = fail("BlueZ keeps on disk: " + got);
	if (!request("links lookalike") || !line("guest: links lookalike", 30, &got))
		return false;
	if (got != "guest: links lookalike 0")
		ok = fail("the look-alike is still linked: " + got);
	if (ok)
		printf("bt:   BlueZ keeps the remote alone, paired and trusted; the look-alike left as found\n");
	return ok;
}

// The default agent stands for the person at the desktop: it may only ever
// have been asked about the host itself, by the remote's own controller.
bool Scenario::no_person_asked()
{
	for (const auto &tl : vm_.transcript()) {
		double t;
		std::string body;
		if (remote_line(tl.second, &t, &body) && starts_with(body, "agent ") &&
		    body.find("/org/bluez/hci0/") != std::string::npos)
			return fail("a person would have been asked: " + body);
	}
	return true;
}

int Scenario::run()
{
	bool ok = boot() && strict_policy() && lookalike() && first_time() && reconnect() && nothing_left();
	ok = no_person_asked() && ok;
	if (vm_.serial() != expected_serial_)
		ok = fail("COM3 carried \"" + escaped(vm_.serial()) + "\", expected \"" + escaped(expected_serial_) +
		          "\"");
	vm_.send("finish");
	std::string got;
	line("guest: done", 60, &got);
	if (vm_.wait_exit(60) < 0)
		ok = fail("qemu did not power off");
	printf("bt: run time %.1f s\n", vm_.now());
	if (!ok)
		report_transcript();
	print_verdict(ok);
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: bt-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	GuestConfig config;
	config.qemu = argv[1];
	config.kernel = argv[2];
	config.initrd = argv[3];
	config.console_log = argv[4];
	config.memory_mb = 384;
	GuestLink vm;
	std::string error;
	if (!vm.start(config, &error)) {
		printf("bt: cannot start the guest: %s\n", error.c_str());
		return 1;
	}
	int status = Scenario(vm).run();
	if (status)
		printf("bt: the guest console is in %s\n", config.console_log.c_str());
	return status;
}
