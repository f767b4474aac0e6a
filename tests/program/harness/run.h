// Running the scripted program and collecting what it produced.
#ifndef WIIDRIVE_TESTS_RUN_H
#define WIIDRIVE_TESTS_RUN_H

#include <string>
#include <vector>

// What stands behind the name "COM3" during a run.
enum class Port {
	Present, // a pseudo-terminal, free to open
	Missing, // nothing at all
	Busy,    // a pseudo-terminal that another process holds
};

struct Call {
	std::string text; // "wiiuse_rumble(#0, 1)"
	long ms;          // since wiiuse_init
};

struct RunResult {
	std::string out;         // standard output, byte for byte
	std::string serial;      // bytes that reached the far end of the port
	std::vector<Call> calls; // the controller library's call log
	std::string err;         // standard error lines that are not calls
	int exit_code = -1;      // -1 when ended by a signal or a time-out
	int signal = 0;          // the signal that ended it, if one did
	bool timed_out = false;
};

// Where the program's standard output goes.
enum class Stdout { Pipe, File };

// Runs the scripted program to its end with `script` on its standard input.
RunResult run_scripted(const std::string &script, Port port);

// Runs the scripted program until its standard output holds `until`, then
// stops it with SIGTERM, and returns everything it had printed.
RunResult run_and_terminate(const std::string &script, const std::string &until, Stdout where);

// What the runner cannot do on this platform, or "" when it can.
std::string unsupported(Port port);

// The call log as text, one call a line, without the times.
std::string call_texts(const RunResult &run);

// Splits the program's standard error into the call log and other lines.
void parse_log(const std::string &err, RunResult *run);

#endif
