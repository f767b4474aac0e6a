// wiimote-emu: a Wii Remote emulated in user space through /dev/uhid.
//
// It creates a HID device on the Bluetooth bus that the kernel's
// hid-wiimote driver binds as a first-generation remote, answers the
// driver (see remote_model.h) and takes commands, one a line, on standard
// input:
//
//   press NAME...      buttons go down (TWO ONE B A MINUS HOME LEFT RIGHT
//   release NAME...    DOWN UP PLUS); one report for the whole line
//   buttons NAME...    exactly these buttons down ("buttons" alone: none)
//   plug nunchuk|classic|guitar
//   unplug
//   battery N          the battery byte of later status reports (0-255)
//   stream RATE COUNT SEED
//                      COUNT reports at RATE a second, each a change of the
//                      buttons (ButtonStream with SEED), sent while the
//                      driver is answered and other commands are taken;
//                      "stream done COUNT" when the last has gone
//   toggle RATE COUNT NAME...
//                      the same, but the reports hold the named buttons and
//                      nothing in turn
//   quit               the remote goes away (also at the end of input)
//
// Each command is answered on standard output with "ok <command>" or
// "error <why>".  Also on standard output, one line each: "created",
// "uhid start|stop|open|close", "leds L1 L2 L3 L4" when the LEDs change,
// "rumble on", "rumble off after N ms", "mode 0xNN" when the host picks a
// report mode, "gone" when the device has been destroyed.  With --tag T
// every line of standard output starts with "T ".  With --log FILE every
// button report is written there as it goes: the time (CLOCK_MONOTONIC,
// nanoseconds) and the button word, "%lld %04x" a line.  With -v every
// report is shown on standard error.
#include "remote_commands.h"
#include "remote_model.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace wiiemu;

