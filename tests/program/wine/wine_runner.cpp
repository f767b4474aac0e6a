// Runs the Windows build of the scripted program under wine (see wine_run.h),
// behind the same interface as the native runner, so that the scenario table
// runs unchanged on both.
#include "wine/wine_run.h"
#include "harness/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#if !defined(WIIDRIVE_WINE) || !defined(WIIDRIVE_WINESERVER) || !defined(WIIDRIVE_SOCAT) ||                            \
	!defined(WIIDRIVE_WINE_PREFIXES) || !defined(WIIDRIVE_WINE_RUNS) || !defined(WIIDRIVE_WINDOWS_SCRIPTED) ||     \
	!defined(WIIDRIVE_WINDOWS_PROBE)
#error "the build names wine, wineserver, socat, the prefixes, the run folder and the Windows programs"
#endif

extern char **environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A run is given this long before it counts as hung (wine starts its own
// services in every fresh prefix).
const auto kRunLimit = std::chrono::seconds(60);
// wineserver -w is given this long before the prefix's processes are killed.
const auto kServerLimit = std::chrono::seconds(30);
// socat is given this long to report its pair.
const auto kSocatLimit = std::chrono::seconds(10);
// Once the program and wineserver have ended, this is written to the
// program's end of the pair: it reaches the far end behind every byte the
// program wrote, however long socat takes on a busy machine.  It is given
// this long to come through.
const char kEndMark[] = "[the program has ended]";
const auto kEndMarkLimit = std::chrono::seconds(30);

std::vector<std::string> current_environment()
{
	std::vector<std::string> env;
	for (char **e = environ; *e; ++e)
		env.push_back(*e);
	return env;
}

// The environment of every wine process: the run's prefix, no debug output,
// no display.
std::vector<std::string> wine_environment(const std::string &prefix)
{
	const char *const dropped[] = {
		"WINEPREFIX=", "WINEDEBUG=", "WINEDLLOVERRIDES=", "DISPLAY=", "WAYLAND_DISPLAY="};
	std::vector<std::string> env;
	for (const std::string &e : current_environment()) {
		bool keep = true;
		for (const char *d : dropped)
			keep = keep && e.compare(0, strlen(d), d) != 0;
		if (keep)
			env.push_back(e);
	}
	env.push_back("WINEPREFIX=" + prefix);
	env.push_back("WINEDEBUG=-all");
	// The menu builder only slows down the end of every run.
	env.push_back("WINEDLLOVERRIDES=winemenubuilder.exe=d");
	return env;
}

// Starts `argv` with `env`; standard input, output and error as given (-1:
// /dev/null).  Returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd, int in,
            int out, int err)
{
	std::vector<char *> args, envp;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	for (const std::string &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(in >= 0 ? in : null, 0);
		dup2(out >= 0 ? out : null, 1);
		dup2(err >= 0 ? err : null, 2);
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		execve(args[0], args.data(), envp.data());
		_exit(127);
	}
	return pid;
}

