// The library's poll path over the libxwiimote stand-in, with the program's
// own button handler behind it: button events per second through
// wiiuse_poll() and handle_event() (console output to /dev/null, commands
// to a pseudo-terminal standing for COM3), and the CPU time of an idle
// second of the loop.  Results go to standard error, since the handler owns
// standard output.
//
// Exits with status 1 when a report written never came out as a button
// event (within a few seconds), or when the bytes that reached the far end
// of COM3 are not the commands the handler sent, 15 bytes each.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
#include "xwii_standin.h"

namespace {

const int kSlots = 4;

std::vector<wiimote **> &g_records = *new std::vector<wiimote **>; // the library's, never freed

bool g_failed = false;                // a benchmark lost events
bool g_polled = false;                // the throughput benchmark ran
int64_t g_bytes_sent = 0;             // what the handler wrote to COM3
std::atomic<int64_t> g_bytes_read{0}; // what reached the far end

struct timeval at(long t)
{
	struct timeval tv;
	tv.tv_sec = t / 1000000;
	tv.tv_usec = t % 1000000;
	return tv;
}

// `remotes` remotes found and connected, their status events taken.
wiimote **connected(int remotes)
{
	xwii_standin::reset();
	for (int i = 0; i < remotes; ++i)
		xwii_standin::add_remote(true);
	wiimote **wm = wiiuse_init(kSlots);
	g_records.push_back(wm);
	wiiuse_find(wm, kSlots, 0);
	wiiuse_connect(wm, kSlots);
	wiiuse_poll(wm, kSlots);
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
				xwii_standin::send_keys(i, {{XWII_KEY_UP, (unsigned)(t % 2)}}, at(t));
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

void BM_IdleSecond(benchmark::State &state)
{
	wiimote **wm = connected((int)state.range(0));
	int64_t polls = 0;
	for (auto _ : state) {
		struct timespec start, now;
		clock_gettime(CLOCK_MONOTONIC, &start);
		do {
			if (wiiuse_poll(wm, kSlots))
				handle(wm);
			polls++;
			clock_gettime(CLOCK_MONOTONIC, &now);
		} while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 1000000000L);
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
	std::thread([master] {
		char buf[4096];
		ssize_t n;
		while ((n = read(master, buf, sizeof(buf))) > 0)
			g_bytes_read += n;
	}).detach();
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
	benchmark::ConsoleReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
	                                                          : benchmark::ConsoleReporter::OO_Tabular);
	reporter.SetOutputStream(&std::cerr);
	reporter.SetErrorStream(&std::cerr);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	xwii_standin::reset();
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
