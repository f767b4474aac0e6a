// bluez_standin - the Bluetooth search's interface, played by a test: what
// the controller library's search does with it is recorded.
//
// Every function may be called from any thread; the hook runs on the thread
// that calls bluez_search_process().
#ifndef WIIUSE_TESTS_BLUEZ_STANDIN_H
#define WIIUSE_TESTS_BLUEZ_STANDIN_H

#include <functional>
#include <string>
#include <vector>

namespace bluez_standin {

// Back to the default: bluez_search_start() returns NULL.
void reset();

// bluez_search_start() returns a search whose fd is a pipe and which asks to
// be processed at least every timeout_ms (-1: no limit).
void enable(int timeout_ms);

// Makes the search's fd readable.
void poke();

// Runs on every bluez_search_process() call, after the fd is drained.
void on_process(std::function<void()> hook);

struct Record {
	int starts;
	int processes;
	int processes_readable; // of which with the fd readable
	int finishes;
	bool live;                      // started and not finished
	std::vector<std::string> bound; // the addresses passed to the last finish
};
Record record();

} // namespace bluez_standin

#endif
