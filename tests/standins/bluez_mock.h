// bluez_mock - a private system bus with python-dbusmock's BlueZ template on
// it, for the tests of the Bluetooth search.
//
// Each Sandbox makes a temporary folder, starts its own dbus-daemon there
// (a minimal system-type configuration) and points DBUS_SYSTEM_BUS_ADDRESS
// of this process at it, so that nothing reaches the machine's own system
// bus.  start_mock() starts `python3 -m dbusmock --template bluez5` on it.
// A control connection sets up adapters and devices through the mock's own
// methods, and a monitor connection records, in the order the bus routed
// them, the method calls that reached org.bluez.
//
// A recorded call is one line: the member, then what it is about, e.g.
//   "SetDiscoveryFilter hci0 Transport=bredr", "Pair 00:1F:32:AA:00:01",
//   "Set 00:1F:32:AA:00:01 Trusted=true", "RemoveDevice 00:1F:32:AA:00:01".
// The test's own changes to the mock during a run are recorded too, with
// "mock " in front ("mock AddDevice 00:1F:32:AA:00:01",
// "mock UpdateProperties 00:1F:32:AA:00:01 Name").  Device addresses are
// upper case.
//
// Not thread-safe: one thread uses a Sandbox at a time.
#ifndef WIIUSE_TESTS_BLUEZ_MOCK_H
#define WIIUSE_TESTS_BLUEZ_MOCK_H

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

namespace bluez_mock {

// Why the mock cannot run on this machine, or "" when it can.
std::string why_not_runnable();

// A child process with stdout and stderr going to a file.  Stopped (TERM,
// then KILL) by stop() or the destructor.
class Child {
public:
	Child() = default;
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	~Child() { stop(); }
	// extra_fd, when >= 0, becomes the child's fd 3.
	bool spawn(const std::vector<std::string> &argv, const std::string &log_path, int extra_fd = -1);
	void stop();
	// Waits up to timeout_ms for the child to end; its exit status, or -1.
	int wait(int timeout_ms);
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
};

class Sandbox {
public:
	Sandbox();
	~Sandbox();
	Sandbox(const Sandbox &) = delete;
	Sandbox &operator=(const Sandbox &) = delete;

	const std::string &dir() const { return dir_; }
	// Points DBUS_SYSTEM_BUS_ADDRESS at `unix:path=<dir>/<name>`, where the
	// test may put a socket of its own.
	std::string use_socket(const char *name);

	// The private bus; "" on success, what failed otherwise.
	std::string start_bus();
	// The BlueZ mock on it (after start_bus()); "" on success.
	std::string start_mock();

	// Set-up through the mock (fails the current test on errors).
	void add_adapter(bool powered);
	void set_adapter_powered(bool powered);
	void add_device(const std::string &addr, const std::string &name);
	// A device the mock's template does not make: no RSSI (BlueZ has not
	// seen it in this discovery), methods that do nothing.
	void add_unseen_device(const std::string &addr, const std::string &name, bool paired, bool trusted);
	void set_class(const std::string &addr, uint32_t cls);
	void set_name(const std::string &addr, const std::string &name);
	void set_trusted(const std::string &addr, bool trusted);
	void set_rssi(const std::string &addr, int16_t rssi); // adds the property when missing
	void mark_paired(const std::string &addr);
	void mark_connected(const std::string &addr);
	// The device's `method` (Pair, Connect, ...) fails from now on, with the
	// D-Bus error `error`.
	void fail_method(const std::string &addr, const char *method, const char *error = "org.bluez.Error.Failed");
	// The adapter's or the device's `method` keeps the mock busy for `ms`
	// before it answers, doing nothing else (the whole mock waits: it serves
	// one call at a time).
	void stall_adapter_method(const char *method, int ms);
	void stall_device_method(const std::string &addr, const char *method, int ms);

	static std::string device_path(const std::string &addr);

	// Starts recording the calls that reach org.bluez.
	void start_monitor();
	int monitor_fd() const;
	// Reads what the monitor has; returns how many calls it added.
	int drain_monitor();
	// Reads until `quiet_ms` pass without a new call, at most `max_ms`.
	void settle_monitor(int quiet_ms, int max_ms);
	const std::vector<std::string> &calls() const { return calls_; }

private:
	void call_mock(const char *path, const char *iface, const char *member, const char *types, ...);
	void record(sd_bus_message *m);

	std::string dir_;
	std::string address_;
	Child daemon_;
	Child mock_;
	sd_bus *ctl_ = nullptr;
	sd_bus *mon_ = nullptr;
	std::string ctl_name_;
	std::vector<std::string> calls_;
};

// Comparing recorded calls with the expected ones.  Calls about one device
// must come in the listed order; calls about the adapter (those naming no
// device) too; and each device's calls must fall between the same adapter
// calls as listed.  Calls about different devices may interleave.  Returns
// "" when they agree, a description otherwise.
std::string compare_calls(const std::vector<std::string> &actual, const std::vector<std::string> &expected);

std::string join(const std::vector<std::string> &lines);

double ms_since(std::chrono::steady_clock::time_point t0);

// The recorded calls the tests expect, as the monitor writes them.
const std::string GMO = "GetManagedObjects";
const std::string FILTER = "SetDiscoveryFilter hci0 Transport=bredr";
const std::string START = "StartDiscovery hci0";
const std::string STOP = "StopDiscovery hci0";
// "Pair <addr>", "Connect <addr>", ...
std::string on(const char *member, const std::string &addr);
// "Set <addr> Trusted=true" or "=false".
std::string trusted(const std::string &addr, bool value);
// The test adding a device to the mock.
std::string added(const std::string &addr);

// A remote's name, and a device that carries it but that the kernel driver
// never presents (a look-alike).
const char kRemote[] = "Nintendo RVL-CNT-01";
const char L1[] = "00:1F:32:BB:00:01";

// Names each test of a parameterized suite after its case's `title`.
struct ByTitle {
	template <class Case> std::string operator()(const testing::TestParamInfo<Case> &p) const
	{
		return p.param.title;
	}
};

// A non-blocking Unix stream socket bound to `path`, listening when
// `listen_too`, for a bus that does not answer; -1 when it cannot be made.
int unix_socket_at(const std::string &path, bool listen_too);

} // namespace bluez_mock

// Skips the current test, saying why, where the mock cannot run.
#define SKIP_WITHOUT_MOCK()                                                                                            \
	do {                                                                                                           \
		std::string skip_reason = bluez_mock::why_not_runnable();                                              \
		if (!skip_reason.empty())                                                                              \
			GTEST_SKIP() << "cannot run the BlueZ mock: " << skip_reason;                                  \
	} while (0)

#endif
