// vm-check: the guest's own tools for the long VM runs, where what wiidrive
// printed is too much to pass to the host over the control port.
//
//   vm-check events OUT ID=LOG...     every button change a remote logged
//                                     (wiimote-emu --log) is exactly one
//                                     event block of its id in OUT, in order,
//                                     and nothing else is
//   vm-check prefix OUT ID=LOG...     as events, but the last changes may have
//                                     no block (the remote went away)
//   vm-check last OUT ID=LOG...       the last event block of each id shows
//                                     the last buttons its remote logged
//   vm-check reference TTY            a minimal program: every report of a
//                                     remote's core input device that
//                                     changes a key writes 15 bytes to TTY
//   vm-check reference-echo TTY OUT   a minimal program that does what
//                                     wiidrive must: every such report
//                                     writes its event block to OUT, the
//                                     same bytes as wiidrive's, and the
//                                     command to TTY when it differs from
//                                     the one before
//   vm-check line-timer DEVICE FILE   puts a pseudo-terminal in DEVICE's
//                                     place and writes the time every write
//                                     to it arrived, "%lld %d" (CLOCK_MONOTONIC
//                                     nanoseconds, bytes) a line, to FILE
//   vm-check latency LOG TIMES FROM   from each report of LOG at or after
//                                     FROM (nanoseconds) to its write (each
//                                     report one write, in order): p50, p99
//   vm-check as USER PROGRAM [ARG...] runs PROGRAM as USER, with the groups
//                                     /etc/group gives that user, as a login
//                                     would (no setuid program in the guest)
//   vm-check open PATH read|write     whether this user may open PATH so:
//                                     "check open PATH MODE: ok" or the error
//
// The checks print their findings in one line that starts with "check";
// exit status 0 when everything held.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

struct Logged {
	long long ns;
	unsigned word;
};

bool read_file(const char *path, std::string *out)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out->append(buf, n);
	fclose(f);
	return true;
}

bool read_log(const char *path, std::vector<Logged> *out)
{
	FILE *f = fopen(path, "r");
	if (!f)
		return false;
	Logged l;
	while (fscanf(f, "%lld %x", &l.ns, &l.word) == 2)
		out->push_back(l);
	fclose(f);
	return true;
}

// The echo order of the program's event blocks.
const struct {
	const char *name;
	unsigned mask;
} kEcho[] = {
	{"A", 0x0008},     {"B", 0x0004},    {"UP", 0x0800},  {"DOWN", 0x0400}, {"LEFT", 0x0100}, {"RIGHT", 0x0200},
	{"MINUS", 0x0010}, {"PLUS", 0x1000}, {"ONE", 0x0002}, {"TWO", 0x0001},  {"HOME", 0x0080},
};

std::string echo_of(unsigned word)
{
	std::string s;
	for (const auto &b : kEcho) {
		if (word & b.mask)
			s += std::string(b.name) + " pressed\n";
	}
	return s;
}

// The button of a key code of the remote's core, as the driver reports it.
unsigned mask_of_key(unsigned code)
{
	switch (code) {
	case KEY_LEFT:
		return 0x0100;
	case KEY_RIGHT:
		return 0x0200;
	case KEY_UP:
		return 0x0800;
	case KEY_DOWN:
		return 0x0400;
	case BTN_A:
		return 0x0008;
	case BTN_B:
		return 0x0004;
	case KEY_NEXT:
		return 0x1000;
	case KEY_PREVIOUS:
		return 0x0010;
	case BTN_MODE:
		return 0x0080;
	case BTN_1:
		return 0x0002;
	case BTN_2:
		return 0x0001;
	}
	return 0;
}