// Waits up to `limit` for `pid`; returns its status, or -1 when it is still
// running.
int wait_for(pid_t pid, std::chrono::milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	for (;;) {
		int status = 0;
		if (waitpid(pid, &status, WNOHANG) == pid)
			return status;
		if (Clock::now() > deadline)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

// The folder this process runs its prefixes in, the same for all its runs:
// wine keeps a little state per prefix folder outside it, so a fixed set of
// folders keeps that bounded.  Each is held with a lock for the process's
// lifetime, so that test processes running side by side never share one.
const std::string &run_folder()
{
	static std::string folder;
	static Fd lock;
	if (!folder.empty())
		return folder;
	fs::create_directories(WIIDRIVE_WINE_RUNS);
	for (int n = 0;; ++n) {
		std::string base = std::string(WIIDRIVE_WINE_RUNS) + "/run-" + std::to_string(n);
		lock.fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (lock.fd < 0)
			fail("open " + base + ".lock");
		if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
			fs::create_directories(base);
			folder = base;
			return folder;
		}
		lock.reset();
	}
}

// Empties `prefix` and fills it with a copy of the prepared prefix
// `prepared`: hard links to its files, real copies of the files at its top
// (the registry and wine's time stamp), which wine rewrites.
void fresh_prefix(const std::string &prefix, const std::string &prepared)
{
	if (!fs::exists(prepared + "/system.reg"))
		throw std::runtime_error("no prepared wine prefix at " + prepared +
		                         ": the CTest fixture wine_prefixes makes it (ctest -L wine)");
	for (const fs::directory_entry &entry : fs::directory_iterator(prefix))
		fs::remove_all(entry.path());
	fs::copy(prepared, prefix,
	         fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
	for (const fs::directory_entry &entry : fs::directory_iterator(prepared)) {
		if (entry.is_regular_file() && !entry.is_symlink()) {
			fs::path to = fs::path(prefix) / entry.path().filename();
			fs::remove(to);
			fs::copy_file(entry.path(), to);
		}
	}
}

// A socat pseudo-terminal pair: `near` is the end the program gets, `far`
// the end the bytes are read from.  Both ends are held open here for the
// whole run, so that neither side ever sees a hang-up.
struct PtyPair {
	pid_t socat = -1;
	std::string near_name;
	Fd near, far;

	explicit PtyPair(const std::string &folder)
	{
		std::string log = folder + "/socat.log";
		Fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
		if (log_fd.fd < 0)
			fail("open " + log);
		socat = spawn({WIIDRIVE_SOCAT, "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}, current_environment(),
		              folder, -1, -1, log_fd.fd);

		std::vector<std::string> names;
		auto deadline = Clock::now() + kSocatLimit;
		for (;;) {
			std::ifstream in(log);
			std::string line;
			names.clear();
			bool ready = false;
			while (std::getline(in, line)) {
				size_t at = line.find("PTY is ");
				if (at != std::string::npos)
					names.push_back(line.substr(at + 7));
				ready = ready || line.find("starting data transfer loop") != std::string::npos;
			}
			if (ready && names.size() == 2)
				break;
			if (Clock::now() > deadline || wait_for(socat, std::chrono::milliseconds(0)) != -1) {
				std::ifstream again(log);
				std::stringstream text;
				text << again.rdbuf();
				throw std::runtime_error("socat did not make a pseudo-terminal pair:\n" + text.str());
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		near_name = names[0];
		near.fd = open(names[0].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		far.fd = open(names[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		if (near.fd < 0 || far.fd < 0)
			fail("open the pseudo-terminal pair");
	}

	~PtyPair()
	{
		if (socat > 0) {
			kill(socat, SIGTERM);
			if (wait_for(socat, std::chrono::seconds(5)) == -1) {
				kill(socat, SIGKILL);
				waitpid(socat, nullptr, 0);
			}
		}
	}

	// Reads what has arrived at the far end.
	void drain(std::string *serial) const { ::drain(far.fd, serial); }

	// Reads the far end until all that the program wrote has come: the end
	// mark written behind it has.  The mark itself is not kept.
	void drain_to_end(std::string *serial) const
	{
		const size_t len = strlen(kEndMark);
		if (write(near.fd, kEndMark, len) != (ssize_t)len)
			fail("write the end mark");
		const size_t from = serial->size();
		auto deadline = Clock::now() + kEndMarkLimit;
		for (;;) {
			drain(serial);
			size_t at = serial->find(kEndMark, from);
			if (at != std::string::npos) {
				serial->erase(at, len);
				return;
			}
			if (Clock::now() > deadline)
				throw std::runtime_error("what the program wrote to COM3 did not come through socat");
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}
};

std::string read_file(const std::string &path)
{
	std::string text;
	Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	while (f.fd >= 0)
		pump(f, &text);
	return text;
}

// Waits for the prefix's wineserver to exit; kills what is left of the
// prefix's processes when that takes too long.
void wait_for_wineserver(const std::vector<std::string> &env, const std::string &folder)
{
	pid_t pid = spawn({WIIDRIVE_WINESERVER, "-w"}, env, folder, -1, -1, 2);
	if (wait_for(pid, kServerLimit) != -1)
		return;
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	pid_t killer = spawn({WIIDRIVE_WINESERVER, "-k"}, env, folder, -1, -1, 2);
	waitpid(killer, nullptr, 0);
	throw std::runtime_error("wineserver did not exit after the program ended");
}

// Puts `line` on the pseudo-terminal and makes sure it took: a preset that
// did not stick would let a test of the program's settings pass on its own.
void preset_line(int fd, const struct termios &line)
{
	if (tcsetattr(fd, TCSANOW, &line) != 0)
		fail("tcsetattr");
	struct termios now = {};
	if (tcgetattr(fd, &now) != 0)
		fail("tcgetattr");
	const tcflag_t cflags = PARODD | CSTOPB | CRTSCTS;
	const tcflag_t iflags = IXON | IXOFF;
	if ((now.c_cflag & cflags) != (line.c_cflag & cflags) || (now.c_iflag & iflags) != (line.c_iflag & iflags) ||
	    cfgetospeed(&now) != cfgetospeed(&line) || cfgetispeed(&now) != cfgetispeed(&line))
		throw std::runtime_error("the pseudo-terminal did not take the preset line settings");
}

} // namespace

std::string scripted_exe()
{
	return WIIDRIVE_WINDOWS_SCRIPTED;
}

std::string probe_exe()
{
	return WIIDRIVE_WINDOWS_PROBE;
}

static RunResult run_wine_once(const WineRun &how)
{
	// A program that ends before reading all of its script must not end
	// the test with it.
	signal(SIGPIPE, SIG_IGN);

	const std::string &folder = run_folder();
	const std::string prefix = folder + "/prefix";
	fs::create_directories(prefix);
	fresh_prefix(prefix,
	             std::string(WIIDRIVE_WINE_PREFIXES) + (how.port == WinePort::Unmapped ? "/unmapped" : "/mapped"));
	const std::vector<std::string> env = wine_environment(prefix);

	std::unique_ptr<PtyPair> pair;
	if (how.port == WinePort::Pty) {
		pair.reset(new PtyPair(folder));
		if (how.preset_line)
			preset_line(pair->near.fd, how.line);
		if (symlink(pair->near_name.c_str(), (prefix + "/COM3").c_str()) != 0)
			fail("symlink COM3");
	}

	std::string stdout_file;
	Fd file_out;
	if (how.where == Stdout::File) {
		stdout_file = folder + "/stdout";
		file_out.fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (file_out.fd < 0)
			fail("open " + stdout_file);
	}

	int pin[2], pout[2], perr[2];
	if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0)
		fail("pipe2");
	Fd in(pin[1]), out(pout[0]), err(perr[0]);
	pid_t child =
		spawn({WIIDRIVE_WINE, how.exe}, env, folder, pin[0], file_out.fd >= 0 ? file_out.fd : pout[1], perr[1]);
	close(pin[0]);
	close(pout[1]);
	close(perr[1]);
	file_out.reset();
	if (how.where == Stdout::File)
		out.reset();
	fcntl(in.fd, F_SETFL, O_NONBLOCK);

	RunResult run;
	std::string log;
	size_t fed = 0;
	bool until_seen = false;
	bool exited = false;
	int status = 0;
	auto deadline = Clock::now() + kRunLimit;
	while (out.fd >= 0 || err.fd >= 0 || !exited) {
		if (Clock::now() > deadline) {
			run.timed_out = true;
			break;
		}
		if (in.fd >= 0 && fed < how.script.size()) {
			ssize_t n = write(in.fd, how.script.data() + fed, how.script.size() - fed);
			if (n > 0)
				fed += (size_t)n;
		}
		// Standard input stays open until `until` when that is what ends the run.
		if (in.fd >= 0 && fed >= how.script.size() && (!how.close_stdin_at_until || until_seen))
			in.reset();

		struct pollfd pfds[3] = {
			{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {pair ? pair->far.fd : -1, POLLIN, 0}};
		poll(pfds, 3, 10);
		if (out.fd >= 0 && pfds[0].revents)
			pump(out, &run.out);
		if (err.fd >= 0 && pfds[1].revents)
			pump(err, &log);
		if (pair)
			pair->drain(&run.serial);
		if (!exited && waitpid(child, &status, WNOHANG) == child)
			exited = true;

		if (!how.until.empty() && !until_seen) {
			std::string seen = how.where == Stdout::File ? read_file(stdout_file) : run.out;
			if (seen.find(how.until) != std::string::npos) {
				until_seen = true;
				if (how.while_held && pair)
					how.while_held(pair->near.fd);
				if (!how.close_stdin_at_until && !exited)
					kill(child, SIGTERM);
			}
		}
	}
	if (!exited) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
	wait_for_wineserver(env, folder);

	if (pair && !run.timed_out)
		pair->drain_to_end(&run.serial);
	if (how.where == Stdout::File)
		run.out = read_file(stdout_file);
	if (exited && WIFEXITED(status))
		run.exit_code = WEXITSTATUS(status);
	if (exited && WIFSIGNALED(status))
		run.signal = WTERMSIG(status);
	parse_log(log, &run);
	return run;
}

// A run that ended with a failure status before the program did anything at
// all: no library call, no byte on standard output or on the line.  Every
// program these tests start prints or logs something on each of its paths,
// so such a run is wine failing to start it.  On a loaded machine that
// happens now and then (status 1, with nothing from the program), which no
// check of the program should be judged by.
static bool never_started(const RunResult &run)
{
	return !run.timed_out && run.signal == 0 && run.exit_code > 0 && run.calls.empty() && run.out.empty() &&
	       run.serial.empty();
}

RunResult run_wine(const WineRun &how)
{
	RunResult run = run_wine_once(how);
	if (!never_started(run))
		return run;
	// Once more, saying so: a program that really fails before its first
	// call fails the same way again, and the test with it.
	fprintf(stderr, "wine ended with status %d before %s did anything; its standard error:\n%s(run again)\n",
	        run.exit_code, how.exe.c_str(), run.err.c_str());
	return run_wine_once(how);
}

// The interface of the scenario table.

RunResult run_scripted(const std::string &script, Port port)
{
	if (!unsupported(port).empty())
		throw std::logic_error(unsupported(port));
	WineRun how;
	how.exe = scripted_exe();
	how.script = script;
	how.port = port == Port::Missing ? WinePort::Unmapped : WinePort::Pty;
	return run_wine(how);
}

RunResult run_and_terminate(const std::string &script, const std::string &until, Stdout where)
{
	WineRun how;
	how.exe = scripted_exe();
	how.script = script;
	how.until = until;
	how.where = where;
	return run_wine(how);
}

std::string unsupported(Port port)
{
	if (port == Port::Busy)
		return "wine does not enforce share mode 0 on serial ports: the busy port is tested on Linux only";
	return "";
}
