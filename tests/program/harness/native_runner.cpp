// Runs the scripted program as a child process on Linux, with a real
// pseudo-terminal behind "COM3": the program's port layer in the test build
// opens ./COM3, which is a link in the child's working directory.
#include "run.h"
#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_emulator.h"

#ifndef WIIDRIVE_SCRIPTED_EXE
#error "WIIDRIVE_SCRIPTED_EXE names the program under test"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A run is given this long before it counts as hung.
const auto kRunLimit = std::chrono::seconds(30);
// After the program ends, the far end of the port is read until it has
// been quiet this long: pty data can trail the writer's exit.
const auto kSerialQuiet = std::chrono::milliseconds(100);

// A temporary working directory with the port's link in it.
struct Workdir {
	std::string path;
	Fd master, slave;

	explicit Workdir(Port port)
	{
		const char *tmp = getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wiidrive-test-XXXXXX";
		if (!mkdtemp(&templ[0]))
			fail("mkdtemp");
		path = templ;
		if (port == Port::Missing)
			return;

		master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0)
			fail("posix_openpt");
		char name[128];
		if (ptsname_r(master.fd, name, sizeof name) != 0)
			fail("ptsname_r");
		// The port is the program's alone: any other process that has it open
		// holds it.  Only the busy port is held, with flock.
		if (port == Port::Busy) {
			slave.fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
			if (slave.fd < 0)
				fail("open pty");
			if (flock(slave.fd, LOCK_EX | LOCK_NB) != 0)
				fail("flock");
		}
		if (symlink(name, (path + "/COM3").c_str()) != 0)
			fail("symlink");
	}

	~Workdir()
	{
		unlink((path + "/COM3").c_str());
		unlink((path + "/stdout").c_str());
		rmdir(path.c_str());
	}

	// Reads what has arrived at the far end of the port.
	void drain(std::string *serial) const { ::drain(master.fd, serial); }
};

struct Child {
	pid_t pid = -1;
	Fd in, out, err;
	int status = 0;
	bool exited = false;

	Child(const Workdir &dir, int stdout_fd)
	{
		int pin[2], pout[2], perr[2];
		if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0)
			fail("pipe2");
		pid = fork();
		if (pid < 0)
			fail("fork");
		if (pid == 0) {
			dup2(pin[0], 0);
			dup2(stdout_fd >= 0 ? stdout_fd : pout[1], 1);
			dup2(perr[1], 2);
			if (chdir(dir.path.c_str()) != 0)
				_exit(126);
			// COM3 is the scenario's pseudo-terminal, whatever device the
			// user chose for it.
			unsetenv("WIIDRIVE_COM3");
			// Through the emulator, in a build for another machine.
			const char *argv[] = {WIIDRIVE_EMULATOR_ARGS WIIDRIVE_SCRIPTED_EXE, nullptr};
			execv(argv[0], const_cast<char **>(argv));
			_exit(127);
		}
		close(pin[0]);
		close(pout[1]);
		close(perr[1]);
		in.fd = pin[1];
		out.fd = pout[0];
		err.fd = perr[0];
		fcntl(in.fd, F_SETFL, O_NONBLOCK);
		if (stdout_fd >= 0)
			out.reset();
	}

	~Child()
	{
		if (!exited && pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
	}

	bool reap(int flags)
	{
		if (!exited && waitpid(pid, &status, flags) == pid)
			exited = true;
		return exited;
	}
};

// Feeds the script and collects output until the child has exited and
// closed its pipes.  `until` (when not empty) makes it send SIGTERM as soon
// as standard output, read from the pipe or `stdout_file`, holds it.
RunResult collect(const Workdir &dir, Child &child, const std::string &script, const std::string &until,
                  const std::string &stdout_file)
{
	RunResult run;
	std::string err;
	size_t fed = 0;
	bool terminated = false;
	auto deadline = Clock::now() + kRunLimit;

	while (child.out.fd >= 0 || child.err.fd >= 0 || !child.reap(WNOHANG)) {
		if (Clock::now() > deadline) {
			run.timed_out = true;
			break;
		}
		if (child.in.fd >= 0 && fed < script.size()) {
			ssize_t n = write(child.in.fd, script.data() + fed, script.size() - fed);
			if (n > 0)
				fed += (size_t)n;
		}
		if (child.in.fd >= 0 && fed >= script.size())
			child.in.reset();

		struct pollfd pfds[3] = {
			{child.out.fd, POLLIN, 0}, {child.err.fd, POLLIN, 0}, {dir.master.fd, POLLIN, 0}};
		poll(pfds, 3, 10);
		if (child.out.fd >= 0 && pfds[0].revents)
			pump(child.out, &run.out);
		if (child.err.fd >= 0 && pfds[1].revents)
			pump(child.err, &err);
		dir.drain(&run.serial);

		if (!until.empty() && !terminated) {
			std::string seen = run.out;
			if (!stdout_file.empty()) {
				seen.clear();
				Fd f(open(stdout_file.c_str(), O_RDONLY | O_CLOEXEC));
				if (f.fd >= 0)
					pump(f, &seen);
			}
			if (seen.find(until) != std::string::npos) {
				kill(child.pid, SIGTERM);
				terminated = true;
			}
		}
	}
	if (!run.timed_out) {
		// Let what the program wrote last reach the far end of the port.
		size_t have = run.serial.size();
		auto quiet_since = Clock::now();
		while (Clock::now() - quiet_since < kSerialQuiet) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			dir.drain(&run.serial);
			if (run.serial.size() != have) {
				have = run.serial.size();
				quiet_since = Clock::now();
			}
		}
	}
	if (child.exited && WIFEXITED(child.status))
		run.exit_code = WEXITSTATUS(child.status);
	if (child.exited && WIFSIGNALED(child.status))
		run.signal = WTERMSIG(child.status);
	parse_log(err, &run);
	return run;
}

} // namespace

RunResult run_scripted(const std::string &script, Port port)
{
	Workdir dir(port);
	Child child(dir, -1);
	return collect(dir, child, script, "", "");
}

RunResult run_and_terminate(const std::string &script, const std::string &until, Stdout where)
{
	Workdir dir(Port::Present);
	std::string file;
	Fd out;
	if (where == Stdout::File) {
		file = dir.path + "/stdout";
		out.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (out.fd < 0)
			fail("open stdout file");
	}
	Child child(dir, out.fd);
	out.reset();
	RunResult run = collect(dir, child, script, until, file);
	if (where == Stdout::File) {
		Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
		while (f.fd >= 0)
			pump(f, &run.out);
	}
	return run;
}

std::string unsupported(Port port)
{
	(void)port;
	return "";
}
