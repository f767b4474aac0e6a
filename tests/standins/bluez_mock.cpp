/*
 * Runs a throwaway system bus with a scripted BlueZ on it and turns the method calls sent to
 * org.bluez into comparable text lines. Control goes from the Sandbox constructor to start_bus(),
 * start_mock() and the set-up calls, which all need the control connection start_bus() opens.
 * Recording needs start_monitor() after start_bus(); drain_monitor() then feeds messages through
 * record() into calls_. compare_calls() checks such a list against an expected one by pulling the
 * device address out of the text, so the line format is shared between record(), the small
 * builders and the comparison.
 */
#include "bluez_mock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

extern char **environ;

namespace bluez_mock {
namespace {

const char kMockIface[] = "org.freedesktop.DBus.Mock";
const char kBluezMockIface[] = "org.bluez.Mock";
const char kDeviceIface[] = "org.bluez.Device1";
const char kAdapterIface[] = "org.bluez.Adapter1";
const char kAdapterName[] = "hci0";
const char kAdapterPath[] = "/org/bluez/hci0";

using Clock = std::chrono::steady_clock;

// Changes only ASCII a to z, whatever the locale, so colons, digits and underscores of an address
// pass through.
std::string upper(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'z')
			c = (char)(c - 'a' + 'A');
	return s;
}

// "/org/bluez/hci0/dev_00_1F_32_AA_00_01" -> "00:1F:32:AA:00:01";
// "/org/bluez/hci0" -> "hci0".
std::string subject_of_path(const char *path)
{
	std::string p = path ? path : "";
	size_t dev = p.find("/dev_");
	if (dev != std::string::npos) {
		std::string addr = p.substr(dev + 5);
		std::replace(addr.begin(), addr.end(), '_', ':');
		return upper(addr);
	}
	// Without a device part the last path element is the subject; a path of "/" gives an empty
	// string, and one with no slash comes back whole.
	size_t slash = p.rfind('/');
	return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The keys of an a{sv}, and the values of the strings and booleans among
// them: "Transport=bredr", "Trusted=true", "Name".
std::string describe_dict(sd_bus_message *m, bool with_values)
{
	std::string out;
	if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
		return "?";
	while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
		const char *key = nullptr;
		if (sd_bus_message_read(m, "s", &key) < 0)
			return out + "?";
		if (!out.empty())
			out += ",";
		out += key;
		char type = 0;
		const char *contents = nullptr;
		// Peeking gives the signature inside the variant without consuming it. One of the branches
		// below must then consume the variant, because sd-bus refuses to leave a container that
		// still has unread content.
		sd_bus_message_peek_type(m, &type, &contents);
		if (with_values && contents && strcmp(contents, "s") == 0) {
			const char *v = nullptr;
			sd_bus_message_read(m, "v", "s", &v);
			out += std::string("=") + v;
		} else if (with_values && contents && strcmp(contents, "b") == 0) {
			// sd-bus stores a D-Bus boolean through an int pointer; a C++ bool here would be
			// overwritten past its end.
			int b = 0;
			sd_bus_message_read(m, "v", "b", &b);
			out += b ? "=true" : "=false";
		} else {
			sd_bus_message_skip(m, "v");
		}
		sd_bus_message_exit_container(m);
	}
	sd_bus_message_exit_container(m);
	return out;
}

int poll_one(int fd, short events, int timeout_ms)
{
	struct pollfd pfd = {fd, events, 0};
	return poll(&pfd, 1, timeout_ms);
}

// A client connection to the bus at `address`; a monitor's when `monitor`.
int open_connection(const std::string &address, bool monitor, sd_bus **out)
{
	// The address, monitor and client settings must come before sd_bus_start(), as sd-bus refuses
	// them on a started connection. When a later step fails, *out still holds the connection, and
	// the caller has to release it.
	int r = sd_bus_new(out);
	if (r >= 0)
		r = sd_bus_set_address(*out, address.c_str());
	if (r >= 0 && monitor)
		r = sd_bus_set_monitor(*out, 1);
	if (r >= 0)
		r = sd_bus_set_bus_client(*out, 1);
	if (r >= 0)
		r = sd_bus_start(*out);
	return r;
}

// True only for exit status 0 within 20 seconds. A program that hangs is stopped by the Child
// destructor on return.
bool can_run(const std::vector<std::string> &argv)
{
	Child c;
	if (!c.spawn(argv, "/dev/null"))
		return false;
	return c.wait(20000) == 0;
}

} // namespace

double ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string join(const std::vector<std::string> &lines)
{
	std::string out;
	for (const std::string &l : lines)
		out += "    " + l + "\n";
	return out;
}

std::string on(const char *member, const std::string &addr)
{
	return std::string(member) + " " + addr;
}

std::string trusted(const std::string &addr, bool value)
{
	return "Set " + addr + (value ? " Trusted=true" : " Trusted=false");
}

std::string added(const std::string &addr)
{
	return "mock AddDevice " + addr;
}

int unix_socket_at(const std::string &path, bool listen_too)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	// The order matters: a failed socket() skips bind(), and a bind() on an existing path fails.
	// Bound without listening, the socket refuses connections; listening without an accept lets
	// clients connect and then wait.
	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || (listen_too && listen(fd, 4) != 0)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

std::string why_not_runnable()
{
	// The static is filled on the first call, so both programs are tried once per process and
	// later calls return the stored answer.
	static std::string why = [] {
		if (!can_run({"dbus-daemon", "--version"}))
			return std::string("dbus-daemon is not installed (Debian package dbus-daemon)");
		if (!can_run({WIIDRIVE_MOCK_PYTHON, "-c", "import dbus, dbusmock"}))
			return std::string(WIIDRIVE_MOCK_PYTHON) +
			       " cannot import dbus and dbusmock (Debian package python3-dbusmock)";
		return std::string();
	}();
	return why;
}

// ---- Child ----

bool Child::spawn(const std::vector<std::string> &argv, const std::string &log_path, int extra_fd)
{
	// Found before the fork: the child only opens, duplicates and execs.
	std::string program = argv.at(0);
	if (program.find('/') == std::string::npos) {
		const char *path = getenv("PATH");
		std::string dirs = path ? path : "";
		size_t at = 0;
		for (;;) {
			// With PATH "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin/dbus-daemon";
			// the search resumes at 9. There find() returns npos, and substr() takes the rest,
			// "/bin", as the last folder.
			size_t colon = dirs.find(':', at);
			std::string candidate = dirs.substr(at, colon - at) + "/" + argv[0];
			if (access(candidate.c_str(), X_OK) == 0) {
				program = candidate;
				break;
			}
			if (colon == std::string::npos)
				return false;
			at = colon + 1;
		}
	}
	// The pointers borrow from argv, which outlives the execve(). The array is built before the
	// fork because allocating in the child of a threaded process can deadlock.
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t parent = getpid();
	pid_ = fork();
	if (pid_ < 0)
		return false;
	if (pid_ == 0) {
		// The child goes with the test, even when the test is killed.
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		// The parent may have died between fork() and prctl(), in which case no death signal would
		// ever come. A changed parent pid reveals that.
		if (getppid() != parent)
			_exit(126);
		int in = open("/dev/null", O_RDONLY);
		int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
			_exit(126);
		// dup2() onto a different number yields a descriptor without close-on-exec, but dup2(3, 3)
		// changes nothing. A descriptor that is already 3 therefore has its flag cleared directly,
		// or it would vanish at the exec.
		if (extra_fd >= 0 && (extra_fd == 3 ? fcntl(3, F_SETFD, 0) : dup2(extra_fd, 3)) < 0)
			_exit(126);
		execve(program.c_str(), args.data(), environ);
		// _exit() keeps the child from running the parent's exit handlers or flushing its copied
		// stdio buffers.
		_exit(127);
	}
	// True means that the fork worked, not that the program runs: a failed exec shows up later as
	// exit status 127 from wait().
	return true;
}

