// The library's poll path over the driver stand-in, with the program's
// own button handler behind it: button events per second through
// wiiuse_poll() and handle_event() (console output to /dev/null, commands
// to a pseudo-terminal standing for COM3), the CPU time per 1000 reports
// taken one at a time (BM_ReportToLine) beside the least a program can do
// for them (BM_MinimalReference: read the key event, write 15 bytes), and
// the polls of an idle second of the loop.  Results go to standard error,
// since the handler owns standard output.
//
// Exits with status 1 when a report written never came out as a button
// event (within a few seconds), or when the bytes that reached the far end
// of COM3 are not the commands the handler sent, 15 bytes each.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "drive_commands.h"
#include "serial_link.h"
#include "wiiuse.h"
#include "driver_standin.h"

namespace {

const int kSlots = 4;

std::vector<wiimote **> &g_records = *new std::vector<wiimote **>; // the library's, never freed

bool g_failed = false;                // a benchmark lost events
bool g_polled = false;                // the throughput benchmark ran
int64_t g_bytes_sent = 0;             // what the handler wrote to COM3
std::atomic<int64_t> g_bytes_read{0}; // what reached the far end

// `remotes` remotes found and connected, their status events taken.
wiimote **connected(int remotes)
{
	driver_standin::reset();
	driver_standin::set_queue_size(4096); // a batch is written before it is read
	for (int i = 0; i < remotes; ++i)
		driver_standin::add_remote(true);
	wiimote **wm = wiiuse_init(kSlots);
	g_records.push_back(wm);
	wiiuse_find(wm, kSlots, 0);
	wiiuse_connect(wm, kSlots);
	if (remotes)
		wiiuse_poll(wm, kSlots); // the status events, waiting already
	return wm;
}

// What the program's loop does after a poll, counting the bytes of every
// command that differed from the one before (the ones the handler sends).
void handle(wiimote **wm)
{
	for (int i = 0; i < kSlots; ++i) {
		if (wm[i]->event == WIIUSE_EVENT) {
			handle_event(wm[i]);
			if (strcmp(Output, LastOut) != 0)
				g_bytes_sent += (int64_t)strlen(Output);
		}
	}
}

void BM_PollAndHandle(benchmark::State &state)
{
	const int remotes = (int)state.range(0);
	const int kBatch = 32; // reports written per remote before polling them
	g_polled = true;
	wiimote **wm = connected(remotes);
	long t = 0;
	int64_t events = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (int k = 0; k < kBatch; ++k) {
			++t;
			// UP and nothing in turn: every event sends a new command.
			for (int i = 0; i < remotes; ++i)
				driver_standin::send_keys(i, {{KEY_UP, (int)(t % 2)}});
		}
		state.ResumeTiming();
		int got = 0;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (got < kBatch * remotes) {
			if (std::chrono::steady_clock::now() > deadline) {
				g_failed = true;
				state.SkipWithError("reports written never became button events");
				break;
			}
			if (!wiiuse_poll(wm, kSlots))
				continue;
			for (int i = 0; i < kSlots; ++i)
				got += wm[i]->event == WIIUSE_EVENT;
			handle(wm);
		}
		events += got;
	}
	state.SetItemsProcessed(events);
	state.counters["remotes"] = remotes;
}
BENCHMARK(BM_PollAndHandle)->Arg(1)->Arg(4);

double thread_cpu_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Times reports one at a time: each is written to the remote's device (not
// counted), then `take` is called until it says the report went through,
// 100 times at most (counted: CPU time of this thread per 1000 reports).
template <class Take> void time_reports(benchmark::State &state, Take take)
{
	long t = 0;
	double cpu = 0;
	int64_t reports = 0;
	for (auto _ : state) {
		++t;
		driver_standin::send_keys(0, {{KEY_UP, (int)(t % 2)}});
		double start = thread_cpu_ms();
		bool got = false;
		for (int tries = 0; !got && tries < 100; ++tries)
			got = take();
		cpu += thread_cpu_ms() - start;
		if (!got) {
			g_failed = true;
			state.SkipWithError("a report written never became a button event");
			break;
		}
		reports++;
	}
	state.counters["cpu_ms_per_1000"] = reports ? cpu * 1000.0 / (double)reports : 0;
}

// The cost of one report, one at a time, as the program meets it: the
// report is written to the remote's device (not counted), then the poll
// takes it and the handler prints its block and writes the command to COM3
// (counted: CPU time of this thread per 1000 reports).
void BM_ReportToLine(benchmark::State &state)
{
	g_polled = true;
	wiimote **wm = connected(1);
	time_reports(state, [&] {
		bool got = wiiuse_poll(wm, kSlots) && wm[0]->event == WIIUSE_EVENT;
		handle(wm);
		return got;
	});
}
BENCHMARK(BM_ReportToLine);