// The event blocks of OUT by id, as button words.  An event block whose
// lines are not exactly the echo of some button word is malformed.
bool event_blocks(const std::string &out, std::map<int, std::vector<unsigned>> *blocks, std::string *why)
{
	const std::string head = "\n\n--- EVENT [id ";
	size_t at = 0;
	while ((at = out.find(head, at)) != std::string::npos) {
		at += head.size();
		char *end = nullptr;
		long id = strtol(out.c_str() + at, &end, 10);
		if (strncmp(end, "] ---\n", 6) != 0) {
			*why = "a malformed event header at byte " + std::to_string(at);
			return false;
		}
		size_t p = (size_t)(end - out.c_str()) + 6;
		unsigned word = 0;
		for (;;) {
			size_t eol = out.find('\n', p);
			if (eol == std::string::npos)
				break;
			std::string line = out.substr(p, eol - p);
			const std::string tail = " pressed";
			if (line.size() <= tail.size() ||
			    line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
				break;
			std::string name = line.substr(0, line.size() - tail.size());
			unsigned mask = 0;
			for (const auto &b : kEcho) {
				if (name == b.name)
					mask = b.mask;
			}
			if (!mask)
				break;
			word |= mask;
			p = eol + 1;
		}
		size_t from = (size_t)(end - out.c_str()) + 6;
		if (out.compare(from, p - from, echo_of(word)) != 0) {
			*why = "an event block out of echo order at byte " + std::to_string(from);
			return false;
		}
		(*blocks)[(int)id].push_back(word);
		at = p;
	}
	return true;
}

// "ID=LOG" arguments.
bool id_logs(int argc, char **argv, int first, std::map<int, std::vector<Logged>> *logs)
{
	for (int i = first; i < argc; ++i) {
		char *eq = strchr(argv[i], '=');
		if (!eq)
			return false;
		int id = atoi(argv[i]);
		if (!read_log(eq + 1, &(*logs)[id])) {
			printf("check failed: cannot read %s\n", eq + 1);
			return false;
		}
	}
	return !logs->empty();
}

enum class Check { Events, Prefix, Last };

int check_events(int argc, char **argv, Check what)
{
	std::string out, why;
	std::map<int, std::vector<Logged>> logs;
	if (argc < 4 || !read_file(argv[2], &out) || !id_logs(argc, argv, 3, &logs)) {
		fprintf(stderr, "usage: vm-check events|prefix|last OUT ID=LOG...\n");
		return 2;
	}
	std::map<int, std::vector<unsigned>> blocks;
	if (!event_blocks(out, &blocks, &why)) {
		printf("check failed: %s\n", why.c_str());
		return 1;
	}
	bool ok = true;
	std::string line = "check";
	for (const auto &kv : blocks) {
		if (!logs.count(kv.first)) {
			ok = false;
			line += " id" + std::to_string(kv.first) + ":no-remote";
		}
	}
	for (const auto &kv : logs) {
		int id = kv.first;
		const std::vector<Logged> &log = kv.second;
		const std::vector<unsigned> &seen = blocks[id];
		char buf[160];
		if (what == Check::Last) {
			bool same = !log.empty() && !seen.empty() && seen.back() == log.back().word;
			ok = ok && same;
			snprintf(buf, sizeof buf, " id%d:last=%04x,held=%04x", id, seen.empty() ? 0xffffu : seen.back(),
			         log.empty() ? 0xffffu : log.back().word);
		} else {
			// Every change is one block: the blocks are the log, word for
			// word.  Otherwise: how many changes have no block, and how
			// many blocks match no change (matched in order, a block to
			// the first change of its word among the next few).
			// The changes with no block are counted by how many buttons
			// they changed at once.
			const size_t kWindow = 64;
			size_t matched = 0, j = 0;
			unsigned lost_by_size[17] = {};
			auto size_of = [&log](size_t k) {
				return __builtin_popcount(log[k].word ^ (k ? log[k - 1].word : 0u)) & 15;
			};
			for (unsigned w : seen) {
				size_t k = j;
				while (k < log.size() && k < j + kWindow && log[k].word != w)
					++k;
				if (k == j + kWindow)
					k = log.size();
				if (k < log.size()) {
					++matched;
					for (size_t skipped = j; skipped < k; ++skipped)
						++lost_by_size[size_of(skipped)];
					j = k + 1;
				}
			}
			for (size_t rest = j; rest < log.size(); ++rest)
				++lost_by_size[size_of(rest)];
			bool exact = what == Check::Prefix ? seen.size() <= log.size() : seen.size() == log.size();
			size_t first = 0; // the first change whose event differs
			while (first < seen.size() && first < log.size() && seen[first] == log[first].word)
				++first;
			exact = exact && first == seen.size();
			ok = ok && exact;
			int n = snprintf(buf, sizeof buf, " id%d:changes=%zu,events=%zu,lost=%zu,extra=%zu", id,
			                 log.size(), seen.size(), log.size() - matched, seen.size() - matched);
			if (!exact && first < log.size() && n > 0 && (size_t)n < sizeof buf)
				snprintf(buf + n, sizeof buf - (size_t)n, ",first=%zu:%04x/%04x", first,
				         log[first].word, first < seen.size() ? seen[first] : 0xffffu);
			line += buf;
			std::string sizes;
			for (unsigned k = 0; k < 17; ++k) {
				if (lost_by_size[k])
					sizes += (sizes.empty() ? "" : "+") + std::to_string(k) +
					         "b:" + std::to_string(lost_by_size[k]);
			}
			if (!sizes.empty() && log.size() != matched)
				line += ",lost-by-buttons-changed=" + sizes;
			continue;
		}
		line += buf;
	}
	printf("%s %s\n", line.c_str(), ok ? "ok" : "failed");
	return ok ? 0 : 1;
}

long long now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The core input devices of the remotes the driver has bound.
std::vector<std::string> core_devices()
{
	std::vector<std::string> found;
	DIR *d = opendir("/sys/class/input");
	if (!d)
		return found;
	while (dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "event", 5) != 0)
			continue;
		std::string name;
		if (read_file(("/sys/class/input/" + std::string(e->d_name) + "/device/name").c_str(), &name) &&
		    name == "Nintendo Wii Remote\n")
			found.push_back("/dev/input/" + std::string(e->d_name));
	}
	closedir(d);
	return found;
}