int Child::wait(int timeout_ms)
{
	if (pid_ < 0)
		return -1;
	auto t0 = Clock::now();
	for (;;) {
		int status = 0;
		pid_t r = waitpid(pid_, &status, WNOHANG);
		if (r == pid_) {
			// Once reaped, the pid may be reused by the system, so it is forgotten here and stop()
			// cannot signal a stranger.
			pid_ = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		// On a timeout pid_ stays set, so the child can be waited for again or stopped.
		if (r < 0 || ms_since(t0) >= timeout_ms)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

void Child::stop()
{
	if (pid_ < 0)
		return;
	pid_t pid = pid_;
	kill(pid, SIGTERM);
	// wait() returns -1 both for a child ended by a signal and for one still running. Only the
	// second leaves pid_ set, and only that one gets SIGKILL and a blocking wait.
	if (wait(3000) == -1 && pid_ >= 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	pid_ = -1;
}

// ---- Sandbox ----

Sandbox::Sandbox()
{
	std::string pattern = testing::TempDir() + "wiidrive-bluez-XXXXXX";
	// mkdtemp() writes the final name over the X characters, so it needs a writable,
	// null-terminated copy. If it fails, dir_ stays empty and start_bus() reports that.
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()))
		dir_ = buf.data();
	// Never the machine's own bus, whatever happens next.
	use_socket("no-bus-yet");
}

Sandbox::~Sandbox()
{
	// Clients go before the bus they are connected to, and the folder with the socket and logs
	// goes last. sd_bus_close_unref() accepts null and returns null, so a sandbox that was never
	// started passes through here too.
	mon_ = sd_bus_close_unref(mon_);
	ctl_ = sd_bus_close_unref(ctl_);
	mock_.stop();
	daemon_.stop();
	if (!dir_.empty()) {
		std::string cmd = "rm -rf '" + dir_ + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "could not remove %s\n", dir_.c_str());
	}
}

std::string Sandbox::use_socket(const char *name)
{
	std::string path = dir_ + "/" + name;
	// The environment belongs to the whole process, so the latest call decides which bus it points
	// at, and this replaces any earlier value.
	setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
	return path;
}

std::string Sandbox::start_bus()
{
	if (dir_.empty())
		return "no temporary folder";
	std::string socket = dir_ + "/system_bus_socket";
	std::string conf = dir_ + "/bus.conf";
	FILE *f = fopen(conf.c_str(), "w");
	if (!f)
		return "cannot write the bus configuration";
	// The allow rules let the mock own org.bluez and let the test call it without any policy files
	// being installed.
	fprintf(f,
	        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
	        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
	        "<busconfig>\n"
	        "  <type>system</type>\n"
	        "  <listen>unix:path=%s</listen>\n"
	        "  <auth>EXTERNAL</auth>\n"
	        "  <policy context=\"default\">\n"
	        "    <allow user=\"*\"/>\n"
	        "    <allow own=\"*\"/>\n"
	        "    <allow send_destination=\"*\"/>\n"
	        "    <allow receive_sender=\"*\"/>\n"
	        "  </policy>\n"
	        "</busconfig>\n",
	        socket.c_str());
	fclose(f);

	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return "pipe";
	bool spawned = daemon_.spawn({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=3"},
	                             dir_ + "/dbus-daemon.log", fds[1]);
	// The daemon has its own copy of the write end. Were this one left open, read() would never
	// report end of file if the daemon died before printing.
	close(fds[1]);
	if (!spawned) {
		close(fds[0]);
		return "cannot start dbus-daemon";
	}
	// The daemon prints its address once it listens.
	std::string line;
	auto t0 = Clock::now();
	while (line.find('\n') == std::string::npos && ms_since(t0) < 10000) {
		// Waiting in slices of 100 ms lets the loop recheck its 10 second limit. The address may
		// arrive in several reads, hence the search for a newline in what has been gathered.
		if (poll_one(fds[0], POLLIN, 100) <= 0)
			continue;
		char buf[256];
		ssize_t n = read(fds[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		line.append(buf, (size_t)n);
	}
	close(fds[0]);
	if (line.find('\n') == std::string::npos)
		return "dbus-daemon did not start (see dbus-daemon.log)";
	address_ = line.substr(0, line.find('\n'));
	setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

	int r = open_connection(address_, false, &ctl_);
	const char *unique = nullptr;
	// Asking for the unique name waits until the bus has answered the connection's greeting, so it
	// also proves that the connection works. record() later uses the name to tell the test's calls
	// from others.
	if (r >= 0)
		r = sd_bus_get_unique_name(ctl_, &unique);
	if (r < 0)
		return std::string("control connection: ") + strerror(-r);
	ctl_name_ = unique;
	return "";
}

std::string Sandbox::start_mock()
{
	if (!mock_.spawn({WIIDRIVE_MOCK_PYTHON, "-m", "dbusmock", "--template", "bluez5"}, dir_ + "/dbusmock.log"))
		return "cannot start python-dbusmock";
	auto t0 = Clock::now();
	// The mock is ready once it owns its name, so the bus is asked every 20 ms for up to 20
	// seconds. A failed query leaves `has` at 0 and counts as not yet.
	while (ms_since(t0) < 20000) {
		sd_bus_message *reply = nullptr;
		sd_bus_error err = SD_BUS_ERROR_NULL;
		int has = 0;
		int r = sd_bus_call_method(ctl_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		                           "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s", "org.bluez");
		if (r >= 0)
			sd_bus_message_read(reply, "b", &has);
		sd_bus_message_unref(reply);
		sd_bus_error_free(&err);
		if (has)
			return "";
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return "the mock did not take the name org.bluez (see dbusmock.log)";
}

// The variable arguments follow sd-bus rules for `types`: an array is preceded by its element
// count, and a variant by its signature. Nothing checks them at compile time. A null `types` sends
// no arguments.
void Sandbox::call_mock(const char *path, const char *iface, const char *member, const char *types, ...)
{
	sd_bus_message *call = nullptr;
	sd_bus_message *reply = nullptr;
	sd_bus_error err = SD_BUS_ERROR_NULL;
	int r = sd_bus_message_new_method_call(ctl_, &call, "org.bluez", path, iface, member);
	if (r >= 0 && types) {
		va_list ap;
		va_start(ap, types);
		r = sd_bus_message_appendv(call, types, ap);
		va_end(ap);
	}
	// The limit is in microseconds, so 10 seconds. Time the mock spends in a stalled method counts
	// against it.
	if (r >= 0)
		r = sd_bus_call(ctl_, call, 10 * 1000 * 1000, &err, &reply);
	// ADD_FAILURE marks the test as failed but does not end it, so callers carry on after an
	// error.
	if (r < 0)
		ADD_FAILURE() << "mock call " << member << " on " << path << ": "
			      << (err.message ? err.message : strerror(-r));
	sd_bus_message_unref(reply);
	sd_bus_message_unref(call);
	sd_bus_error_free(&err);
}

std::string Sandbox::device_path(const std::string &addr)
{
	std::string dev = upper(addr);
	std::replace(dev.begin(), dev.end(), ':', '_');
	return std::string(kAdapterPath) + "/dev_" + dev;
}

void Sandbox::add_adapter(bool powered)
{
	call_mock("/", kBluezMockIface, "AddAdapter", "ss", kAdapterName, "wiidrive-test");
	if (!powered)
		set_adapter_powered(false);
}

void Sandbox::set_adapter_powered(bool powered)
{
	// Read as: the interface, a dictionary of 1 entry, its key, the variant's signature "b", then
	// the value. The other property setters use the same layout.
	call_mock(kAdapterPath, kMockIface, "UpdateProperties", "sa{sv}", kAdapterIface, 1, "Powered", "b",
	          (int)powered);
}

void Sandbox::add_device(const std::string &addr, const std::string &name)
{
	call_mock("/", kBluezMockIface, "AddDevice", "sss", kAdapterName, upper(addr).c_str(), name.c_str());
}

void Sandbox::add_unseen_device(const std::string &addr, const std::string &name, bool paired, bool trusted)
{
	std::string path = device_path(addr);
	std::string a = upper(addr);
	// The counts must match what follows: 8 properties as key, signature and value, then 4 methods
	// of four strings each. Adding an entry without raising its count makes sd-bus misread the
	// rest.
	call_mock("/", kMockIface, "AddObject", "ssa{sv}a(ssss)", path.c_str(), kDeviceIface, 8, "Address", "s",
	          a.c_str(), "Name", "s", name.c_str(), "Alias", "s", name.c_str(), "Adapter", "o", kAdapterPath,
	          "Class", "u", (uint32_t)0, "Paired", "b", (int)paired, "Trusted", "b", (int)trusted, "Connected", "b",
	          0, 4, "Pair", "", "", "", "Connect", "", "", "", "Disconnect", "", "", "", "CancelPairing", "", "",
	          "");
}

void Sandbox::set_class(const std::string &addr, uint32_t cls)
{
	call_mock(device_path(addr).c_str(), kMockIface, "UpdateProperties", "sa{sv}", kDeviceIface, 1, "Class", "u",
	          cls);
}

void Sandbox::set_name(const std::string &addr, const std::string &name)
{
	call_mock(device_path(addr).c_str(), kMockIface, "UpdateProperties", "sa{sv}", kDeviceIface, 1, "Name", "s",
	          name.c_str());
}

void Sandbox::set_trusted(const std::string &addr, bool trusted)
{
	call_mock(device_path(addr).c_str(), kMockIface, "UpdateProperties", "sa{sv}", kDeviceIface, 1, "Trusted", "b",
	          (int)trusted);
}

void Sandbox::set_rssi(const std::string &addr, int16_t rssi)
{
	std::string path = device_path(addr);
	sd_bus_message *reply = nullptr;
	sd_bus_error err = SD_BUS_ERROR_NULL;
	// AddProperty refuses a property that exists; that is fine here.
	sd_bus_call_method(ctl_, "org.bluez", path.c_str(), kMockIface, "AddProperty", &err, &reply, "ssv",
	                   kDeviceIface, "RSSI", "n", rssi);
	sd_bus_message_unref(reply);
	sd_bus_error_free(&err);
	// This sets the value whether or not the property was just added, and its errors do fail the
	// test. It is also the half that the monitor records; record() drops AddProperty.
	call_mock(path.c_str(), kMockIface, "UpdateProperties", "sa{sv}", kDeviceIface, 1, "RSSI", "n", rssi);
}

void Sandbox::mark_paired(const std::string &addr)
{
	call_mock("/", kBluezMockIface, "PairDevice", "ssi", kAdapterName, upper(addr).c_str(), 0x002504);
}

void Sandbox::mark_connected(const std::string &addr)
{
	call_mock("/", kBluezMockIface, "ConnectDevice", "ss", kAdapterName, upper(addr).c_str());
}

void Sandbox::fail_method(const std::string &addr, const char *method, const char *error)
{
	// The text is Python source run by the mock when the method is called. `method` and `error`
	// are pasted in unescaped, so neither may contain a single quote.
	std::string code = std::string("raise dbus.exceptions.DBusException('") + method +
	                   " refused by the test', name='" + error + "')";
	call_mock(device_path(addr).c_str(), kMockIface, "AddMethod", "sssss", kDeviceIface, method, "", "",
	          code.c_str());
}

void Sandbox::stall_adapter_method(const char *method, int ms)
{
	// A stall of 1500 ms becomes "time.sleep(1.500000)".
	std::string code = "time.sleep(" + std::to_string(ms / 1000.0) + ")";
	call_mock(kAdapterPath, kMockIface, "AddMethod", "sssss", kAdapterIface, method, "", "", code.c_str());
}

void Sandbox::stall_device_method(const std::string &addr, const char *method, int ms)
{
	std::string code = "time.sleep(" + std::to_string(ms / 1000.0) + ")";
	call_mock(device_path(addr).c_str(), kMockIface, "AddMethod", "sssss", kDeviceIface, method, "", "",
	          code.c_str());
}

void Sandbox::start_monitor()
{
	int r = open_connection(address_, true, &mon_);
	sd_bus_error err = SD_BUS_ERROR_NULL;
	if (r >= 0)
		r = sd_bus_call_method(mon_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &err, nullptr, "asu", 1,
		                       "type='method_call',destination='org.bluez'", 0u);
	if (r < 0)
		ADD_FAILURE() << "monitor: " << (err.message ? err.message : strerror(-r));
	sd_bus_error_free(&err);
}

int Sandbox::monitor_fd() const
{
	return mon_ ? sd_bus_get_fd(mon_) : -1;
}

void Sandbox::record(sd_bus_message *m)
{
	uint8_t type = 0;
	if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL)
		return;
	const char *sender = sd_bus_message_get_sender(m);
	const char *member = sd_bus_message_get_member(m);
	const char *iface = sd_bus_message_get_interface(m);
	std::string subject = subject_of_path(sd_bus_message_get_path(m));
	if (!member)
		return;
	std::string line;
	// A sender equal to the control connection's unique name marks a change made by the test
	// itself; every other caller is recorded without the "mock " prefix.
	if (sender && ctl_name_ == sender) {
		// The test's own changes: only those that show the search something.
		if (strcmp(member, "AddDevice") == 0) {
			const char *adapter = nullptr, *addr = nullptr;
			sd_bus_message_read(m, "ss", &adapter, &addr);
			line = std::string("mock AddDevice ") + upper(addr ? addr : "?");
		} else if (strcmp(member, "AddAdapter") == 0) {
			const char *name = nullptr;
			sd_bus_message_read(m, "s", &name);
			line = std::string("mock AddAdapter ") + (name ? name : "?");
		} else if (strcmp(member, "UpdateProperties") == 0) {
			const char *on = nullptr;
			// Reading the interface name moves the read position to the dictionary that
			// describe_dict() expects. Values are left out, so a set_rssi() gives "mock
			// UpdateProperties <addr> RSSI" whatever the strength.
			sd_bus_message_read(m, "s", &on);
			line = "mock UpdateProperties " + subject + " " + describe_dict(m, false);
		} else {
			return;
		}
	} else if (strcmp(member, "SetDiscoveryFilter") == 0) {
		line = "SetDiscoveryFilter " + subject + " " + describe_dict(m, true);
	} else if (strcmp(member, "RemoveDevice") == 0) {
		// The message goes to the adapter's path, so the device has to be taken from the argument.
		const char *path = nullptr;
		sd_bus_message_read(m, "o", &path);
		line = "RemoveDevice " + subject_of_path(path);
	} else if (strcmp(member, "Set") == 0 && iface && strcmp(iface, "org.freedesktop.DBus.Properties") == 0) {
		const char *on = nullptr, *prop = nullptr;
		sd_bus_message_read(m, "ss", &on, &prop);
		int b = 0;
		std::string value = "?";
		// A value that is not a boolean fails this read and is recorded as "?".
		if (sd_bus_message_read(m, "v", "b", &b) >= 0)
			value = b ? "true" : "false";
		line = "Set " + subject + " " + (prop ? prop : "?") + "=" + value;
	} else if (strcmp(member, "GetManagedObjects") == 0) {
		line = "GetManagedObjects";
	} else {
		line = std::string(member) + " " + subject;
	}
	calls_.push_back(line);
}

int Sandbox::drain_monitor()
{
	if (!mon_)
		return 0;
	int added = 0;
	for (;;) {
		sd_bus_message *m = nullptr;
		int r = sd_bus_process(mon_, &m);
		if (m) {
			// record() may drop a message, so the count comes from the growth of calls_ and not
			// from the messages read.
			size_t before = calls_.size();
			record(m);
			added += (int)(calls_.size() - before);
			sd_bus_message_unref(m);
		}
		// A positive result means that sd-bus did some work, perhaps without handing over a
		// message, so the loop ends only at 0 or an error.
		if (r <= 0)
			return added;
	}
}

void Sandbox::settle_monitor(int quiet_ms, int max_ms)
{
	auto t0 = Clock::now();
	auto last = Clock::now();
	// With quiet_ms 200 and max_ms 2000, a call recorded at 150 ms moves the earliest end to about
	// 350 ms. Messages that record() drops do not extend the wait.
	while (ms_since(t0) < max_ms && ms_since(last) < quiet_ms) {
		poll_one(monitor_fd(), POLLIN, 10);
		if (drain_monitor() > 0)
			last = Clock::now();
	}
}

// ---- Comparing calls ----

namespace {

bool is_address_at(const std::string &line, size_t at)
{
	if (line.size() < at + 17)
		return false;
	for (size_t i = 0; i < 17; i++) {
		char c = line[at + i];
		bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
		// In "00:1F:32:AA:00:01" the colons sit at offsets 2, 5, 8, 11 and 14, those with
		// remainder 2. Lower-case hex does not match, so expected lines need upper-case addresses.
		if (i % 3 == 2 ? c != ':' : !hex)
			return false;
	}
	return true;
}

// The device address a call names ("00:1F:32:AA:00:01"), "" for the adapter.
std::string subject_of_call(const std::string &line)
{
	for (size_t at = 0; at + 17 <= line.size(); at++)
		if (is_address_at(line, at))
			return line.substr(at, 17);
	return std::string();
}

std::vector<std::string> project(const std::vector<std::string> &calls, const std::string &subject)
{
	std::vector<std::string> out;
	for (const std::string &c : calls)
		if (subject_of_call(c) == subject)
			out.push_back(c);
	return out;
}

// For each device call (its device, its rank among that device's calls):
// how many adapter calls come before it.
std::map<std::pair<std::string, int>, int> phases(const std::vector<std::string> &calls)
{
	// For StartDiscovery, Pair A, StopDiscovery, Connect A, the result is (A, 0) -> 1 and (A, 1)
	// -> 2.
	std::map<std::pair<std::string, int>, int> out;
	std::map<std::string, int> rank;
	int adapter_calls = 0;
	for (const std::string &c : calls) {
		std::string s = subject_of_call(c);
		if (s.empty())
			adapter_calls++;
		else
			out[{s, rank[s]++}] = adapter_calls;
	}
	return out;
}

} // namespace

std::string compare_calls(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
{
	// Taking subjects from both lists means that a device found in only one of them is compared
	// with an empty list and reported.
	std::set<std::string> subjects;
	for (const std::string &c : actual)
		subjects.insert(subject_of_call(c));
	for (const std::string &c : expected)
		subjects.insert(subject_of_call(c));
	std::string out;
	for (const std::string &s : subjects) {
		std::vector<std::string> a = project(actual, s), e = project(expected, s);
		if (a != e)
			out += "calls about " + (s.empty() ? std::string("the adapter") : s) + " differ: got\n" +
			       join(a) + "  expected\n" + join(e);
	}
	// Once the lists of every subject agree, both maps have the same keys, so a difference here
	// can only be a device call that moved across an adapter call.
	if (out.empty() && phases(actual) != phases(expected))
		out += "device calls fall between other adapter calls than expected\n";
	if (!out.empty())
		out += "all calls seen:\n" + join(actual) + "all calls expected:\n" + join(expected);
	return out;
}

} // namespace bluez_mock
