// Running a Windows program under wine, with a real pseudo-terminal behind
// wine's "COM3".
//
// Every run gets a fresh wine prefix: a copy of a prepared one (see
// make-prefixes) in a directory of its own, where the registry maps COM3 to
// the link "COM3" beside the prefix's own files.  For a run with a port the
// link points at one end of a socat pseudo-terminal pair; the bytes the
// program writes are read from the other end.  After the program ends, the
// run waits for the prefix's wineserver to exit (wineserver -w) before the
// pair is taken down.
#ifndef WIIDRIVE_TESTS_WINE_RUN_H
#define WIIDRIVE_TESTS_WINE_RUN_H

#include <termios.h>

#include <functional>
#include <string>

#include "harness/run.h"

// What wine finds behind the name COM3.
enum class WinePort {
	Pty,      // one end of a socat pseudo-terminal pair
	Unmapped, // nothing: no port is configured, CreateFile fails
	Dangling, // the registry maps COM3 to a device that does not exist
};

struct WineRun {
	std::string exe;    // the Windows program
	std::string script; // its standard input
	WinePort port = WinePort::Pty;
	Stdout where = Stdout::Pipe;

	// When standard output holds `until`: `while_held` is called with a
	// descriptor of the program's end of the pair (Pty only), then the
	// program is stopped with SIGTERM, or, with `close_stdin_at_until`, its
	// standard input is closed instead and it is left to end by itself.
	std::string until;
	std::function<void(int port_fd)> while_held;
	bool close_stdin_at_until = false;

	// Line settings put on the program's end of the pair before it starts.
	bool preset_line = false;
	struct termios line = {};
};

// Runs it to its end and returns what it produced.
RunResult run_wine(const WineRun &how);

// The Windows programs of the wine tests.
std::string scripted_exe(); // the program linked with the scripted library
std::string probe_exe();    // com_probe

#endif