// The core devices of the remotes, open, for a reference program; prints
// how many there are.
std::vector<pollfd> open_cores(const char *who)
{
	std::vector<pollfd> fds;
	for (const std::string &dev : core_devices()) {
		int fd = open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0)
			fds.push_back({fd, POLLIN, 0});
	}
	printf("%s: %zu remotes\n", who, fds.size());
	fflush(stdout);
	return fds;
}

// Reads every core device that has events and hands each report that
// changed a key to on_report(i, word), with the word of the keys down after
// it: i is the remote's place, 0 first.  Ends when a poll fails or a report
// handler says so.
template <typename OnReport> int read_reports(std::vector<pollfd> &fds, OnReport on_report)
{
	std::vector<unsigned> words(fds.size());
	std::vector<bool> changed(fds.size());
	while (!fds.empty()) {
		if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			return 1;
		for (size_t i = 0; i < fds.size(); ++i) {
			if (!(fds[i].revents & POLLIN))
				continue;
			input_event ev[64];
			ssize_t n = read(fds[i].fd, ev, sizeof ev);
			for (ssize_t k = 0; k < n / (ssize_t)sizeof ev[0]; ++k) {
				if (ev[k].type == EV_KEY) {
					changed[i] = true;
					unsigned mask = mask_of_key(ev[k].code);
					words[i] = ev[k].value ? words[i] | mask : words[i] & ~mask;
				} else if (ev[k].type == EV_SYN && ev[k].code == SYN_REPORT && changed[i]) {
					changed[i] = false;
					if (!on_report(i, words[i]))
						return 1;
				}
			}
		}
	}
	return 0;
}

int reference(const char *tty)
{
	int out = open(tty, O_WRONLY | O_NOCTTY);
	if (out < 0) {
		printf("reference: cannot open %s: %s\n", tty, strerror(errno));
		return 1;
	}
	std::vector<pollfd> fds = open_cores("reference");
	return read_reports(fds, [out](size_t, unsigned) { return write(out, "h00000000000000", 15) == 15; });
}

