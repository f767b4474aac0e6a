// vm-scenario: wiidrive against the real kernel driver, in a qemu guest,
// with an emulated Wii Remote on /dev/uhid.
//
//   vm-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG [RUN]
//
// Runs one of the runs below on the guest (see guest/init for the
// requests); RUN is one of:
//   buttons (the default)  the scenario below: the greeting as the emulated
//           remote saw it, the exact bytes on COM3 after every step, the
//           exact standard output of the whole run, the program still
//           running and idle after the remote went away, and SIGTERM ends it
//   wine, wine-probe the buttons scenario with the guest of wine/make-guest:
//                    the Windows program runs under wine over hid-generic
//                    and hidraw instead of hid-wiimote, and the same scenario
//                    holds, but for the driver's log; first, wine's HID probe
//                    must have listed the remote and had its answer to a
//                    status request.  "wine-probe" boots that guest and
//                    checks the probe alone.
//   gone-idle        a remote that goes away with no button held
//   gone-mid-report  a remote that goes away in the middle of a stream of
//                    reports
//   four             four remotes: slots, LEDs, rumble, events, removals
//   soak[:SECONDS]   four remotes at 200 reports a second each (default 60 s):
//                    every button change is exactly one button event
//   overload         the program stopped while four remotes send, then
//                    continued: the last event block and the last command
//                    match the buttons held
//   stress[:N]       N runs of gone-idle on one guest (default: the
//                    environment's VM_STRESS_RUNS, else 200)
//   bench            idle wake-ups, CPU per 1000 reports and report-to-line
//                    latency of wiidrive and of two minimal reference
//                    programs (one writes for every report and prints
//                    nothing, one does what wiidrive must), each measured
//                    while the others are stopped; the CPU in three rounds
//                    of turns, then in three rounds with all three reading
//                    the same reports at once
//   framing          the line settings initComm leaves on the real ttyS2
//   rights           Debian's udev rules and ours: the remote's event
//                    devices and LEDs are the group wiidrive's, every other
//                    input device (the keyboard) stays root:input; a user
//                    in wiidrive and dialout drives with the remote, one in
//                    neither group cannot connect it, one outside dialout
//                    gets the events and nothing on the line
// Prints what it measured.  Exit status 0 when everything held, 1
// otherwise.
#include "guest_link.h"
#include "guest_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char *const kRemoved = "An expansion was removed.\n";

struct Step {
	const char *what;   // why the step is there
	const char *emu;    // the command to the emulated remote
	std::string out;    // what wiidrive prints for it
	const char *serial; // what it sends on COM3 for it
	double timeout;     // seconds, for the output and the bytes
	int id = 1;         // the controller id whose remote it is
};

// One button change per report unless said otherwise, so that every report
// is one event block.
const std::vector<Step> &scenario()
{
	static const std::vector<Step> steps = {
		{"first event: the stop command, since nothing was sent yet", "press ONE", event_block({"ONE"}),
	         "h00000000000000", 20},
		{"medium tier", "press RIGHT", event_block({"RIGHT", "ONE"}), "h12501250000000", 20},
		{"fast tier", "press TWO", event_block({"RIGHT", "ONE", "TWO"}), "h13501350000000", 20},
		{"diagonal, fast", "press UP", event_block({"UP", "RIGHT", "ONE", "TWO"}), "h11751350000000", 20},
		{"TWO alone is the slow tier", "release ONE", event_block({"UP", "RIGHT", "TWO"}), "h10751150000000",
	         20},
		{"change filter: A takes no part", "press A", event_block({"A", "UP", "RIGHT", "TWO"}), "", 20},
		{"change filter again", "release A", event_block({"UP", "RIGHT", "TWO"}), "", 20},
		{"fresh HOME press: home command", "press HOME", event_block({"UP", "RIGHT", "TWO", "HOME"}),
	         "p00000000000000", 20},
		{"HOME held: the drive selection again", "press B", event_block({"B", "UP", "RIGHT", "TWO", "HOME"}),
	         "h10751150000000", 20},
		{"HOME still held, same selection", "release B", event_block({"UP", "RIGHT", "TWO", "HOME"}), "", 20},
		{"four buttons up in one report: one event", "release HOME UP RIGHT TWO", event_block({}),
	         "h00000000000000", 20},
		{"two buttons down in one report", "press LEFT DOWN", event_block({"DOWN", "LEFT"}), "h01500075000000",
	         20},
		{"LEFT and UP come before LEFT and DOWN", "press UP", event_block({"UP", "DOWN", "LEFT"}),
	         "h00750150000000", 20},
		{"DOWN alone", "release LEFT UP", event_block({"DOWN"}), "h10750075000000", 20},
		{"all up", "release DOWN", event_block({}), "h00000000000000", 20},
		{"PLUS: the stop command again, not sent", "press PLUS", event_block({"PLUS"}), "", 20},
		{"and up", "release PLUS", event_block({}), "", 20},
		{"Nunchuk plugged", "plug nunchuk", "Nunchuk inserted.\n", "", 30},
		{"buttons with the Nunchuk in", "press LEFT", event_block({"LEFT"}), "h01500150000000", 20},
		{"and up", "release LEFT", event_block({}), "h00000000000000", 20},
		{"Nunchuk pulled", "unplug", status_block(0) + kRemoved, "", 30},
		{"Classic Controller plugged", "plug classic", "Classic controller inserted.\n", "", 30},
		{"Classic Controller pulled", "unplug", status_block(0) + kRemoved, "", 30},
		{"guitar plugged: the status block first", "plug guitar",
	         status_block(3) + "Guitar Hero 3 controller inserted.\n", "", 30},
		{"guitar pulled", "unplug", status_block(0) + kRemoved, "", 30},
		// DOWN stays held as the remote goes away: the kernel's input core
		// releases every key still down when it removes the device, and
		// that release must not reach the program as a button event: only
		// the disconnect block follows, and nothing more goes out on COM3.
		{"DOWN held until the remote goes away", "press DOWN", event_block({"DOWN"}), "h10750075000000", 20},
	};
	return steps;
}

// Removal with no button held: a press and a release, so that the
// library has read reports, then nothing down as the remote goes.
const std::vector<Step> &idle_steps()
{
	static const std::vector<Step> steps = {
		{"first event: the stop command", "press ONE", event_block({"ONE"}), "h00000000000000", 20},
		{"and up: nothing held from now on", "release ONE", event_block({}), "", 20},
	};
	return steps;
}

// Four remotes, each by its controller id: the events of each carry its
// id, and all steer one command state.
const std::vector<Step> &four_steps()
{
	static const std::vector<Step> steps = {
		{"slot 0", "press RIGHT", event_block({"RIGHT"}, 1), "h11501150000000", 20, 1},
		{"slot 1: ONE alone is the stop command", "press ONE", event_block({"ONE"}, 2), "h00000000000000", 20,
	         2},
		{"slot 2", "press LEFT", event_block({"LEFT"}, 3), "h01500150000000", 20, 3},
		{"slot 3", "press UP TWO", event_block({"UP", "TWO"}, 4), "h00751075000000", 20, 4},
		{"slot 0 up: the stop command", "release RIGHT", event_block({}, 1), "h00000000000000", 20, 1},
		{"slot 1 up", "release ONE", event_block({}, 2), "", 20, 2},
		{"slot 2 up", "release LEFT", event_block({}, 3), "", 20, 3},
		{"slot 3 up", "release UP TWO", event_block({}, 4), "", 20, 4},
	};
	return steps;
}