// The library's share of it: the same reports through the poll, each
// button event answered by 15 bytes written to COM3 as the reference below
// does, with no console and no error check of the port.
void BM_LibraryToLine(benchmark::State &state)
{
	wiimote **wm = connected(1);
	int tty = open("COM3", O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (tty < 0) {
		state.SkipWithError("no COM3");
		return;
	}
	const char szCommand[] = "h00751075000000";
	time_reports(state, [&] {
		if (!wiiuse_poll(wm, kSlots) || wm[0]->event != WIIUSE_EVENT || write(tty, szCommand, 15) != 15)
			return false;
		g_bytes_sent += 15;
		return true;
	});
	close(tty);
}
BENCHMARK(BM_LibraryToLine);

// The least a program can do for the same: the key event and its
// SYN_REPORT read from a pipe after poll(), 15 bytes written to COM3.
void BM_MinimalReference(benchmark::State &state)
{
	int fds[2];
	int tty = open("COM3", O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (pipe(fds) != 0 || tty < 0) {
		state.SkipWithError("no pipe or no COM3");
		return;
	}
	const char szCommand[] = "h00751075000000";
	long t = 0;
	double cpu = 0;
	int64_t reports = 0;
	for (auto _ : state) {
		++t;
		struct input_event frame[2];
		memset(frame, 0, sizeof(frame));
		frame[0].type = EV_KEY;
		frame[0].code = KEY_UP;
		frame[0].value = (int)(t % 2);
		frame[1].type = EV_SYN;
		if (write(fds[1], frame, sizeof(frame)) != (ssize_t)sizeof(frame))
			break;
		double start = thread_cpu_ms();
		struct pollfd pfd = {fds[0], POLLIN, 0};
		struct input_event in[8];
		ssize_t n = poll(&pfd, 1, -1) == 1 ? read(fds[0], in, sizeof(in)) : -1;
		for (ssize_t k = 0; k < n / (ssize_t)sizeof(in[0]); ++k) {
			if (in[k].type == EV_KEY && write(tty, szCommand, 15) == 15)
				g_bytes_sent += 15;
		}
		cpu += thread_cpu_ms() - start;
		reports++;
	}
	close(fds[0]);
	close(fds[1]);
	close(tty);
	state.counters["cpu_ms_per_1000"] = reports ? cpu * 1000.0 / (double)reports : 0;
}
BENCHMARK(BM_MinimalReference);

volatile sig_atomic_t g_alarmed = 0;

void on_alarm(int sig)
{
	(void)sig;
	g_alarmed = 1;
}

// A second of the loop with nothing to report: the polls it made (the
// alarm that ends the second interrupts the one that sleeps).
void BM_IdleSecond(benchmark::State &state)
{
	wiimote **wm = connected((int)state.range(0));
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm; // no SA_RESTART: the poll returns
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	int64_t polls = 0;
	for (auto _ : state) {
		g_alarmed = 0;
		struct itimerval second = {{0, 0}, {1, 0}};
		setitimer(ITIMER_REAL, &second, nullptr);
		do {
			if (wiiuse_poll(wm, kSlots))
				handle(wm);
			polls++;
		} while (!g_alarmed);
	}
	state.counters["polls"] = (double)polls;
	state.counters["remotes"] = (double)state.range(0);
}
BENCHMARK(BM_IdleSecond)->Arg(0)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string g_dir;

// COM3 is ./COM3: a link to a pseudo-terminal in a folder of our own, whose
// other side a thread keeps reading.
bool open_com3()
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return false;
	const char *tmp = getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/wiiuse-bench-XXXXXX";
	std::vector<char> dir(pattern.begin(), pattern.end());
	dir.push_back('\0');
	if (!mkdtemp(dir.data()) || chdir(dir.data()) != 0)
		return false;
	g_dir = dir.data();
	if (symlink(ptsname(master), "COM3") != 0)
		return false;
	unsetenv("WIIDRIVE_COM3"); // COM3 is ours, whatever device the user chose
	initComm();
	if (hFile == INVALID_HANDLE_VALUE)
		return false;
	// The reader never takes the idle benchmark's alarm: it is the main
	// thread's poll that the alarm must interrupt.
	sigset_t alarm, old;
	sigemptyset(&alarm);
	sigaddset(&alarm, SIGALRM);
	pthread_sigmask(SIG_BLOCK, &alarm, &old);
	std::thread([master] {
		char buf[4096];
		ssize_t n;
		while ((n = read(master, buf, sizeof(buf))) > 0)
			g_bytes_read += n;
	}).detach();
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!open_com3()) {
		std::cerr << "could not set up a pseudo-terminal as COM3\n";
		return 1;
	}
	int devnull = open("/dev/null", O_WRONLY);
	if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0)
		return 1;
	setvbuf(stdout, NULL, _IONBF, 0); // as the program has it
	benchmark::ConsoleReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
	                                                          : benchmark::ConsoleReporter::OO_Tabular);
	reporter.SetOutputStream(&std::cerr);
	reporter.SetErrorStream(&std::cerr);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	driver_standin::reset();
	if (unlink((g_dir + "/COM3").c_str()) != 0 || rmdir(g_dir.c_str()) != 0)
		std::cerr << "could not remove " << g_dir << "\n";

	// The writes are synchronous, but the far end's reader may still be
	// behind: give it a moment.
	for (int i = 0; i < 200 && g_bytes_read < g_bytes_sent; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	std::cerr << "commands sent: " << g_bytes_sent / 15 << " (" << g_bytes_sent
		  << " bytes), bytes read at the far end: " << g_bytes_read << "\n";
	if (g_failed || (g_polled && g_bytes_sent == 0) || g_bytes_read != g_bytes_sent) {
		std::cerr << "FAIL: "
			  << (g_failed ? "button events were lost" : "the bytes on COM3 are not the commands sent")
			  << "\n";
		return 1;
	}
	return 0;
}
