// vm-scenario: wiidrive against the real kernel driver, in a qemu guest,
// with an emulated Wii Remote on /dev/uhid.
//
//   vm-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG [wine|wine-probe]
//
// With "wine", the guest is the one of wine/make-guest: the Windows program
// runs under wine over hid-generic and hidraw instead of hid-wiimote, and
// the same scenario holds, but for the driver's log; first, wine's HID
// probe must have listed the remote and had its answer to a status request.
// "wine-probe" boots that guest and checks the probe alone.
//
// Runs the scenario below on the guest (see guest/init for the requests)
// and checks, on the host, the greeting as the emulated remote saw it, the
// exact bytes on COM3 after every step, the exact standard output of the
// whole run, that the program is still running and idle after the remote
// went away, and that SIGTERM ends it.  Prints the run time, the program's
// idle CPU time and its RSS.  Exit status 0 when everything held, 1
// otherwise.
#include "guest_link.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The emulated remote's battery byte is 0xcc: the driver reports
// 204 * 100 / 255 = 80 percent.
std::string status_block(int attachment)
{
	return "\n\n--- CONTROLLER STATUS [wiimote id 1] ---\n"
	       "attachment:      " +
	       std::to_string(attachment) +
	       "\n"
	       "speaker:         0\n"
	       "ir:              0\n"
	       "leds:            1 0 0 0\n"
	       "battery:         0.800000 %\n";
}

// An event block listing the buttons down, given in echo order.
std::string event_block(std::initializer_list<const char *> down)
{
	std::string s = "\n\n--- EVENT [id 1] ---\n";
	for (const char *b : down)
		s += std::string(b) + " pressed\n";
	return s;
}

const char *const kRemoved = "An expansion was removed.\n";

struct Step {
	const char *what;   // why the step is there
	const char *emu;    // the command to the emulated remote
	std::string out;    // what wiidrive prints for it
	const char *serial; // what it sends on COM3 for it
	double timeout;     // seconds, for the output and the bytes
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

const char *const kConnected = "Connected to 1 wiimotes (of 1 found).\n";
const char *const kDisconnected = "\n\n--- DISCONNECTED [wiimote id 1] ---\n";

// Idle CPU may not exceed this share of the time measured.
const double kIdleCpuLimit = 0.10;
const int kIdleSeconds = 3;

std::string escaped(const std::string &s)
{
	std::string out;
	char buf[8];
	for (unsigned char c : s) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\\')
			out += "\\\\";
		else if (c < 0x20 || c >= 0x7f) {
			snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		} else
			out += (char)c;
	}
	return out;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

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

class Scenario {
public:
	Scenario(GuestLink &vm, const std::string &console_log, Mode mode)
	    : vm_(vm), console_log_(console_log), mode_(mode)
	{}

	int run();

private:
	bool fail(const std::string &why)
	{
		failures_.push_back(why);
		printf("vm: FAILED: %s\n", why.c_str());
		return false;
	}
	// Waits for a line that starts with prefix; a guest that reports an
	// error ends the wait at once.
	bool line(const std::string &prefix, double timeout, std::string *got = nullptr)
	{
		auto match = [&prefix](const std::string &l) {
			return starts_with(l, prefix) || starts_with(l, "guest: error");
		};
		std::string l;
		if (!vm_.wait_line(match, timeout, &l))
			return fail("no \"" + prefix + "\" from the guest within " + std::to_string((int)timeout) +
			            " s");
		if (!starts_with(l, prefix))
			return fail(l);
		if (got)
			*got = l;
		return true;
	}
	// Sends one request on the control port.
	bool request(const std::string &line)
	{
		return vm_.send(line) || fail("the control port did not take \"" + line + "\"");
	}
	bool lines_in_any_order(std::vector<std::string> wanted, double timeout);
	bool boot();
	bool boot_wine();
	bool greeting();
	bool step(const Step &s);
	bool expect_output(double timeout);
	bool measure(Idle *idle);
	bool finish(std::string *out, std::string *err, std::string *exit_line);
	bool save_core(const std::string &announce);
	bool greeting_was_all();
	bool driver_log_clean();
	void report_transcript() const;