// The rights run's drive as the user in wiidrive and dialout.
const std::vector<Step> &pilot_steps()
{
	static const std::vector<Step> steps = {
		{"RIGHT alone: the slow tier", "press RIGHT", event_block({"RIGHT"}), "h11501150000000", 20},
		{"and up: the stop command", "release RIGHT", event_block({}), "h00000000000000", 20},
		{"Nunchuk plugged: an event device of its own", "plug nunchuk", "Nunchuk inserted.\n", "", 30},
	};
	return steps;
}

// What the guest's "rights" request lists: an event device or an LED's
// brightness file, as ls -l and udev see it.
struct Right {
	std::string kind; // input or led
	std::string path, mode, owner, group;
	std::string driver; // of the HID device (or other parent) behind it
	std::string tags;   // udev's, ":seat:uaccess:" say
	std::string name;   // an input device's
};

const char *const kKeyboard = "AT Translated Set 2 keyboard"; // qemu's i8042, the atkbd driver

const char *const kConnected4 = "Connected to 4 wiimotes (of 4 found).\n";
std::string disconnected(int id)
{
	return "\n\n--- DISCONNECTED [wiimote id " + std::to_string(id) + "] ---\n";
}

// Emulated remote n's lines start with its tag; remote 1 has none.
std::string tag(int n)
{
	return n == 1 ? "" : "r" + std::to_string(n) + " ";
}

// Idle CPU may not exceed this share of the time measured.
const double kIdleCpuLimit = 0.10;
const int kIdleSeconds = 3;