// The drive command of a button word, after the word before it, into
// command (15 bytes): HOME pressed stops; else the direction pad and the
// speed buttons give the wheels' directions and speeds, "h" then each
// wheel's direction digit and speed in three digits, then six zeros.
void command_of(unsigned word, unsigned before, char *command)
{
	const unsigned kHome = 0x0080, kUp = 0x0800, kDown = 0x0400, kLeft = 0x0100, kRight = 0x0200;
	if ((word & kHome) && !(before & kHome)) {
		memcpy(command, "p00000000000000", 15);
		return;
	}
	int tier = !(word & 0x0002) ? 2 : (word & 0x0001) ? 0 : 1; // ONE, TWO: slow, medium, fast
	static const char *const kFull[] = {"350", "250", "150"}, *const kHalf[] = {"175", "125", "075"};
	const char *full = kFull[tier], *half = kHalf[tier];
	// The left wheel's direction and speed, then the right one's.
	char dl = '0', dr = '0';
	const char *sl = "000", *sr = "000";
	bool up = word & kUp, down = word & kDown, left = word & kLeft, right = word & kRight;
	if ((right || left) && (up || down)) {
		dl = dr = right ? '1' : '0';
		sl = up ? half : full;
		sr = up ? full : half;
	} else if (right || left) {
		dl = dr = right ? '1' : '0';
		sl = sr = full;
	} else if (up || down) {
		dl = down ? '1' : '0'; // DOWN wins over UP
		dr = down ? '0' : '1';
		sl = sr = half;
	}
	command[0] = 'h';
	command[1] = dl;
	memcpy(command + 2, sl, 3);
	command[5] = dr;
	memcpy(command + 6, sr, 3);
	memcpy(command + 9, "000000", 6);
}

// What wiidrive must do for a report, done as plainly as it can be: the
// event block in one write, the command when it changed.
int reference_echo(const char *tty, const char *out_path)
{
	int line = open(tty, O_WRONLY | O_NOCTTY);
	int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
	if (line < 0 || out < 0) {
		printf("reference-echo: cannot open %s or %s: %s\n", tty, out_path, strerror(errno));
		return 1;
	}
	std::vector<pollfd> fds = open_cores("reference-echo");
	std::vector<std::string> heads;
	for (size_t i = 0; i < fds.size(); ++i)
		heads.push_back("\n\n--- EVENT [id " + std::to_string(i + 1) + "] ---\n");
	std::vector<std::string> lines;
	for (const auto &b : kEcho)
		lines.push_back(std::string(b.name) + " pressed\n");
	std::vector<unsigned> before(fds.size());
	char last[15] = "";
	return read_reports(fds, [&](size_t i, unsigned word) {
		char block[256];
		size_t len = heads[i].size();
		memcpy(block, heads[i].data(), len);
		for (size_t b = 0; b < lines.size(); ++b) {
			if (word & kEcho[b].mask) {
				memcpy(block + len, lines[b].data(), lines[b].size());
				len += lines[b].size();
			}
		}
		if (write(out, block, len) != (ssize_t)len)
			return false;
		char command[15];
		command_of(word, before[i], command);
		before[i] = word;
		if (memcmp(command, last, 15) == 0)
			return true;
		memcpy(last, command, 15);
		return write(line, command, 15) == 15;
	});
}

volatile sig_atomic_t g_stop = 0;
void on_term(int)
{
	g_stop = 1;
}