	GuestLink &vm_;
	std::string console_log_;
	Mode mode_;
	std::string expected_out_;
	std::string expected_serial_;
	size_t greeting_from_ = 0; // transcript index where wiidrive started
	std::vector<std::string> failures_;
	long rumble_ms_ = -1; // the greeting's rumble as the remote timed it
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

bool Scenario::greeting()
{
	greeting_from_ = vm_.transcript().size();
	if (!request("start") || !line("guest: started", 30))
		return false;
	// A 5 s search, then LED 1 and a 200 ms rumble.  Under wine the program
	// starts first, which takes many seconds under TCG.
	std::string got;
	if (!line("rumble off after ", mode_ == Mode::Linux ? 60 : 180, &got))
		return false;
	rumble_ms_ = atol(got.c_str() + strlen("rumble off after "));
	std::vector<std::string> seen;
	for (size_t i = greeting_from_; i < vm_.transcript().size(); ++i) {
		const std::string &l = vm_.transcript()[i].second;
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			seen.push_back(starts_with(l, "rumble off") ? "rumble off" : l);
	}
	const std::vector<std::string> want = {"leds 1 0 0 0", "rumble on", "rumble off"};
	if (seen != want) {
		std::string s;
		for (const std::string &l : seen)
			s += " [" + l + "]";
		return fail("the remote saw this greeting:" + s);
	}
	if (rumble_ms_ < 100)
		return fail("the greeting rumbled " + std::to_string(rumble_ms_) + " ms, not 200");
	printf("vm: greeting seen by the remote: LED 1, rumble for %ld ms\n", rumble_ms_);

	expected_out_ = kConnected + status_block(0);
	return expect_output(30);
}

// Waits until the guest has printed all that is expected so far.
bool Scenario::expect_output(double timeout)
{
	std::string got;
	if (!request("wait-out " + std::to_string(expected_out_.size()) + " " + std::to_string((int)timeout)) ||
	    !line("guest: out ", timeout + 30, &got))
		return false;
	size_t have = strtoul(got.c_str() + strlen("guest: out "), nullptr, 10);
	if (have != expected_out_.size())
		return fail("wiidrive printed " + std::to_string(have) + " bytes, " +
		            std::to_string(expected_out_.size()) + " expected by now");
	return true;
}

bool Scenario::step(const Step &s)
{
	printf("vm: step: %s (%s)\n", s.what, s.emu);
	if (!request(std::string("emu ") + s.emu) || !line(std::string("ok ") + s.emu, 30))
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

bool Scenario::finish(std::string *out, std::string *err, std::string *exit_line)
{
	std::string got;
	if (!request("finish") || !line("guest: emulator exit", 60, &got))
		return false;
	if (!line("guest: wiidrive exit", 30, exit_line))
		return false;
	if (!line("guest: stdout ", 30, &got))
		return false;
	size_t n = strtoul(got.c_str() + strlen("guest: stdout "), nullptr, 10);
	if (!vm_.read_bytes(n, out, 30))
		return fail("the guest sent less than the " + std::to_string(n) + " bytes of output");
	if (!line("guest: stderr ", 30, &got))
		return false;
	n = strtoul(got.c_str() + strlen("guest: stderr "), nullptr, 10);
	if (!vm_.read_bytes(n, err, 30))
		return fail("the guest sent less than the " + std::to_string(n) + " bytes of stderr");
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
bool Scenario::greeting_was_all()
{
	size_t changes = 0;
	for (size_t i = greeting_from_; i < vm_.transcript().size(); ++i) {
		const std::string &l = vm_.transcript()[i].second;
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			++changes;
	}
	if (changes != 3)
		return fail("the remote saw " + std::to_string(changes) +
		            " LED and rumble changes in the run, only the greeting's 3 expected");
	return true;
}

// The driver understood the emulated remote: it detected the device and
// every expansion, and complained about nothing.
bool Scenario::driver_log_clean()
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

void Scenario::report_transcript() const
{
	printf("vm: control port transcript:\n");
	for (const auto &tl : vm_.transcript())
		printf("  %7.2f %s\n", tl.first, escaped(tl.second).c_str());
	printf("vm: COM3 carried: \"%s\"\n", escaped(vm_.serial()).c_str());
}

int Scenario::run()
{
	bool ok = boot();
	if (mode_ == Mode::WineProbe) {
		ok = request("finish") && line("guest: done", 60) && ok;
		ok = vm_.wait_exit(60) >= 0 && ok;
		printf("vm: run time %.1f s\n", vm_.now());
		report_transcript();
		printf(ok ? "vm: PASSED\n" : "vm: FAILED, %zu problem(s): the first was: %s\n", failures_.size(),
		       failures_.empty() ? "?" : failures_[0].c_str());
		return ok ? 0 : 1;
	}
	ok = ok && greeting();
	Idle connected, gone;
	if (ok) {
		for (const Step &s : scenario()) {
			if (!(ok = step(s)))
				break;
		}
	}
	ok = ok && measure(&connected);
	if (ok) {
		printf("vm: step: the remote goes away (quit)\n");
		expected_out_ += kDisconnected;
		ok = request("emu quit") && line("gone", 30) && expect_output(30) && measure(&gone);
	}

	// Whatever happened: stop wiidrive and fetch what it printed.
	std::string out, err, exit_line;
	bool fetched = finish(&out, &err, &exit_line);
	int qemu_status = vm_.wait_exit(60);

	if (fetched) {
		if (ok && out != expected_out_) {
			fail("wiidrive's standard output differs");
			size_t i = 0;
			while (i < out.size() && i < expected_out_.size() && out[i] == expected_out_[i])
				++i;
			printf("vm: first difference at byte %zu\n", i);
			printf("vm: expected: \"%s\"\n", escaped(expected_out_).c_str());
			printf("vm: printed:  \"%s\"\n", escaped(out).c_str());
			ok = false;
		} else if (!ok) {
			printf("vm: wiidrive printed: \"%s\"\n", escaped(out).c_str());
		}
		if (!err.empty())
			printf("vm: wiidrive's standard error: \"%s\"\n", escaped(err).c_str());
		// 143: ended by SIGTERM, so it was still running.  Anything else
		// (139 is a crash) is a problem of its own, whatever came before.
		if (exit_line != "guest: wiidrive exit 143") {
			fail("wiidrive did not end by SIGTERM: " + exit_line);
			ok = false;
		}
	}
	ok = ok && fetched;
	if (ok && vm_.serial() != expected_serial_) {
		fail("COM3 carried more: \"" + escaped(vm_.serial()) + "\"");
		ok = false;
	}
	if (qemu_status < 0) {
		fail("qemu did not power off");
		ok = false;
	}
	ok = ok && greeting_was_all() && (mode_ != Mode::Linux || driver_log_clean());

	auto show = [](const char *when, const Idle &idle) {
		if (idle.ok)
			printf("vm: wiidrive idle %s: %.2f s of CPU in %.2f s (%.1f %%), RSS %ld kB\n", when,
			       (double)idle.ticks / idle.hz, idle.seconds, 100.0 * idle.ticks / idle.hz / idle.seconds,
			       idle.rss_kb);
	};
	show("with the remote connected", connected);
	show("after the remote went away", gone);
	printf("vm: run time %.1f s\n", vm_.now());
	report_transcript();
	if (ok)
		printf("vm: PASSED\n");
	else
		printf("vm: FAILED, %zu problem(s): the first was: %s\n", failures_.size(),
		       failures_.empty() ? "?" : failures_[0].c_str());
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	Mode mode = Mode::Linux;
	if (argc == 6 && strcmp(argv[5], "wine") == 0)
		mode = Mode::Wine;
	else if (argc == 6 && strcmp(argv[5], "wine-probe") == 0)
		mode = Mode::WineProbe;
	else if (argc != 5) {
		fprintf(stderr, "usage: vm-scenario QEMU KERNEL INITRAMFS CONSOLE_LOG [wine|wine-probe]\n");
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
	int status = Scenario(vm, config.console_log, mode).run();
	if (status) {
		printf("vm: qemu said: %s\n", escaped(vm.qemu_output()).c_str());
		printf("vm: the guest console is in %s\n", config.console_log.c_str());
	}
	return status;
}