// The value of "key=value" in a line, or "".
std::string field(const std::string &line, const std::string &key)
{
	size_t at = line.find(" " + key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	size_t end = line.find(' ', at);
	return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct Idle {
	bool ok = false;
	long ticks = 0;
	long hz = 100;
	double seconds = 0;
	long rss_kb = 0;
	std::string state;
};

enum class Mode { Linux, Wine, WineProbe };

class Scenario : GuestSession {
public:
	Scenario(GuestLink &vm, const std::string &console_log, Mode mode)
	    : GuestSession(vm, "vm"), console_log_(console_log), mode_(mode)
	{}

	int run(); // buttons
	int run_gone_idle();
	int run_gone_mid_report();
	int run_four();
	int run_soak(int seconds);
	int run_overload();
	int run_stress(int runs);
	int run_bench();
	int run_framing();
	int run_rights();

private:
	bool lines_in_any_order(std::vector<std::string> wanted, double timeout);
	bool boot();
	bool boot_wine();
	// start: the request that starts the program ("start-as pilot").
	bool greeting(const std::string &start = "start");
	bool step(const Step &s);
	// Runs the steps after the greeting, then the remotes go away in id
	// order, with the program's idle CPU measured before and after; then
	// the end of the run with its checks.
	int run_steps(const std::vector<Step> &steps, bool expansions, int remotes);
	// The end of every run: the program stopped, its output fetched (the
	// last `tail` bytes only, unless 0) and checked (by out_ok, else
	// against expected_out_), the guest's own checks.
	int conclude(bool ok, const Idle *connected, const Idle *gone, int greeting_changes, bool expansions,
	             const std::function<bool(const std::string &)> &out_ok, size_t tail = 0);
	// A command to emulated remote n, and its "ok".
	bool to(int n, const std::string &command);
	bool add_remotes(int n);
	// The greeting of four remotes: each lit the LED of one slot, rumbled
	// only on slots 0 and 1; fills remote_of_id_.
	bool greeting_four();
	bool streams(int rate, int count, int remotes);
	bool check(const std::string &args, std::string *result = nullptr);
	bool settle(int quiet_s, int max_s, size_t *bytes = nullptr);
	// Sends the program the guest acts on signal SIG ("STOP", "CONT").
	bool signal(const std::string &sig) { return request("signal " + sig) && line("guest: signalled " + sig, 30); }
	// Waits until COM3 has not grown for quiet seconds.
	void settle_serial(double quiet, double max);
	// COM3 carried whole commands, the last of them want.
	bool last_command(const char *want);
	std::string logs_by_id(int remotes) const;
	bool measure(Idle *idle);
	bool finish(std::string *out, std::string *err, std::string *exit_line, size_t tail = 0);
	bool save_core(const std::string &announce);
	bool greeting_was_all(size_t changes);
	bool rights(std::vector<Right> *seen);
	// The rule held on every device listed, and the remote's devices named
	// in `remote` are among them; the paths of the remote's core device,
	// the keyboard's and LED 1's brightness file.
	bool rights_hold(const std::vector<Right> &seen, const std::vector<std::string> &remote, std::string *core,
	                 std::string *keyboard, std::string *led1);
	// As user, open path for reading or writing: "ok" or the error.
	bool try_open(const char *user, const std::string &path, const char *mode, const char *want);
	// Stops the program the guest acts on (still running: SIGTERM, 143)
	// and compares what it printed with expected_out_.
	bool stop_and_compare(const char *who);
	// Nothing reached the remotes' LEDs or rumble since transcript line `from`.
	bool remote_untouched(size_t from);
	bool driver_log_clean(bool expansions);

	std::string console_log_;
	Mode mode_;
	std::string expected_serial_;
	size_t greeting_from_ = 0; // transcript index where wiidrive started
	long rumble_ms_ = -1;      // the greeting's rumble as the remote timed it
	int remote_of_id_[5] = {0, 1, 2, 3, 4};
	bool serial_known_ = true; // expected_serial_ is all COM3 carries
	bool stopped_ = false;     // the run has stopped the program itself
};

bool Scenario::boot()
{
	if (mode_ != Mode::Linux)
		return boot_wine();
	std::string got;
	if (!line("guest: booted", 180, &got))
		return false;
	printf("vm: guest booted at %.1f s (guest clock %s s)\n", vm_.now(), got.substr(14).c_str());
	if (!line("guest: remote bound", 120, &got))
		return false;
	printf("vm: emulated remote bound by hid-wiimote at %.1f s\n", vm_.now());

	// Our own probe sees it as the driver presents it, through libudev and libevdev.
	if (!line("remote ", 30, &got))
		return false;
	if (field(got, "devtype") != "gen10" || field(got, "extension") != "none" || field(got, "core") != "opened")
		return fail("the probe sees the remote as: " + got);
	if (!line("remotes ", 30, &got))
		return false;
	if (got != "remotes 1")
		return fail("the probe lists: " + got);

	// The driver lit LED 1 when it bound; the guest then cleared it.  The
	// remote's log and the guest's answers come in either order.
	return lines_in_any_order({"guest: leds cleared", "leds 0 0 0 0", "guest: ready"}, 30);
}

bool Scenario::boot_wine()
{
	std::string got;
	if (!line("guest: booted", 180, &got))
		return false;
	printf("vm: guest booted, host root mounted at %.1f s (guest clock %s s)\n", vm_.now(), got.substr(14).c_str());
	if (!line("guest: remote bound", 120, &got))
		return false;
	printf("vm: emulated remote on hidraw at %.1f s\n", vm_.now());
	if (got.find("DRIVER=hid-generic") == std::string::npos)
		return fail("the remote is not bound by hid-generic: " + got);
	if (!line("guest: probe exit", 300, &got))
		return false;
	printf("vm: wine's HID probe done at %.1f s\n", vm_.now());
	bool exit_ok = starts_with(got, "guest: probe exit 0 ");
	bool listed = false, answered = false;
	std::vector<std::string> probe;
	while (vm_.next_line(&got, 30) && got != "guest: ready") {
		probe.push_back(got);
		listed = listed || got == "probe: hid 057e:0306";
		// The status report: id 0x20, then the buttons, flags and battery.
		answered = answered || starts_with(got, "probe: reply 20 ");
	}
	if (got != "guest: ready")
		return fail("no \"guest: ready\" after the probe");
	if (!exit_ok || !listed || !answered) {
		std::string all;
		for (const std::string &l : probe)
			all += " [" + l + "]";
		return fail("wine's HID probe saw:" + all);
	}
	return true;
}

bool Scenario::lines_in_any_order(std::vector<std::string> wanted, double timeout)
{
	double deadline = vm_.now() + timeout;
	std::string got;
	while (!wanted.empty()) {
		double left = deadline - vm_.now();
		if (left <= 0 || !vm_.next_line(&got, left))
			return fail("no \"" + wanted.front() + "\" from the guest within " +
			            std::to_string((int)timeout) + " s");
		for (size_t i = 0; i < wanted.size(); ++i) {
			if (got == wanted[i]) {
				wanted.erase(wanted.begin() + (long)i);
				break;
			}
		}
	}
	return true;
}

bool Scenario::greeting(const std::string &start)
{
	greeting_from_ = vm_.transcript().size();
	if (!request(start) || !line("guest: started", 30))
		return false;
	// A 5 s search, then LED 1 and a 200 ms rumble.  Under wine the program
	// starts first, which takes many seconds under TCG.
	std::string got;
	if (!line("rumble off after ", mode_ == Mode::Linux ? 60 : 180, &got))
		return false;
	rumble_ms_ = atol(got.c_str() + strlen("rumble off after "));
	std::vector<std::string> texts;
	for (size_t i = greeting_from_; i < vm_.transcript().size(); ++i)
		texts.push_back(vm_.transcript()[i].second);
	if (!greeting_was_led_1_and_rumble(texts, rumble_ms_))
		return false;
	printf("vm: greeting seen by the remote: LED 1, rumble for %ld ms\n", rumble_ms_);

	expected_out_ = kConnected + status_block(0);
	return expect_output(30);
}

bool Scenario::step(const Step &s)
{
	printf("vm: step: %s (%s)\n", s.what, s.emu);
	if (!to(remote_of_id_[s.id], s.emu))
		return false;
	expected_out_ += s.out;
	expected_serial_ += s.serial;
	if (!expect_output(s.timeout))
		return false;
	if (!vm_.wait_serial(expected_serial_.size(), s.timeout))
		return fail("COM3 carried \"" + escaped(vm_.serial()) + "\", expected \"" + escaped(expected_serial_) +
		            "\"");
	if (vm_.serial() != expected_serial_)
		return fail("COM3 carried \"" + escaped(vm_.serial()) + "\", expected \"" + escaped(expected_serial_) +
		            "\"");
	return true;
}

bool Scenario::measure(Idle *idle)
{
	std::string got;
	if (!request("measure " + std::to_string(kIdleSeconds)) || !line("guest: measure", kIdleSeconds + 60, &got))
		return false;
	if (got == "guest: measure gone")
		return fail("wiidrive is no longer running");
	idle->ticks = atol(field(got, "ticks").c_str());
	long hz = idle->hz = atol(field(got, "hz").c_str());
	idle->seconds = atof(field(got, "to").c_str()) - atof(field(got, "from").c_str());
	idle->rss_kb = atol(field(got, "rss_kb").c_str());
	idle->state = field(got, "state");
	if (hz <= 0 || idle->seconds <= 0 || idle->rss_kb <= 0)
		return fail("cannot read the measurement: " + got);
	idle->ok = true;
	double share = (double)idle->ticks / hz / idle->seconds;
	if (idle->state == "Z")
		return fail("wiidrive has exited: " + got);
	if (share > kIdleCpuLimit)
		return fail("wiidrive is not idle: " + got);
	return true;
}

bool Scenario::finish(std::string *out, std::string *err, std::string *exit_line, size_t tail)
{
	std::string got;
	if (!request(tail ? "finish " + std::to_string(tail) : "finish") || !line("guest: emulator exit", 60, &got))
		return false;
	if (!line("guest: wiidrive exit", 30, exit_line))
		return false;
	if (!read_output(out, err))
		return false;
	// The cores of programs that crashed, then the end.
	for (;;) {
		auto core_or_done = [](const std::string &l) {
			return starts_with(l, "guest: core ") || l == "guest: done";
		};
		if (!vm_.wait_line(core_or_done, 30, &got))
			return fail("no \"guest: done\" from the guest within 30 s");
		if (got == "guest: done")
			return true;
		if (!save_core(got))
			return false;
	}
}

// "guest: core NAME BYTES", then the bytes: kept beside the console log.
bool Scenario::save_core(const std::string &announce)
{
	std::string name = announce.substr(strlen("guest: core "));
	size_t space = name.find(' ');
	size_t n = space == std::string::npos ? 0 : strtoul(name.c_str() + space + 1, nullptr, 10);
	name = name.substr(0, space);
	std::string data;
	if (name.empty() || name.find('/') != std::string::npos || !vm_.read_bytes(n, &data, 120))
		return fail("the guest did not pass on the core it announced: " + announce);
	size_t slash = console_log_.rfind('/');
	std::string path = (slash == std::string::npos ? std::string() : console_log_.substr(0, slash + 1)) + name;
	FILE *f = fopen(path.c_str(), "wb");
	bool written = f && fwrite(data.data(), 1, data.size(), f) == data.size();
	if (f && fclose(f) != 0)
		written = false;
	fail(std::string("a program crashed in the guest; its core ") +
	     (written ? "is " + path : "could not be written to " + path));
	return true;
}

// The remote saw no LED or rumble change but the greeting's, in the whole run.
bool Scenario::greeting_was_all(size_t expected)
{
	size_t changes = 0;
	for (size_t i = greeting_from_; i < vm_.transcript().size(); ++i) {
		std::string l = vm_.transcript()[i].second;
		if (l.size() > 3 && l[0] == 'r' && l[2] == ' ')
			l = l.substr(3); // another remote's
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			++changes;
	}
	if (changes != expected)
		return fail("the remotes saw " + std::to_string(changes) +
		            " LED and rumble changes in the run, only the greeting's " + std::to_string(expected) +
		            " expected");
	return true;
}

// The driver understood the emulated remote: it detected the device and
// every expansion, and complained about nothing.
bool Scenario::driver_log_clean(bool expansions)
{
	FILE *f = fopen(console_log_.c_str(), "r");
	if (!f)
		return fail("cannot read the guest console " + console_log_);
	std::string log;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		log.append(buf, n);
	fclose(f);
	bool ok = true;
	for (const char *want :
	     {"detected device: Nintendo Wii Remote (Gen 1)", "detected extension: Nintendo Wii Nunchuk",
	      "detected extension: Nintendo Wii Classic Controller", "detected extension: Nintendo Wii Guitar",
	      "Device removed"}) {
		if (!expansions && strstr(want, "extension"))
			continue;
		if (log.find(want) == std::string::npos)
			ok = fail(std::string("the driver never said \"") + want + "\"");
	}
	for (const char *bad : {"Unhandled report", "Remote error", "Output queue is full", "cannot detect",
	                        "unknown motion plus", "Invalid length"}) {
		if (log.find(bad) != std::string::npos)
			ok = fail(std::string("the driver said \"") + bad + "\"");
	}
	return ok;
}

bool Scenario::to(int n, const std::string &command)
{
	return request(n == 1 ? "emu " + command : "to " + std::to_string(n) + " " + command) &&
	       line(tag(n) + "ok " + command, 30);
}

bool Scenario::add_remotes(int n)
{
	for (int k = 2; k <= n; ++k) {
		// The driver lit LED 1 as it bound the remote; the guest then
		// cleared it.
		if (!request("remote " + std::to_string(k)) ||
		    !lines_in_any_order({"guest: remote " + std::to_string(k) + " bound", tag(k) + "leds 0 0 0 0"},
		                        120))
			return false;
	}
	return true;
}

bool Scenario::greeting_four()
{
	greeting_from_ = vm_.transcript().size();
	if (!request("start") || !line("guest: started", 30))
		return false;
	// The rumble of slots 0 and 1 ends the greeting.
	int rumbles = 0;
	double deadline = vm_.now() + 60;
	std::string got;
	while (rumbles < 2) {
		double left = deadline - vm_.now();
		if (left <= 0 || !vm_.next_line(&got, left))
			return fail("no two rumbles within 60 s of the start");
		if (starts_with(got, "guest: error"))
			return fail(got);
		if (got.find("rumble off after ") != std::string::npos)
			++rumbles;
	}
	expected_out_ = kConnected4;
	for (int id = 1; id <= 4; ++id)
		expected_out_ += status_block(0, id);
	if (!expect_output(30))
		return false;

	// What each remote saw: one LED, its slot's, and a rumble on the first
	// two slots only.
	std::map<int, std::vector<std::string>> seen;
	for (size_t i = greeting_from_; i < vm_.transcript().size(); ++i) {
		std::string l = vm_.transcript()[i].second;
		int n = 1;
		if (l.size() > 3 && l[0] == 'r' && l[1] >= '2' && l[1] <= '4' && l[2] == ' ') {
			n = l[1] - '0';
			l = l.substr(3);
		}
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			seen[n].push_back(l);
	}
	const char *leds[] = {"leds 1 0 0 0", "leds 0 1 0 0", "leds 0 0 1 0", "leds 0 0 0 1"};
	std::set<int> ids;
	for (int n = 1; n <= 4; ++n) {
		const std::vector<std::string> &v = seen[n];
		int id = 0;
		for (int k = 0; k < 4; ++k) {
			if (!v.empty() && v[0] == leds[k])
				id = k + 1;
		}
		std::string all;
		for (const std::string &l : v)
			all += " [" + l + "]";
		bool rumble = id == 1 || id == 2;
		bool right = id && v.size() == (rumble ? 3u : 1u) &&
		             (!rumble || (v[1] == "rumble on" && starts_with(v[2], "rumble off after ") &&
		                          atol(v[2].c_str() + strlen("rumble off after ")) >= 100));
		if (!right)
			return fail("emulated remote " + std::to_string(n) + " saw this greeting:" + all);
		ids.insert(id);
		remote_of_id_[id] = n;
		printf("vm: emulated remote %d is slot %d: %s\n", n, id - 1, all.c_str());
	}
	if (ids.size() != 4)
		return fail("two remotes lit the same slot's LED");
	return true;
}

bool Scenario::streams(int rate, int count, int remotes)
{
	std::vector<std::string> done;
	for (int n = 1; n <= remotes; ++n) {
		if (!to(n, "stream " + std::to_string(rate) + " " + std::to_string(count) + " " + std::to_string(n)))
			return false;
		done.push_back(tag(n) + "stream done " + std::to_string(count));
	}
	return lines_in_any_order(done, (double)count / rate + 120);
}

bool Scenario::check(const std::string &args, std::string *result)
{
	std::string got, exit_line;
	if (!request("check " + args) || !line("check ", 300, &got) || !line("guest: check exit ", 60, &exit_line))
		return false;
	if (result)
		*result = got;
	printf("vm: %s\n", got.c_str());
	return exit_line == "guest: check exit 0" || fail(got);
}

bool Scenario::settle(int quiet_s, int max_s, size_t *bytes)
{
	std::string got;
	if (!request("settle " + std::to_string(quiet_s) + " " + std::to_string(max_s)) ||
	    !line("guest: settled ", max_s + 60, &got))
		return false;
	if (bytes)
		*bytes = strtoul(got.c_str() + strlen("guest: settled "), nullptr, 10);
	return true;
}

void Scenario::settle_serial(double quiet, double max)
{
	double deadline = vm_.now() + max;
	while (vm_.now() < deadline && vm_.wait_serial(vm_.serial().size() + 1, quiet)) {
	}
}

std::string Scenario::logs_by_id(int remotes) const
{
	std::string s;
	for (int id = 1; id <= remotes; ++id)
		s += " " + std::to_string(id) + "=/tmp/emu" + std::to_string(remote_of_id_[id]) + ".log";
	return s;
}

bool Scenario::last_command(const char *want)
{
	settle_serial(2, 60);
	const std::string &line = vm_.serial();
	if (line.size() % 15)
		return fail("COM3 carried " + std::to_string(line.size()) + " bytes, not whole commands");
	if (line.size() < 15 || line.compare(line.size() - 15, 15, want) != 0)
		return fail("the last command on COM3 is \"" +
		            (line.size() < 15 ? line : line.substr(line.size() - 15)) + "\", not \"" + want + "\"");
	printf("vm: COM3 carried %zu commands, the last \"%s\"\n", line.size() / 15, want);
	return true;
}

int Scenario::run()
{
	return run_steps(scenario(), true, 1);
}

int Scenario::run_gone_idle()
{
	return run_steps(idle_steps(), false, 1);
}

int Scenario::run_four()
{
	return run_steps(four_steps(), false, 4);
}

int Scenario::run_steps(const std::vector<Step> &steps, bool expansions, int remotes)
{
	bool ok = boot();
	if (mode_ == Mode::WineProbe) {
		ok = request("finish") && line("guest: done", 60) && ok;
		ok = vm_.wait_exit(60) >= 0 && ok;
		printf("vm: run time %.1f s\n", vm_.now());
		report_transcript();
		print_verdict(ok);
		return ok ? 0 : 1;
	}
	ok = ok && add_remotes(remotes) && (remotes == 1 ? greeting() : greeting_four());
	Idle connected, gone;
	if (ok) {
		for (const Step &s : steps) {
			if (!(ok = step(s)))
				break;
		}
	}
	ok = ok && measure(&connected);
	for (int id = 1; ok && id <= remotes; ++id) {
		int n = remote_of_id_[id];
		printf("vm: step: the remote goes away (quit)%s\n",
		       remotes == 1 ? "" : (", id " + std::to_string(id)).c_str());
		expected_out_ += disconnected(id);
		ok = request(n == 1 ? "emu quit" : "to " + std::to_string(n) + " quit") && line(tag(n) + "gone", 30) &&
		     expect_output(30);
	}
	ok = ok && measure(&gone);
	return conclude(ok, &connected, &gone, remotes == 1 ? 3 : 8, expansions, nullptr);
}

int Scenario::run_gone_mid_report()
{
	bool ok = boot() && greeting();
	Idle gone;
	if (ok) {
		printf("vm: step: 100 reports a second (RIGHT down, up, ...), and the remote goes away among them\n");
		ok = to(1, "toggle 100 100000 RIGHT");
		usleep(1000000);
		// Every event block a change the remote sent, in order, up to
		// where it went; then the disconnect block.
		ok = ok && request("emu quit") && line("gone", 30) && settle(2, 60) &&
		     check("prefix /tmp/wiidrive.out 1=/tmp/emu1.log") && measure(&gone);
	}
	serial_known_ = false;
	return conclude(ok, nullptr, &gone, 3, false, [this](const std::string &out) {
		size_t first = out.find(kDisconnected);
		if (!starts_with(out, expected_out_) || first == std::string::npos ||
		    first + strlen(kDisconnected) != out.size())
			return fail("wiidrive's output does not start with the greeting and end with the one "
			            "disconnect block");
		return true;
	});
}

int Scenario::run_soak(int seconds)
{
	bool ok = boot() && add_remotes(4) && greeting_four();
	int count = seconds * 200;
	if (ok) {
		printf("vm: step: four remotes at 200 reports a second for %d s\n", seconds);
		double t0 = vm_.now();
		ok = streams(200, count, 4);
		printf("vm: %d reports sent in %.1f s\n", 4 * count, vm_.now() - t0);
		// Then all hold TWO and RIGHT: the slow tier to the right.
		for (int n = 1; ok && n <= 4; ++n)
			ok = to(n, "buttons RIGHT TWO");
		ok = ok && settle(2, 300) && check("events /tmp/wiidrive.out" + logs_by_id(4)) &&
		     last_command("h11501150000000");
	}
	serial_known_ = false;
	return conclude(
		ok, nullptr, nullptr, -1, false, [](const std::string &) { return true; }, 4096);
}

int Scenario::run_overload()
{
	bool ok = boot() && add_remotes(4) && greeting_four();
	if (ok) {
		printf("vm: step: wiidrive stopped, four remotes send 2000 reports each, then hold DOWN and ONE\n");
		ok = signal("STOP") && streams(200, 2000, 4);
		for (int n = 1; ok && n <= 4; ++n)
			ok = to(n, "buttons DOWN ONE");
		printf("vm: step: wiidrive continued\n");
		// DOWN with ONE: the medium tier, reverse.
		ok = ok && signal("CONT") && settle(3, 300) && check("last /tmp/wiidrive.out" + logs_by_id(4)) &&
		     last_command("h11250125000000");
	}
	serial_known_ = false;
	return conclude(
		ok, nullptr, nullptr, -1, false, [](const std::string &) { return true; }, 4096);
}

int Scenario::run_stress(int runs)
{
	bool ok = boot();
	int failed = 0, crashed = 0, done = 0;
	double t0 = vm_.now();
	for (int i = 1; ok && i <= runs; ++i) {
		size_t failures_before = failures_.size();
		expected_serial_ = vm_.serial();
		bool run_ok = (i == 1 || (request("remote 1") &&
		                          lines_in_any_order({"guest: remote 1 bound", "leds 0 0 0 0"}, 120))) &&
		              greeting();
		for (const Step &s : idle_steps())
			run_ok = run_ok && step(s);
		expected_out_ += kDisconnected;
		run_ok = run_ok && request("emu quit") && line("gone", 30) && expect_output(30);
		// Still running: SIGTERM ends it (143).
		std::string got, out, err;
		if (!request("stop") || !line("guest: stopped ", 60, &got) || !request("output") ||
		    !read_output(&out, &err)) {
			ok = false; // the guest is lost
			break;
		}
		++done;
		if (got != "guest: stopped 143") {
			++crashed;
			run_ok = fail("run " + std::to_string(i) + ": wiidrive did not end by SIGTERM: " + got);
		} else if (run_ok && out != expected_out_) {
			run_ok = fail("run " + std::to_string(i) + ": wiidrive printed \"" + escaped(out) + "\"");
		}
		if (!run_ok) {
			++failed;
			printf("vm: stress run %d FAILED: %s\n", i,
			       failures_.size() > failures_before ? failures_[failures_before].c_str() : "?");
		}
		if (i % 10 == 0)
			printf("vm: stress: %d runs, %d failed, %.0f s\n", i, failed, vm_.now() - t0);
	}
	printf("vm: stress: %d of %d runs done in %.0f s: %d failed, %d of them with wiidrive not running "
	       "(crashed)\n",
	       done, runs, vm_.now() - t0, failed, crashed);
	serial_known_ = false;
	stopped_ = true;
	return conclude(ok && done == runs && !failed, nullptr, nullptr, -1, false,
	                [](const std::string &) { return true; });
}

int Scenario::run_bench()
{
	struct Figures {
		double wakeups = -1, p50_us = -1, p99_us = -1;
		long missed = 0;
	};
	// Of the program selected: wake-ups over idle seconds, four remotes
	// connected; then from each report to its write, one remote at 20
	// reports a second, each a new command (RIGHT and nothing in turn).
	auto idle_and_latency = [this](Figures *f) {
		std::string got;
		if (!request("wakeups 10") || !line("guest: wakeups ", 60, &got))
			return false;
		if (got == "guest: wakeups gone")
			return fail("the program is gone");
		f->wakeups = atof(field(got, "n").c_str()) /
		             (atof(field(got, "to").c_str()) - atof(field(got, "from").c_str()));
		if (!request("clock") || !line("guest: clock ", 30, &got))
			return false;
		long long from = (long long)(atof(got.c_str() + strlen("guest: clock ")) * 1e9);
		int n = remote_of_id_[1];
		if (!to(n, "toggle 20 200 RIGHT") || !line(tag(n) + "stream done", 60) ||
		    !check("latency /tmp/emu" + std::to_string(n) + ".log /tmp/line.times " + std::to_string(from),
		           &got))
			return false;
		f->p50_us = atof(field(got, "p50_us").c_str());
		f->p99_us = atof(field(got, "p99_us").c_str());
		f->missed = atol(field(got, "missed").c_str());
		return true;
	};
	auto select = [this](const std::string &name) {
		return request("select " + name) && line("guest: selected " + name, 30);
	};
	auto ticks_of = [&](const std::string &name, long *t) {
		std::string got;
		if (!select(name) || !request("ticks") || !line("guest: ticks ", 30, &got))
			return false;
		*t = atol(got.c_str() + strlen("guest: ticks "));
		return true;
	};
	// Four remotes send 200 reports a second each for 10 s, with a second
	// after for the programs to catch up; `names` are the programs measured
	// meanwhile, and `per_1000` gets their CPU ticks per 1000 reports.  The
	// program selected stays selected.
	auto ticks_per_1000 = [&](std::vector<std::string> names, std::vector<double *> per_1000) {
		std::vector<long> t0(names.size()), t1(names.size());
		for (size_t i = 0; i < names.size(); ++i) {
			if (!ticks_of(names[i], &t0[i]))
				return false;
		}
		if (!streams(200, 2000, 4) || !request("wakeups 1") || !line("guest: wakeups ", 60))
			return false;
		for (size_t i = names.size(); i-- > 0;) {
			if (!ticks_of(names[i], &t1[i]))
				return false;
			*per_1000[i] = (double)(t1[i] - t0[i]) * 1000.0 / 8000;
		}
		return true;
	};
	// Stops the program selected, selects `name` and continues it; a second
	// for it to read what came meanwhile.
	auto take_turn = [&](const std::string &name) {
		return signal("STOP") && select(name) && signal("CONT") && request("wakeups 1") &&
		       line("guest: wakeups ", 60);
	};

	// wiidrive, the reference that only writes, and the one that does what
	// wiidrive must (prints every event block, writes changed commands):
	// against the first the ratio holds the printing, against the second
	// only what is ours.
	const char *const kNames[] = {"wiidrive", "reference", "reference-echo"};
	const char *const kStarts[] = {"start", "start-ref", "start-ref echo"};
	const int kPrograms = 3;
	Figures fig[kPrograms];
	std::string got;
	bool ok = boot() && add_remotes(4) && request("line-timer start /tmp/line.times") &&
	          line("line-timer: /dev/ttyS2 is ", 30) && greeting_four() && idle_and_latency(&fig[0]);
	// Each reference beside it, the others stopped meanwhile: each is
	// measured while the others sleep.
	for (int p = 1; ok && p < kPrograms; ++p) {
		ok = signal("STOP") && request(kStarts[p]) && line("guest: started", 30) &&
		     line(std::string(kNames[p]) + ": 4 remotes", 30) && idle_and_latency(&fig[p]);
	}
	// CPU in turns, each program alone: each round the last one started,
	// then the others.
	const int kRounds = 3;
	double inTurns[kPrograms][kRounds] = {}, together[kPrograms][kRounds] = {};
	for (int k = 0; ok && k < kRounds; ++k) {
		for (int step = 0; ok && step < kPrograms; ++step) {
			int p = (kPrograms - 1 + step) % kPrograms;
			ok = ticks_per_1000({kNames[p]}, {&inTurns[p][k]}) && take_turn(kNames[(p + 1) % kPrograms]);
		}
	}
	// Then all at once, over the same reports in the same seconds: a
	// slower or faster spell of the host weighs on all alike.
	for (int p = 0; ok && p < kPrograms; ++p)
		ok = select(kNames[p]) && signal("CONT");
	ok = ok && request("wakeups 1") && line("guest: wakeups ", 60);
	for (int k = 0; ok && k < kRounds; ++k)
		ok = ticks_per_1000({kNames[0], kNames[1], kNames[2]},
		                    {&together[0][k], &together[1][k], &together[2][k]});
	// All end by SIGTERM.
	for (int p = kPrograms; ok && p-- > 0;) {
		ok = select(kNames[p]) && request("stop") && line("guest: stopped ", 60, &got) &&
		     (p != 0 || got == "guest: stopped 143" || fail("wiidrive did not end by SIGTERM: " + got));
	}
	stopped_ = ok;
	if (ok) {
		printf("vm: bench: idle wake-ups a second, four remotes: wiidrive %.2f, reference %.2f, echoing "
		       "reference %.2f\n",
		       fig[0].wakeups, fig[1].wakeups, fig[2].wakeups);
		auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
		auto rounds = [&](const char *how, double(*ticks)[kRounds]) {
			double sum[kPrograms] = {};
			for (int k = 0; k < kRounds; ++k) {
				printf("vm: bench: %s, round %d: CPU ticks (1/100 s) per 1000 reports: wiidrive %.1f, "
				       "reference %.1f (%.2f times), echoing reference %.1f (%.2f times)\n",
				       how, k + 1, ticks[0][k], ticks[1][k], ratio(ticks[0][k], ticks[1][k]),
				       ticks[2][k], ratio(ticks[0][k], ticks[2][k]));
				for (int p = 0; p < kPrograms; ++p)
					sum[p] += ticks[p][k];
			}
			printf("vm: bench: %s, %d rounds: CPU ticks (1/100 s) per 1000 reports: wiidrive %.1f, "
			       "reference %.1f (%.2f times), echoing reference %.1f (%.2f times)\n",
			       how, kRounds, sum[0] / kRounds, sum[1] / kRounds, ratio(sum[0], sum[1]),
			       sum[2] / kRounds, ratio(sum[0], sum[2]));
		};
		rounds("in turns", inTurns);
		rounds("together", together);
		for (int p = 0; p < kPrograms; ++p)
			printf("vm: bench: report to line: %s p50 %.0f us, p99 %.0f us (reports with no write: %ld)\n",
			       kNames[p], fig[p].p50_us, fig[p].p99_us, fig[p].missed);
	}
	serial_known_ = false;
	return conclude(
		ok, nullptr, nullptr, -1, false, [](const std::string &) { return true; }, 4096);
}

int Scenario::run_framing()
{
	bool ok = boot() && request("framing");
	std::vector<std::string> seen;
	std::string got;
	while (ok) {
		if (!(ok = line("", 120, &got)))
			break;
		if (starts_with(got, "framing "))
			seen.push_back(got);
		if (starts_with(got, "guest: framing exit "))
			break;
	}
	ok = ok && (got == "guest: framing exit 0" || fail("comm-readback: " + got));
	for (const char *name :
	     {"the program's own: 115200 8N1", "7 data bits, even parity", "odd parity", "mark parity", "space parity",
	      "5 data bits", "two stop bits", "reported: 7 data bits, even parity", "reported: 8 data bits, odd parity",
	      "reported: mark parity", "reported: space parity", "reported: 6 data bits, no parity"}) {
		if (ok && std::find(seen.begin(), seen.end(), std::string("framing ") + name + ": ok") == seen.end())
			ok = fail(std::string("ttyS2 did not hold \"") + name + "\"");
	}
	for (const std::string &l : seen)
		printf("vm: %s\n", l.c_str());
	bool fetched = request("finish") && line("guest: done", 60);
	int qemu_status = vm_.wait_exit(60);
	ok = ok && fetched && (qemu_status >= 0 || fail("qemu did not power off"));
	printf("vm: run time %.1f s\n", vm_.now());
	if (!ok)
		report_transcript();
	print_verdict(ok);
	return ok ? 0 : 1;
}

bool Scenario::rights(std::vector<Right> *seen)
{
	seen->clear();
	if (!request("rights"))
		return false;
	std::string got;
	for (;;) {
		if (!line("guest: rights ", 60, &got))
			return false;
		if (got == "guest: rights done")
			return true;
		// "guest: rights KIND PATH MODE OWNER GROUP driver=D tags=T[ name=N]"
		printf("vm: %s\n", got.c_str() + strlen("guest: "));
		Right r;
		std::vector<std::string *> words = {&r.kind, &r.path, &r.mode, &r.owner, &r.group};
		size_t at = strlen("guest: rights ");
		for (std::string *w : words) {
			size_t end = got.find(' ', at);
			*w = got.substr(at, end == std::string::npos ? std::string::npos : end - at);
			at = end == std::string::npos ? got.size() : end + 1;
		}
		r.driver = field(got, "driver");
		r.tags = field(got, "tags");
		size_t name = got.find(" name=");
		if (name != std::string::npos)
			r.name = got.substr(name + strlen(" name="));
		if (r.group.empty() || r.driver.empty())
			return fail("cannot read the rights line: " + got);
		seen->push_back(r);
	}
}

bool Scenario::rights_hold(const std::vector<Right> &seen, const std::vector<std::string> &remote, std::string *core,
                           std::string *keyboard, std::string *led1)
{
	bool ok = true;
	std::set<std::string> remote_seen;
	int remote_leds = 0;
	core->clear();
	keyboard->clear();
	led1->clear();
	for (const Right &r : seen) {
		bool wiimote = r.driver == "wiimote";
		bool uaccess = r.tags.find(":uaccess:") != std::string::npos;
		std::string what = r.kind + " " + r.path + (r.name.empty() ? "" : " (" + r.name + ")");
		std::string has = r.mode + " " + r.owner + ":" + r.group + (uaccess ? " uaccess" : "");
		// The remote's: the group's, and the seat's.  Every other one as
		// Debian's rules leave it: root:input, the LEDs of other devices
		// root's alone.
		std::string want = r.kind == "input"
		                           ? (wiimote ? "crw-rw---- root:wiidrive uaccess" : "crw-rw---- root:input")
		                           : (wiimote ? "-rw-rw-r-- root:wiidrive" : "-rw-r--r-- root:root");
		if (has != want)
			ok = fail(what + " is " + has + ", not " + want);
		if (wiimote && r.kind == "input")
			remote_seen.insert(r.name);
		if (wiimote && r.kind == "input" && r.name == "Nintendo Wii Remote")
			*core = r.path;
		if (!wiimote && r.kind == "input" && r.name == kKeyboard)
			*keyboard = r.path;
		if (wiimote && r.kind == "led") {
			++remote_leds;
			if (r.path.find(":blue:p0/") != std::string::npos)
				*led1 = r.path;
		}
	}
	for (const std::string &name : remote) {
		if (!remote_seen.count(name))
			ok = fail("no event device of the remote's \"" + name + "\"");
	}
	if (keyboard->empty())
		ok = fail(std::string("the guest has no event device of the keyboard \"") + kKeyboard + "\"");
	if (remote_leds != 4 || led1->empty())
		ok = fail("the remote has " + std::to_string(remote_leds) + " LED files, not its four");
	return ok;
}

bool Scenario::try_open(const char *user, const std::string &path, const char *mode, const char *want)
{
	std::string got;
	printf("vm: step: %s opens %s for %s\n", user, path.c_str(), mode);
	if (!check(std::string("as ") + user + " vm-check open " + path + " " + mode, &got))
		return false;
	std::string expected = "check open " + path + " " + mode + ": " + want;
	return got == expected || fail(user + std::string(": \"") + got + "\", not \"" + expected + "\"");
}

bool Scenario::stop_and_compare(const char *who)
{
	std::string got, out, err;
	if (!request("stop") || !line("guest: stopped ", 60, &got) || !request("output") || !read_output(&out, &err))
		return false;
	bool ok = got == "guest: stopped 143" ||
	          fail(std::string("wiidrive as ") + who + " did not end by SIGTERM: " + got);
	if (out != expected_out_)
		ok = fail(std::string("wiidrive as ") + who + " printed \"" + escaped(out) + "\", expected \"" +
		          escaped(expected_out_) + "\"");
	if (!err.empty())
		ok = fail(std::string("wiidrive as ") + who + " wrote to standard error: \"" + escaped(err) + "\"");
	return ok;
}

bool Scenario::remote_untouched(size_t from)
{
	for (size_t i = from; i < vm_.transcript().size(); ++i) {
		const std::string &l = vm_.transcript()[i].second;
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			return fail("the remote saw \"" + l + "\"");
	}
	return true;
}

int Scenario::run_rights()
{
	std::vector<Right> seen;
	std::string core, keyboard, led1, got;
	const std::vector<std::string> remote = {"Nintendo Wii Remote", "Nintendo Wii Remote Accelerometer",
	                                         "Nintendo Wii Remote IR"};
	bool ok = boot() && rights(&seen) && rights_hold(seen, remote, &core, &keyboard, &led1);

	// Who may open what, before any program runs.
	struct Attempt {
		const char *user;
		const std::string &path;
		const char *mode;
		const char *want;
	};
	const Attempt attempts[] = {
		{"pilot", keyboard, "read", "Permission denied"}, // the group reads no keystroke
		{"outsider", core, "read", "Permission denied"},  // outside wiidrive and input
		{"outsider", core, "write", "Permission denied"}, // nor rumble
		{"outsider", led1, "write", "Permission denied"}, // nor switch the LEDs
		{"portless", led1, "write", "ok"},                // wiidrive alone is enough for the LEDs
	};
	for (const Attempt &a : attempts)
		ok = ok && try_open(a.user, a.path, a.mode, a.want);

	// In neither group: the search finds the remote, the connection fails,
	// and the remote stays with the driver, untouched.
	if (ok) {
		printf("vm: step: wiidrive as outsider (dialout only)\n");
		size_t from = vm_.transcript().size();
		std::string out, err;
		ok = request("start-as outsider") && line("guest: started", 30) && request("exited 60") &&
		     line("guest: exited ", 90, &got) &&
		     (got == "guest: exited 0" ||
		      fail("wiidrive as outsider did not end by itself with status 0: " + got)) &&
		     request("output") && read_output(&out, &err);
		if (ok && (out != "Failed to connect to any wiimote.\n" || !err.empty()))
			ok = fail("wiidrive as outsider printed \"" + escaped(out) + "\" and \"" + escaped(err) +
			          "\" on standard error");
		ok = ok && request("bound 1") && line("guest: bound 1 ", 30, &got) &&
		     (got == "guest: bound 1 yes" || fail("the driver let the remote go: " + got)) &&
		     remote_untouched(from);
	}

	// In wiidrive and dialout: the greeting (LED 1 and the rumble), the
	// buttons on the console and the line, and the Nunchuk's own event
	// device the group's as well.
	if (ok) {
		printf("vm: step: wiidrive as pilot (wiidrive, dialout)\n");
		ok = greeting("start-as pilot");
		for (const Step &s : pilot_steps())
			ok = ok && step(s);
		std::vector<std::string> with_nunchuk = remote;
		with_nunchuk.push_back("Nintendo Wii Remote Nunchuk");
		ok = ok && rights(&seen) && rights_hold(seen, with_nunchuk, &core, &keyboard, &led1);
		ok = ok && step({"Nunchuk pulled", "unplug", status_block(0) + kRemoved, "", 30});
		ok = ok && stop_and_compare("pilot");
	}

	// In wiidrive alone: the events print, nothing reaches the line, and
	// nothing says why.
	if (ok) {
		printf("vm: step: wiidrive as portless (wiidrive only)\n");
		std::string leds;
		for (const auto &l : vm_.transcript()) {
			if (starts_with(l.second, "leds "))
				leds = l.second;
		}
		ok = request("clear-leds") &&
		     (leds == "leds 0 0 0 0" ? line("guest: leds cleared", 30)
		                             : lines_in_any_order({"guest: leds cleared", "leds 0 0 0 0"}, 30));
		ok = ok && greeting("start-as portless") &&
		     step({"ONE: the stop command, were the line open", "press ONE", event_block({"ONE"}), "", 20});
		settle_serial(2, 10);
		ok = ok && (vm_.serial() == expected_serial_ ||
		            fail("COM3 carried \"" + escaped(vm_.serial()) + "\" as portless drove"));
		ok = ok && step({"and up", "release ONE", event_block({}), "", 20}) && stop_and_compare("portless");
	}
	ok = ok && request("emu quit") && line("gone", 30);
	stopped_ = true;
	return conclude(ok, nullptr, nullptr, -1, false, [](const std::string &) { return true; });
}

int Scenario::conclude(bool ok, const Idle *connected, const Idle *gone, int greeting_changes, bool expansions,
                       const std::function<bool(const std::string &)> &out_ok, size_t tail)
{
	// Whatever happened: stop wiidrive and fetch what it printed.
	std::string out, err, exit_line;
	bool fetched = finish(&out, &err, &exit_line, tail);
	int qemu_status = vm_.wait_exit(60);

	if (fetched) {
		if (ok && !out_ok && out != expected_out_) {
			fail("wiidrive's standard output differs");
			size_t i = 0;
			while (i < out.size() && i < expected_out_.size() && out[i] == expected_out_[i])
				++i;
			printf("vm: first difference at byte %zu\n", i);
			printf("vm: expected: \"%s\"\n", escaped(expected_out_).c_str());
			printf("vm: printed:  \"%s\"\n", escaped(out).c_str());
			ok = false;
		} else if (ok && out_ok && !out_ok(out)) {
			printf("vm: printed:  \"%s\"\n", escaped(out).c_str());
			ok = false;
		} else if (!ok) {
			printf("vm: wiidrive printed%s: \"%s\"\n", tail ? " at the end" : "", escaped(out).c_str());
		}
		if (!err.empty())
			printf("vm: wiidrive's standard error: \"%s\"\n", escaped(err).c_str());
		// 143: ended by SIGTERM, so it was still running.  Anything else
		// (139 is a crash) is a problem of its own, whatever came before.
		if (exit_line != (stopped_ ? "guest: wiidrive exit none" : "guest: wiidrive exit 143")) {
			fail("wiidrive did not end by SIGTERM: " + exit_line);
			ok = false;
		}
	}
	ok = ok && fetched;
	if (ok && serial_known_ && vm_.serial() != expected_serial_) {
		fail("COM3 carried more: \"" + escaped(vm_.serial()) + "\"");
		ok = false;
	}
	if (qemu_status < 0) {
		fail("qemu did not power off");
		ok = false;
	}
	ok = ok && (greeting_changes < 0 || greeting_was_all(greeting_changes)) &&
	     (mode_ != Mode::Linux || driver_log_clean(expansions));

	auto show = [](const char *when, const Idle *idle) {
		if (idle && idle->ok)
			printf("vm: wiidrive idle %s: %.2f s of CPU in %.2f s (%.1f %%), RSS %ld kB\n", when,
			       (double)idle->ticks / idle->hz, idle->seconds,
			       100.0 * idle->ticks / idle->hz / idle->seconds, idle->rss_kb);
	};
	show("with the remote connected", connected);
	show("after the remote went away", gone);
	printf("vm: run time %.1f s\n", vm_.now());
	if (!ok || !tail)
		report_transcript();
	print_verdict(ok);
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5 && argc != 6) {
		fprintf(stderr, "usage: vm-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG [RUN]\n");
		return 2;
	}
	std::string run = argc == 6 ? argv[5] : "buttons";
	std::string name = run.substr(0, run.find(':'));
	long arg = run.find(':') == std::string::npos ? 0 : atol(run.c_str() + run.find(':') + 1);
	const std::set<std::string> runs = {"buttons",         "wine",  "wine-probe", "gone-idle",
	                                    "gone-mid-report", "four",  "soak",       "overload",
	                                    "stress",          "bench", "framing",    "rights"};
	Mode mode = name == "wine" ? Mode::Wine : name == "wine-probe" ? Mode::WineProbe : Mode::Linux;
	if (!runs.count(name)) {
		fprintf(stderr, "vm-scenario: no run named %s\n", run.c_str());
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	GuestConfig config;
	config.qemu = argv[1];
	config.kernel = argv[2];
	config.initrd = argv[3];
	config.console_log = argv[4];
	if (mode != Mode::Linux) {
		// Wine needs room, and under TCG its system calls fault with SMAP.
		// The guest's root is the host's, read-only (see wine/init).
		config.memory_mb = 1536;
		config.extra_args = {
			"-cpu",    "max,-smap",
			"-fsdev",  "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
			"-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot"};
	}

	GuestLink vm;
	std::string error;
	if (!vm.start(config, &error)) {
		printf("vm: cannot start the guest: %s\n", error.c_str());
		return 1;
	}
	Scenario sc(vm, config.console_log, mode);
	int status = 1;
	if (name == "buttons" || mode != Mode::Linux)
		status = sc.run();
	else if (name == "gone-idle")
		status = sc.run_gone_idle();
	else if (name == "gone-mid-report")
		status = sc.run_gone_mid_report();
	else if (name == "four")
		status = sc.run_four();
	else if (name == "soak")
		status = sc.run_soak(arg > 0 ? (int)arg : 60);
	else if (name == "overload")
		status = sc.run_overload();
	else if (name == "stress") {
		const char *env = getenv("VM_STRESS_RUNS");
		long n = arg > 0 ? arg : env && atol(env) > 0 ? atol(env) : 200;
		status = sc.run_stress((int)n);
	} else if (name == "bench")
		status = sc.run_bench();
	else if (name == "rights")
		status = sc.run_rights();
	else
		status = sc.run_framing();
	if (status) {
		printf("vm: qemu said: %s\n", escaped(vm.qemu_output()).c_str());
		printf("vm: the guest console is in %s\n", config.console_log.c_str());
	}
	return status;
}