namespace {

bool g_verbose = false;
std::string g_tag;     // "T " with --tag T
FILE *g_log = nullptr; // --log
uint16_t g_logged = 0; // the button word last logged

// One line of standard output, in one write so that lines of several
// remotes on one port never mix.
void say(const std::string &line)
{
	printf("%s%s\n", g_tag.c_str(), line.c_str());
	fflush(stdout);
}

long long now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Reports in flight to come: a stream.
struct Stream {
	bool on = false;
	long rate = 0;
	long left = 0;
	long count = 0;
	long long due_ns = 0;
	ButtonStream buttons{1};
	uint16_t toggle = 0; // toggle: these buttons and none in turn
};
Stream g_stream;

void show(const char *dir, const uint8_t *data, size_t size)
{
	if (!g_verbose)
		return;
	fprintf(stderr, "wiimote-emu %s", dir);
	for (size_t i = 0; i < size; ++i)
		fprintf(stderr, " %02x", data[i]);
	fprintf(stderr, "\n");
}

int uhid_write(int fd, const uhid_event &ev)
{
	ssize_t n = write(fd, &ev, sizeof ev);
	if (n < 0) {
		fprintf(stderr, "wiimote-emu: write to uhid: %s\n", strerror(errno));
		return -1;
	}
	return 0;
}

int send_input(int fd, const Report &r)
{
	uhid_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = UHID_INPUT2;
	ev.u.input2.size = (uint16_t)r.size();
	memcpy(ev.u.input2.data, r.data(), r.size());
	show("<-", r.data(), r.size());
	return uhid_write(fd, ev);
}

int apply(int fd, Effects &fx, const RemoteModel &remote)
{
	for (const std::string &line : fx.log)
		say(line);
	// The time before the report goes: a reader on another CPU may have
	// it before the write returns.
	long long sent_ns = now_ns();
	for (const Report &r : fx.reports) {
		if (send_input(fd, r))
			return -1;
	}
	// Every button change is one report, sent above.
	if (g_log && remote.buttons() != g_logged) {
		g_logged = remote.buttons();
		fprintf(g_log, "%lld %04x\n", sent_ns, g_logged);
		fflush(g_log);
	}
	fx = Effects();
	return 0;
}

// Sends the stream's reports that are due; the time until the next one in
// milliseconds, or -1 when there is no stream.
int stream_step(int fd, RemoteModel &remote, bool *fatal)
{
	if (!g_stream.on)
		return -1;
	long long now = now_ns();
	while (g_stream.left > 0 && g_stream.due_ns <= now) {
		Effects fx;
		uint16_t next = g_stream.toggle ? (remote.buttons() == g_stream.toggle ? 0 : g_stream.toggle)
		                                : g_stream.buttons.next(remote.buttons());
		remote.set_buttons(next, fx);
		if (apply(fd, fx, remote)) {
			*fatal = true;
			return -1;
		}
		--g_stream.left;
		g_stream.due_ns += 1000000000LL / g_stream.rate;
	}
	if (g_stream.left == 0) {
		g_stream.on = false;
		say("stream done " + std::to_string(g_stream.count));
		return -1;
	}
	return (int)((g_stream.due_ns - now + 999999) / 1000000);
}

int create_device(int fd, const std::string &uniq)
{
	uhid_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = UHID_CREATE2;
	snprintf((char *)ev.u.create2.name, sizeof ev.u.create2.name, "Nintendo RVL-CNT-01");
	snprintf((char *)ev.u.create2.phys, sizeof ev.u.create2.phys, "wiimote-emu");
	snprintf((char *)ev.u.create2.uniq, sizeof ev.u.create2.uniq, "%s", uniq.c_str());
	std::vector<uint8_t> rd = report_descriptor();
	memcpy(ev.u.create2.rd_data, rd.data(), rd.size());
	ev.u.create2.rd_size = (uint16_t)rd.size();
	ev.u.create2.bus = BUS_BLUETOOTH;
	ev.u.create2.vendor = 0x057e;
	ev.u.create2.product = 0x0306;
	ev.u.create2.version = 0x0600;
	ev.u.create2.country = 0;
	return uhid_write(fd, ev);
}

// The remote has no feature reports: the driver's GET_REPORT and SET_REPORT
// requests are answered with EIO, under the request's id.
int refuse_report(int fd, const uhid_event &request)
{
	uhid_event reply;
	memset(&reply, 0, sizeof reply);
	if (request.type == UHID_GET_REPORT) {
		reply.type = UHID_GET_REPORT_REPLY;
		reply.u.get_report_reply.id = request.u.get_report.id;
		reply.u.get_report_reply.err = EIO;
	} else {
		reply.type = UHID_SET_REPORT_REPLY;
		reply.u.set_report_reply.id = request.u.set_report.id;
		reply.u.set_report_reply.err = EIO;
	}
	return uhid_write(fd, reply);
}

// Reads one event from uhid and answers it.  -1 on a fatal error.
int handle_uhid(int fd, RemoteModel &remote)
{
	uhid_event ev;
	memset(&ev, 0, sizeof ev);
	ssize_t n = read(fd, &ev, sizeof ev);
	if (n < 0) {
		if (errno == EINTR || errno == EAGAIN)
			return 0;
		fprintf(stderr, "wiimote-emu: read from uhid: %s\n", strerror(errno));
		return -1;
	}
	Effects fx;
	switch (ev.type) {
	case UHID_START:
		say("uhid start");
		break;
	case UHID_STOP:
		say("uhid stop");
		break;
	case UHID_OPEN:
		say("uhid open");
		break;
	case UHID_CLOSE:
		say("uhid close");
		break;
	case UHID_OUTPUT: {
		size_t size = ev.u.output.size;
		if (size > sizeof ev.u.output.data)
			size = sizeof ev.u.output.data;
		show("->", ev.u.output.data, size);
		remote.on_output(ev.u.output.data, size, fx);
		break;
	}
	case UHID_GET_REPORT:
	case UHID_SET_REPORT:
		return refuse_report(fd, ev);
	default:
		break;
	}
	return apply(fd, fx, remote);
}

enum class Verdict { Go, Quit, Fatal };

// Runs one command line.
Verdict command(int fd, RemoteModel &remote, const std::string &line)
{
	Command cmd;
	if (!parse_command(line, &cmd))
		return Verdict::Go;
	const std::string &verb = cmd.verb;
	const std::vector<std::string> &args = cmd.args;

	Effects fx;
	uint16_t next = 0;
	std::string why;
	if (button_command(cmd, remote.buttons(), &next, &why)) {
		if (!why.empty()) {
			say("error " + why);
			return Verdict::Go;
		}
		remote.set_buttons(next, fx);
	} else if (verb == "plug") {
		Expansion exp;
		if (args.size() != 1 || !expansion_by_name(args[0], &exp)) {
			say("error plug nunchuk, classic or guitar");
			return Verdict::Go;
		}
		if (remote.expansion() != Expansion::None && remote.expansion() != exp) {
			say(std::string("error unplug the ") + expansion_name(remote.expansion()) + " first");
			return Verdict::Go;
		}
		remote.plug(exp, fx);
	} else if (verb == "unplug") {
		remote.plug(Expansion::None, fx);
	} else if (verb == "battery") {
		char *end = nullptr;
		long v = args.size() == 1 ? strtol(args[0].c_str(), &end, 0) : -1;
		if (!end || *end || v < 0 || v > 255) {
			say("error battery 0 to 255");
			return Verdict::Go;
		}
		remote.set_battery((uint8_t)v);
	} else if (verb == "stream") {
		char *end[3] = {nullptr, nullptr, nullptr};
		long v[3] = {0, 0, 0};
		for (size_t i = 0; i < 3 && args.size() == 3; ++i)
			v[i] = strtol(args[i].c_str(), &end[i], 0);
		if (args.size() != 3 || *end[0] || *end[1] || *end[2] || v[0] < 1 || v[0] > 10000 || v[1] < 1) {
			say("error stream RATE COUNT SEED");
			return Verdict::Go;
		}
		g_stream.on = true;
		g_stream.rate = v[0];
		g_stream.left = g_stream.count = v[1];
		g_stream.buttons = ButtonStream((uint32_t)v[2]);
		g_stream.toggle = 0;
		g_stream.due_ns = now_ns();
	} else if (verb == "toggle") {
		char *end[2] = {nullptr, nullptr};
		long v[2] = {0, 0};
		uint16_t mask = 0;
		for (size_t i = 0; i < args.size(); ++i) {
			if (i < 2)
				v[i] = strtol(args[i].c_str(), &end[i], 0);
			else
				mask |= button_by_name(args[i]) ? button_by_name(args[i]) : 0x8000;
		}
		if (args.size() < 3 || *end[0] || *end[1] || v[0] < 1 || v[0] > 10000 || v[1] < 1 || (mask & 0x8000)) {
			say("error toggle RATE COUNT NAME...");
			return Verdict::Go;
		}
		g_stream.on = true;
		g_stream.rate = v[0];
		g_stream.left = g_stream.count = v[1];
		g_stream.toggle = mask;
		g_stream.due_ns = now_ns();
	} else if (verb == "quit") {
		return Verdict::Quit;
	} else {
		say("error unknown command " + verb);
		return Verdict::Go;
	}
	if (apply(fd, fx, remote))
		return Verdict::Fatal;
	say("ok " + line);
	return Verdict::Go;
}

void usage()
{
	fprintf(stderr, "usage: wiimote-emu [-v] [--uhid PATH] [--uniq ID] [--battery N] [--tag T] [--log FILE]\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::string path = "/dev/uhid";
	std::string uniq = "00:1e:35:3b:7a:01";
	long battery = 0xcc;
	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		if (a == "-v") {
			g_verbose = true;
		} else if (a == "--uhid" && i + 1 < argc) {
			path = argv[++i];
		} else if (a == "--uniq" && i + 1 < argc) {
			uniq = argv[++i];
		} else if (a == "--tag" && i + 1 < argc) {
			g_tag = std::string(argv[++i]) + " ";
		} else if (a == "--log" && i + 1 < argc) {
			g_log = fopen(argv[++i], "w");
			if (!g_log) {
				fprintf(stderr, "wiimote-emu: cannot write %s: %s\n", argv[i], strerror(errno));
				return 1;
			}
		} else if (a == "--battery" && i + 1 < argc) {
			battery = strtol(argv[++i], nullptr, 0);
			if (battery < 0 || battery > 255) {
				usage();
				return 2;
			}
		} else {
			usage();
			return 2;
		}
	}

	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "wiimote-emu: cannot open %s: %s\n", path.c_str(), strerror(errno));
		return 1;
	}
	RemoteModel remote((uint8_t)battery);
	if (create_device(fd, uniq)) {
		close(fd);
		return 1;
	}
	say("created");

	LineReader input;
	int status = 0;
	bool running = true;
	while (running) {
		bool fatal = false;
		int wait_ms = stream_step(fd, remote, &fatal);
		if (fatal) {
			status = 1;
			break;
		}
		pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
		if (poll(fds, 2, wait_ms) < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "wiimote-emu: poll: %s\n", strerror(errno));
			status = 1;
			break;
		}
		if (fds[0].revents & (POLLERR | POLLHUP)) {
			fprintf(stderr, "wiimote-emu: uhid hung up\n");
			status = 1;
			break;
		}
		if (fds[0].revents & POLLIN) {
			if (handle_uhid(fd, remote)) {
				status = 1;
				break;
			}
			continue; // the driver first: it may be waiting on us
		}
		if (fds[1].revents & (POLLIN | POLLHUP)) {
			char buf[256];
			ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
			if (n <= 0) {
				if (n < 0 && errno == EINTR)
					continue;
				break; // end of input: the remote goes away
			}
			input.add(buf, (size_t)n);
			std::string line;
			while (running && input.next(&line)) {
				switch (command(fd, remote, line)) {
				case Verdict::Go:
					break;
				case Verdict::Quit:
					running = false;
					break;
				case Verdict::Fatal:
					running = false;
					status = 1;
					break;
				}
			}
		}
	}

	uhid_event ev;
	memset(&ev, 0, sizeof ev);
	ev.type = UHID_DESTROY;
	uhid_write(fd, ev);
	close(fd);
	say("gone");
	return status;
}