int line_timer(const char *device, const char *file)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) || unlockpt(master)) {
		printf("line-timer: no pseudo-terminal: %s\n", strerror(errno));
		return 1;
	}
	const char *slave = ptsname(master);
	if (!slave || mount(slave, device, nullptr, MS_BIND, nullptr) != 0) {
		printf("line-timer: cannot put %s in the place of %s: %s\n", slave ? slave : "?", device,
		       strerror(errno));
		return 1;
	}
	// Not held open here: a program finds a line that another process has
	// open busy.  Until one opens it, the master sees a hang-up.
	FILE *f = fopen(file, "w");
	if (!f)
		return 1;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, nullptr);
	printf("line-timer: %s is %s\n", device, slave);
	fflush(stdout);
	while (!g_stop) {
		pollfd p = {master, POLLIN, 0};
		if (poll(&p, 1, -1) <= 0)
			continue;
		if (!(p.revents & POLLIN)) {
			usleep(10000); // nobody has the line open
			continue;
		}
		char buf[4096];
		ssize_t n = read(master, buf, sizeof buf);
		if (n > 0) {
			fprintf(f, "%lld %zd\n", now_ns(), n);
			fflush(f);
		}
	}
	fclose(f);
	umount(device);
	return 0;
}

int latency(const char *log_path, const char *times_path, long long from)
{
	std::vector<Logged> log;
	std::vector<long long> arrivals;
	FILE *f = fopen(times_path, "r");
	if (!read_log(log_path, &log) || !f) {
		printf("check failed: cannot read %s or %s\n", log_path, times_path);
		return 1;
	}
	long long t;
	int n;
	while (fscanf(f, "%lld %d", &t, &n) == 2)
		arrivals.push_back(t);
	fclose(f);
	// Every report writes once: the writes come in the order of the
	// reports, each after its own.
	std::vector<double> us;
	size_t missed = 0, j = 0;
	for (size_t i = 0; i < log.size(); ++i) {
		if (log[i].ns < from)
			continue;
		while (j < arrivals.size() && arrivals[j] < log[i].ns)
			++j;
		if (j < arrivals.size())
			us.push_back((arrivals[j++] - log[i].ns) / 1000.0);
		else
			++missed;
	}
	if (us.empty()) {
		printf("check failed: no report reached the line\n");
		return 1;
	}
	std::sort(us.begin(), us.end());
	auto at = [&us](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)us.size()))]; };
	printf("check latency n=%zu missed=%zu p50_us=%.0f p99_us=%.0f\n", us.size(), missed, at(0.50), at(0.99));
	return 0;
}

int run_as(const char *user, char **argv)
{
	const struct passwd *pw = getpwnam(user);
	if (!pw) {
		fprintf(stderr, "vm-check: no user %s\n", user);
		return 2;
	}
	// The groups first: setuid gives up the right to set them.
	if (initgroups(user, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
		fprintf(stderr, "vm-check: cannot become %s: %s\n", user, strerror(errno));
		return 2;
	}
	execvp(argv[0], argv);
	fprintf(stderr, "vm-check: cannot run %s: %s\n", argv[0], strerror(errno));
	return 127;
}

int try_open(const char *path, const std::string &mode)
{
	if (mode != "read" && mode != "write") {
		fprintf(stderr, "vm-check: open %s read|write\n", path);
		return 2;
	}
	int fd = open(path, (mode == "read" ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	printf("check open %s %s: %s\n", path, mode.c_str(), fd >= 0 ? "ok" : strerror(errno));
	if (fd >= 0)
		close(fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string verb = argc > 1 ? argv[1] : "";
	if (verb == "events")
		return check_events(argc, argv, Check::Events);
	if (verb == "prefix")
		return check_events(argc, argv, Check::Prefix);
	if (verb == "last")
		return check_events(argc, argv, Check::Last);
	if (verb == "reference" && argc == 3)
		return reference(argv[2]);
	if (verb == "reference-echo" && argc == 4)
		return reference_echo(argv[2], argv[3]);
	if (verb == "line-timer" && argc == 4)
		return line_timer(argv[2], argv[3]);
	if (verb == "latency" && argc == 5)
		return latency(argv[2], argv[3], atoll(argv[4]));
	if (verb == "as" && argc >= 4)
		return run_as(argv[2], argv + 3);
	if (verb == "open" && argc == 4)
		return try_open(argv[2], argv[3]);
	fprintf(stderr, "usage: vm-check events|last|reference|reference-echo|line-timer|latency|as|open ...\n");
	return 2;
}
