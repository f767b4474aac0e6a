#include "driver_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "evdev_io.h"

// Stand-in objects.  They live in the global namespace because libudev and
// libevdev declare them there.
struct udev {
	int refs;
};

struct udev_device {
	std::string syspath, sysname, subsystem, driver, devnode, name, action;
	std::string quoted_name; // the NAME property of an input device: in quotes, as the kernel sends it
	bool has_driver, has_devnode;
	std::string parent_path;
	udev_device *parent; // made on demand, owned by this device
};

struct udev_list_entry {
	std::string name;
	udev_list_entry *next;
};

struct udev_enumerate {
	std::vector<std::string> subsystems;
	std::string parent;
	std::vector<udev_list_entry *> entries;
};

struct udev_monitor {
	std::vector<std::string> subsystems;
	bool listening;
	bool alive; // forgotten by reset(): hears nothing more
	int rfd, wfd;
	std::deque<udev_device *> heard;
};

struct libevdev {
	int remote; // -1 once reset() forgot it
	int fd;
	std::map<unsigned, int> keys; // the key state as libevdev knows it
	std::deque<input_event> sync; // the changes a sync still has to hand out
};

namespace driver_standin {
namespace {

// A device in the model's sysfs.
struct Node {
	std::string syspath, sysname, subsystem, driver, devnode, name;
};

// An event in a reader's queue, with its number among the events sent to the
// remote (1, 2, ...).  evdev's SYN_DROPPED has none of its own: its number is
// minus one less the count of events the reader had been handed before the
// drop.
struct Queued {
	input_event ev;
	long number;
};

struct Remote {
	std::string syspath; // the HID device, a real folder
	std::string address;
	std::string fifo; // the core input device's node
	int fifo_fd;      // the stand-in's own end of it
	bool signalled;   // a byte waits in the FIFO
	bool present;     // the HID device exists
	bool bound;       // the driver has it
	bool gone;        // removed: reads fail with ENODEV
	bool core;        // the core input device exists
	bool rumble;
	bool setup_arrival;
	std::string devtype, extension;
	std::set<unsigned> keys_down; // as the input core sees them
	std::deque<Queued> queue;
	long sent;                      // events sent to it so far
	long handed;                    // of those, how many its reader was handed and can act on
	bool frozen;                    // its reader read SYN_DROPPED: what follows until the sync counts for nothing
	std::vector<long> syncs;        // `handed` as each sync of its reader began
	long handed_when_gone;          // `handed` as it went from its reader; -1 while it is there
	bool hung;                      // its core device hung up: reads find nothing
	int fail_sync_err;              // the next sync fails with this error
	struct timeval stamp;           // the time of its latest frame
	bool keys_only;                 // its reader takes only EV_KEY and EV_SYN
	std::vector<Event> during_read; // queued by the next read that hands out events
	int fail_err;
	int input_no;            // the numbers of its input devices
	std::vector<Node> nodes; // children, the HID device's own node first
	Observed seen;
};

std::mutex g_mutex;
std::vector<Remote> g_remotes;
std::vector<udev_monitor *> g_monitors;
std::vector<libevdev *> g_readers;
MonitorMode g_monitor_mode = MONITORS_ALL;
std::function<bool(const char *)> g_null_hook;
size_t g_queue_size = 64;
int g_read_calls = 0;
int g_monitor_receives = 0;
int g_next_input = 10;
std::string g_root;
udev g_udev = {1};

const unsigned kCoreKeys[] = {KEY_LEFT, KEY_RIGHT,    KEY_UP,   KEY_DOWN, BTN_A, BTN_B,
                              KEY_NEXT, KEY_PREVIOUS, BTN_MODE, BTN_1,    BTN_2};

[[noreturn]] void die(const char *szWhat, const std::string &path)
{
	fprintf(stderr, "driver_standin: %s %s: %s\n", szWhat, path.c_str(), strerror(errno));
	abort();
}

bool answers_null(const char *szCall)
{
	return g_null_hook && g_null_hook(szCall);
}

void write_text(const std::string &path, const std::string &text)
{
	FILE *file = fopen(path.c_str(), "w");
	if (!file)
		die("could not open", path);
	bool bWritten = fputs(text.c_str(), file) >= 0;
	if (fclose(file) != 0 || !bWritten)
		die("could not write", path);
}

std::string read_text(const std::string &path)
{
	FILE *file = fopen(path.c_str(), "r");
	if (!file)
		return "";
	char buf[64] = "";
	size_t n = fread(buf, 1, sizeof(buf) - 1, file);
	fclose(file);
	return std::string(buf, n);
}

void make_pipe(int *rfd, int *wfd)
{
	int fds[2];
	if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
		abort();
	*rfd = fds[0];
	*wfd = fds[1];
}

udev_device *snapshot(const Node &node, const char *szAction)
{
	udev_device *d = new udev_device();
	d->syspath = node.syspath;
	d->sysname = node.sysname;
	d->subsystem = node.subsystem;
	d->driver = node.driver;
	d->has_driver = !node.driver.empty();
	d->devnode = node.devnode;
	d->has_devnode = !node.devnode.empty();
	d->name = node.name;
	d->quoted_name = node.name.empty() ? "" : "\"" + node.name + "\"";
	d->action = szAction ? szAction : "";
	size_t slash = node.syspath.rfind('/');
	d->parent_path = slash == std::string::npos ? "" : node.syspath.substr(0, slash);
	d->parent = nullptr;
	return d;
}

void free_device(udev_device *d)
{
	while (d) {
		udev_device *parent = d->parent;
		delete d;
		d = parent;
	}
}

// The monitors that listen to the node's subsystem hear the event.
void announce(const Node &node, const char *szAction)
{
	for (udev_monitor *mon : g_monitors) {
		if (!mon->alive || !mon->listening)
			continue;
		if (!mon->subsystems.empty() &&
		    std::find(mon->subsystems.begin(), mon->subsystems.end(), node.subsystem) == mon->subsystems.end())
			continue;
		mon->heard.push_back(snapshot(node, szAction));
		char c = 1;
		if (write(mon->wfd, &c, 1) != 1)
			abort();
	}
}

const Node *find_node(const std::string &syspath)
{
	for (Remote &r : g_remotes) {
		if (!r.present)
			continue;
		for (const Node &node : r.nodes) {
			if (node.syspath == syspath)
				return &node;
		}
	}
	return nullptr;
}

void signal_readable(Remote &r)
{
	if (r.signalled || r.fifo_fd < 0)
		return;
	char c = 1;
	if (write(r.fifo_fd, &c, 1) != 1)
		abort();
	r.signalled = true;
}

void clear_readable(Remote &r)
{
	if (!r.signalled || r.gone)
		return;
	char c;
	while (read(r.fifo_fd, &c, 1) == 1) {
	}
	r.signalled = false;
}

// A new frame's time: now, and later than the remote's frame before, as
// the input core gives one time to all the events of a frame.
void next_stamp(Remote &r)
{
	struct timeval now;
	gettimeofday(&now, nullptr);
	if (timercmp(&now, &r.stamp, >)) {
		r.stamp = now;
	} else if (++r.stamp.tv_usec >= 1000000) {
		r.stamp.tv_sec++;
		r.stamp.tv_usec = 0;
	}
}

// One event into every reader's queue, as evdev queues it, at the time of
// the remote's latest frame: a full queue is dropped for SYN_DROPPED,
// followed by the newest event.
void push_event(Remote &r, unsigned short type, unsigned short code, int value)
{
	input_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.time = r.stamp;
	ev.type = type;
	ev.code = code;
	ev.value = value;
	if (r.queue.size() + 1 >= g_queue_size) {
		r.queue.clear();
		input_event drop = ev;
		drop.type = EV_SYN;
		drop.code = SYN_DROPPED;
		drop.value = 0;
		r.queue.push_back({drop, -r.handed - 1});
	}
	r.queue.push_back({ev, ++r.sent});
	signal_readable(r);
}

// Events at the remote's latest time, the key state following them.
void push_events(Remote &r, const std::vector<Event> &events)
{
	for (const Event &ev : events) {
		if (ev.type == EV_KEY) {
			if (ev.value)
				r.keys_down.insert(ev.code);
			else
				r.keys_down.erase(ev.code);
		}
		push_event(r, ev.type, ev.code, ev.value);
	}
}

// An input device below the HID device, with its event node; the core's
// node is the FIFO.
void add_input(Remote &r, const std::string &name, bool bCore)
{
	int n = g_next_input++;
	Node input = {
		r.syspath + "/input/input" + std::to_string(n), "input" + std::to_string(n), "input", "", "", name};
	Node event = {input.syspath + "/event" + std::to_string(n),
	              "event" + std::to_string(n),
	              "input",
	              "",
	              bCore ? r.fifo : "/dev/input/event" + std::to_string(n),
	              ""};
	r.nodes.push_back(input);
	r.nodes.push_back(event);
	if (r.present) {
		announce(input, "add");
		announce(event, "add");
	}
}

// Removes the input devices whose name is `name` (all of them when empty).
void remove_inputs(Remote &r, const std::string &name)
{
	for (size_t k = 0; k < r.nodes.size();) {
		Node &node = r.nodes[k];
		if (node.subsystem == "input" && node.sysname.compare(0, 5, "input") == 0 &&
		    (name.empty() || node.name == name)) {
			std::string prefix = node.syspath + "/";
			for (size_t j = 0; j < r.nodes.size();) {
				if (r.nodes[j].syspath.compare(0, prefix.size(), prefix) == 0) {
					if (r.present)
						announce(r.nodes[j], "remove");
					r.nodes.erase(r.nodes.begin() + (long)j);
					if (j < k)
						--k;
				} else {
					++j;
				}
			}
			if (r.present)
				announce(r.nodes[k], "remove");
			r.nodes.erase(r.nodes.begin() + (long)k);
		} else {
			++k;
		}
	}
}

// The name of an expansion's input device, as the driver gives it.
std::string extension_device(const std::string &ext)
{
	if (ext == "none" || ext == "unknown" || ext.empty())
		return "";
	if (ext == "nunchuk")
		return "Nintendo Wii Remote Nunchuk";
	if (ext == "classic")
		return "Nintendo Wii Remote Classic Controller";
	if (ext == "guitar")
		return "Nintendo Wii Remote Guitar";
	return "Nintendo Wii Remote " + ext;
}

bool has_core(const std::string &devtype)
{
	return devtype != "pending" && devtype != "balanceboard" && devtype != "procontroller" && devtype != "unknown";
}

void appear(Remote &r, bool bBound)
{
	r.present = true;
	r.bound = bBound;
	r.nodes[0].driver = bBound ? "wiimote" : "";
	announce(r.nodes[0], "add");
	if (bBound)
		announce(r.nodes[0], "bind");
}

void begin_removal(Remote &r)
{
	if (r.gone)
		return;
	bool bAny = !r.keys_down.empty();
	next_stamp(r);
	for (unsigned code : r.keys_down)
		push_event(r, EV_KEY, (unsigned short)code, 0);
	r.keys_down.clear();
	if (bAny)
		push_event(r, EV_SYN, SYN_REPORT, 1);
}

Remote *remote_at_fd(int fd)
{
	// A reader's descriptor may no longer be the node (hang_up()).
	for (libevdev *dev : g_readers) {
		if (dev->fd == fd && dev->remote >= 0 && dev->remote < (int)g_remotes.size())
			return &g_remotes[(size_t)dev->remote];
	}
	struct stat st;
	if (fstat(fd, &st) != 0)
		return nullptr;
	for (Remote &r : g_remotes) {
		struct stat fst;
		if (stat(r.fifo.c_str(), &fst) == 0 && fst.st_ino == st.st_ino && fst.st_dev == st.st_dev)
			return &r;
	}
	return nullptr;
}

Remote *remote_of(libevdev *dev)
{
	if (!dev || dev->remote < 0 || dev->remote >= (int)g_remotes.size())
		return nullptr;
	return &g_remotes[(size_t)dev->remote];
}

int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
	(void)st;
	(void)flag;
	(void)ftw;
	return remove(path) == 0 ? 0 : -1;
}

void remove_tree(const std::string &path)
{
	if (!path.empty() && nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS) != 0)
		fprintf(stderr, "driver_standin: could not remove %s\n", path.c_str());
}

void remove_root_at_exit()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	remove_tree(g_root);
	g_root.clear();
}

void forget_monitor_events(udev_monitor *mon)
{
	for (udev_device *d : mon->heard)
		free_device(d);
	mon->heard.clear();
	char c;
	while (read(mon->rfd, &c, 1) == 1) {
	}
}

} // namespace

void reset()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	for (Remote &r : g_remotes) {
		if (r.fifo_fd >= 0)
			close(r.fifo_fd);
	}
	g_remotes.clear();
	for (libevdev *dev : g_readers)
		dev->remote = -1;
	g_readers.clear();
	for (udev_monitor *mon : g_monitors) {
		mon->alive = false; // the library's monitors end with their search or its next connect
		forget_monitor_events(mon);
	}
	g_monitor_mode = MONITORS_ALL;
	g_null_hook = nullptr;
	g_queue_size = 64;
	g_read_calls = 0;
	g_monitor_receives = 0;
	remove_tree(g_root);
	g_root.clear();
}

int add_remote(bool bPresent)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (g_root.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/driver-standin-XXXXXX";
		std::vector<char> buf(pattern.begin(), pattern.end());
		buf.push_back('\0');
		if (!mkdtemp(buf.data()))
			die("could not make", pattern);
		g_root = buf.data();
		static bool bHooked = false;
		if (!bHooked && atexit(remove_root_at_exit) == 0)
			bHooked = true;
	}
	int i = (int)g_remotes.size();
	Remote r;
	r.stamp = {0, 0};
	r.sent = 0;
	r.handed = 0;
	r.frozen = false;
	r.handed_when_gone = -1;
	r.hung = false;
	r.fail_sync_err = 0;
	r.keys_only = false;
	char szName[64];
	snprintf(szName, sizeof(szName), "0005:057E:0306.%04X", i + 1);
	r.syspath = g_root + "/" + szName;
	char szAddr[32];
	snprintf(szAddr, sizeof(szAddr), "00:1F:32:A0:B1:%02X", i + 1);
	r.address = szAddr;
	if (mkdir(r.syspath.c_str(), 0755) != 0)
		die("could not make", r.syspath);
	write_text(r.syspath + "/uevent",
	           std::string("DRIVER=wiimote\nHID_ID=0005:0000057E:00000306\nHID_NAME=Nintendo RVL-CNT-01\n"
	                       "HID_PHYS=00:1a:7d:da:71:13\nHID_UNIQ=") +
	                   szAddr + "\nMODALIAS=hid:b0005g0000v0000057Ep00000306\n");
	r.devtype = "gen10";
	r.extension = "none";
	write_text(r.syspath + "/devtype", r.devtype + "\n");
	write_text(r.syspath + "/extension", r.extension + "\n");
	r.fifo = r.syspath + "/core-event";
	if (mkfifo(r.fifo.c_str(), 0660) != 0)
		die("could not make", r.fifo);
	r.fifo_fd = open(r.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (r.fifo_fd < 0)
		die("could not open", r.fifo);
	r.signalled = false;
	r.present = false;
	r.bound = true;
	r.gone = false;
	r.core = true;
	r.rumble = true;
	r.setup_arrival = false;
	r.fail_err = 0;
	r.seen = Observed();
	r.nodes.push_back({r.syspath, szName, "hid", bPresent ? "wiimote" : "", "", ""});
	for (int k = 0; k < 4; ++k) {
		std::string sysname = std::string(szName) + ":blue:p" + std::to_string(k);
		std::string dir = r.syspath + "/leds/" + sysname;
		if (mkdir((r.syspath + "/leds").c_str(), 0755) != 0 && errno != EEXIST)
			die("could not make", dir);
		if (mkdir(dir.c_str(), 0755) != 0)
			die("could not make", dir);
		write_text(dir + "/brightness", k == 0 ? "1\n" : "0\n"); // the driver lights LED 1
		r.nodes.push_back({dir, sysname, "leds", "", "", ""});
	}
	std::string battery = r.syspath + "/power_supply/wiimote_battery_" + r.address;
	if (mkdir((r.syspath + "/power_supply").c_str(), 0755) != 0 || mkdir(battery.c_str(), 0755) != 0)
		die("could not make", battery);
	write_text(battery + "/capacity", "100\n");
	r.nodes.push_back({battery, "wiimote_battery_" + r.address, "power_supply", "", "", ""});
	g_remotes.push_back(r);
	Remote &added = g_remotes.back();
	add_input(added, "Nintendo Wii Remote", true);
	add_input(added, "Nintendo Wii Remote Accelerometer", false);
	added.present = bPresent;
	return i;
}

void plug(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	appear(g_remotes.at((size_t)i), true);
}

void plug_unbound(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	appear(g_remotes.at((size_t)i), false);
}

void bind(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.bound = true;
	r.nodes[0].driver = "wiimote";
	announce(r.nodes[0], "bind");
}

void plug_during_monitor_setup(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).setup_arrival = true;
}

void begin_unplug(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	begin_removal(g_remotes.at((size_t)i));
}

void unplug(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	begin_removal(r);
	// evdev marks its readers dead: what they had queued is never read.
	r.gone = true;
	r.queue.clear();
	if (r.handed_when_gone < 0)
		r.handed_when_gone = r.handed;
	signal_readable(r);
	for (size_t k = r.nodes.size(); k-- > 0;)
		announce(r.nodes[k], "remove");
	r.present = false;
	r.core = false;
	std::string dir = r.syspath;
	// The attributes go with the device.
	unlink((dir + "/devtype").c_str());
	unlink((dir + "/extension").c_str());
}

bool send_keys(int i, const std::vector<Key> &keys)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	if (r.gone || r.hung || !r.core)
		return false;
	next_stamp(r);
	for (const Key &key : keys) {
		if (key.value)
			r.keys_down.insert(key.code);
		else
			r.keys_down.erase(key.code);
		push_event(r, EV_KEY, (unsigned short)key.code, key.value);
	}
	push_event(r, EV_SYN, SYN_REPORT, 0);
	return true;
}

bool send_events(int i, const std::vector<Event> &events)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	if (r.gone || r.hung || !r.core)
		return false;
	next_stamp(r);
	push_events(r, events);
	return true;
}

void send_events_during_read(int i, const std::vector<Event> &events)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).during_read = events;
}

void set_queue_size(int events)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_queue_size = (size_t)events;
}

void set_extension(int i, const char *szExtension)
{
	change_extension(i, szExtension, szExtension, false);
}

void change_extension(int i, const char *szExtension, const char *szMeanwhile, bool bAddFirst)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	std::string old = extension_device(r.extension);
	r.extension = szExtension;
	write_text(r.syspath + "/extension", std::string(szMeanwhile) + "\n");
	std::string now = extension_device(r.extension);
	if (bAddFirst && !now.empty())
		add_input(r, now, false);
	if (!old.empty())
		remove_inputs(r, old);
	if (!bAddFirst && !now.empty())
		add_input(r, now, false);
}

void settle_extension(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	write_text(r.syspath + "/extension", r.extension + "\n");
}

void finish_detection(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.devtype = "gen10";
	write_text(r.syspath + "/devtype", r.devtype + "\n");
	if (!r.core) {
		r.core = true;
		add_input(r, "Nintendo Wii Remote", true);
	}
}

void set_devtype(int i, const char *szDevtype)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.devtype = szDevtype;
	write_text(r.syspath + "/devtype", r.devtype + "\n");
	bool bCore = has_core(r.devtype);
	if (!bCore && r.core) {
		bool bPresent = r.present;
		r.present = false; // quietly
		remove_inputs(r, "");
		r.present = bPresent;
	}
	r.core = bCore;
}

void set_battery(int i, int percent)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	std::string path = r.syspath + "/power_supply/wiimote_battery_" + r.address + "/capacity";
	if (percent < 0)
		unlink(path.c_str());
	else
		write_text(path, std::to_string(percent) + "\n");
}

void set_rumble(int i, bool bRumble)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).rumble = bRumble;
}

void set_leds_writable(int i, bool bWritable)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	for (const Node &node : r.nodes) {
		if (node.subsystem != "leds")
			continue;
		// A folder in the file's place: no open for writing succeeds, root's
		// included.
		std::string path = node.syspath + "/brightness";
		if (bWritable) {
			rmdir(path.c_str());
			write_text(path, "0\n");
		} else {
			unlink(path.c_str());
			mkdir(path.c_str(), 0755);
		}
	}
}

void hang_up(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	if (r.gone || r.hung)
		return;
	r.hung = true;
	r.queue.clear();
	if (r.handed_when_gone < 0)
		r.handed_when_gone = r.handed;
	// In place of each reader's descriptor: a pipe that nobody writes to,
	// which poll() shows hung up.
	for (libevdev *dev : g_readers) {
		if (dev->remote != i)
			continue;
		int rfd, wfd;
		make_pipe(&rfd, &wfd);
		close(wfd);
		if (dup3(rfd, dev->fd, O_CLOEXEC) < 0)
			die("could not hang up", r.fifo);
		close(rfd);
	}
}

void fail_sync(int i, int err)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).fail_sync_err = err;
}

void fail_read(int i, int err)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.fail_err = err;
	signal_readable(r);
}

void set_monitor_mode(MonitorMode mode)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_monitor_mode = mode;
}

void on_udev_answer(std::function<bool(const char *szCall)> hook)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_null_hook = hook;
}

std::string syspath(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_remotes.at((size_t)i).syspath;
}

std::string address(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_remotes.at((size_t)i).address;
}

Observed observed(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	Observed seen = r.seen;
	for (const Node &node : r.nodes) {
		if (node.subsystem == "leds") {
			int k = node.sysname.back() - '0';
			seen.leds[k] = read_text(node.syspath + "/brightness").compare(0, 1, "1") == 0;
		}
	}
	seen.live_readers = 0;
	for (libevdev *dev : g_readers)
		seen.live_readers += dev->remote == i;
	return seen;
}

long events_sent(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_remotes.at((size_t)i).sent;
}

std::vector<long> syncs(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_remotes.at((size_t)i).syncs;
}

long handed_when_gone(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_remotes.at((size_t)i).handed_when_gone;
}

int read_calls()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_read_calls;
}

int monitor_receives()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_monitor_receives;
}

} // namespace driver_standin

using namespace driver_standin;

// --- libudev --------------------------------------------------------------

struct udev *udev_new(void)
{
	return &g_udev;
}

struct udev *udev_unref(struct udev *udev)
{
	(void)udev;
	return nullptr;
}

struct udev_monitor *udev_monitor_new_from_netlink(struct udev *udev, const char *name)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!udev || !name || strcmp(name, "udev") != 0 || g_monitor_mode != MONITORS_ALL ||
	    answers_null("udev_monitor_new_from_netlink"))
		return nullptr;
	udev_monitor *mon = new udev_monitor();
	mon->listening = false;
	mon->alive = true;
	make_pipe(&mon->rfd, &mon->wfd);
	g_monitors.push_back(mon);
	return mon;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor *mon, const char *subsystem,
                                                    const char *devtype)
{
	(void)devtype;
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!mon || !subsystem)
		return -EINVAL;
	mon->subsystems.push_back(subsystem);
	return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!mon)
		return -EINVAL;
	mon->listening = true;
	// Listening now: a remote that arrives at this moment is heard, and the
	// enumeration that follows lists it too.
	for (Remote &r : g_remotes) {
		if (r.setup_arrival) {
			r.setup_arrival = false;
			appear(r, true);
		}
	}
	return 0;
}

int udev_monitor_get_fd(struct udev_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return mon ? mon->rfd : -EINVAL;
}

struct udev_device *udev_monitor_receive_device(struct udev_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_monitor_receives++;
	if (!mon)
		return nullptr;
	char c;
	if (read(mon->rfd, &c, 1) != 1 || mon->heard.empty())
		return nullptr;
	udev_device *d = mon->heard.front();
	mon->heard.pop_front();
	if (answers_null("udev_monitor_receive_device")) {
		free_device(d);
		return nullptr;
	}
	return d;
}

struct udev_monitor *udev_monitor_unref(struct udev_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!mon)
		return nullptr;
	g_monitors.erase(std::remove(g_monitors.begin(), g_monitors.end(), mon), g_monitors.end());
	forget_monitor_events(mon);
	close(mon->rfd);
	close(mon->wfd);
	delete mon;
	return nullptr;
}

struct udev_enumerate *udev_enumerate_new(struct udev *udev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!udev || g_monitor_mode == MONITORS_NONE || answers_null("udev_enumerate_new"))
		return nullptr;
	return new udev_enumerate();
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate *e, const char *subsystem)
{
	if (!e || !subsystem)
		return -EINVAL;
	e->subsystems.push_back(subsystem);
	return 0;
}

int udev_enumerate_add_match_parent(struct udev_enumerate *e, struct udev_device *parent)
{
	if (!e || !parent)
		return -EINVAL;
	e->parent = parent->syspath;
	return 0;
}

int udev_enumerate_scan_devices(struct udev_enumerate *e)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!e)
		return -EINVAL;
	std::vector<std::string> names;
	for (Remote &r : g_remotes) {
		if (!r.present)
			continue;
		for (const Node &node : r.nodes) {
			if (!e->subsystems.empty() && std::find(e->subsystems.begin(), e->subsystems.end(),
			                                        node.subsystem) == e->subsystems.end())
				continue;
			if (!e->parent.empty() && node.syspath != e->parent &&
			    node.syspath.compare(0, e->parent.size() + 1, e->parent + "/") != 0)
				continue;
			names.push_back(node.syspath);
		}
	}
	std::sort(names.begin(), names.end());
	for (udev_list_entry *entry : e->entries)
		delete entry;
	e->entries.clear();
	for (const std::string &name : names)
		e->entries.push_back(new udev_list_entry{name, nullptr});
	for (size_t k = 0; k + 1 < e->entries.size(); ++k)
		e->entries[k]->next = e->entries[k + 1];
	return 0;
}

struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *e)
{
	return e && !e->entries.empty() ? e->entries.front() : nullptr;
}

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *entry)
{
	return entry ? entry->next : nullptr;
}

const char *udev_list_entry_get_name(struct udev_list_entry *entry)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!entry || answers_null("udev_list_entry_get_name"))
		return nullptr;
	return entry->name.c_str();
}

struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *e)
{
	if (!e)
		return nullptr;
	for (udev_list_entry *entry : e->entries)
		delete entry;
	delete e;
	return nullptr;
}

struct udev_device *udev_device_new_from_syspath(struct udev *udev, const char *syspath)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!udev || !syspath || answers_null("udev_device_new_from_syspath"))
		return nullptr;
	const Node *node = find_node(syspath);
	return node ? snapshot(*node, nullptr) : nullptr;
}

struct udev_device *udev_device_unref(struct udev_device *d)
{
	free_device(d);
	return nullptr;
}

namespace {

// A getter's answer: NULL when the device has none, or when the hook says
// the device went away in between.
const char *answer(const char *szCall, bool bHas, const std::string &value)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!bHas || answers_null(szCall))
		return nullptr;
	return value.c_str();
}

} // namespace

const char *udev_device_get_syspath(struct udev_device *d)
{
	return d ? answer("udev_device_get_syspath", true, d->syspath) : nullptr;
}

const char *udev_device_get_sysname(struct udev_device *d)
{
	return d ? answer("udev_device_get_sysname", true, d->sysname) : nullptr;
}

const char *udev_device_get_subsystem(struct udev_device *d)
{
	return d ? answer("udev_device_get_subsystem", true, d->subsystem) : nullptr;
}

const char *udev_device_get_driver(struct udev_device *d)
{
	return d ? answer("udev_device_get_driver", d->has_driver, d->driver) : nullptr;
}

const char *udev_device_get_devnode(struct udev_device *d)
{
	return d ? answer("udev_device_get_devnode", d->has_devnode, d->devnode) : nullptr;
}

const char *udev_device_get_action(struct udev_device *d)
{
	return d ? answer("udev_device_get_action", !d->action.empty(), d->action) : nullptr;
}

const char *udev_device_get_sysattr_value(struct udev_device *d, const char *sysattr)
{
	if (!d || !sysattr || strcmp(sysattr, "name") != 0)
		return nullptr;
	return answer("udev_device_get_sysattr_value", !d->name.empty(), d->name);
}

const char *udev_device_get_property_value(struct udev_device *d, const char *key)
{
	if (!d || !key || strcmp(key, "NAME") != 0)
		return nullptr;
	return answer("udev_device_get_property_value", !d->quoted_name.empty(), d->quoted_name);
}

struct udev_device *udev_device_get_parent(struct udev_device *d)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!d || answers_null("udev_device_get_parent"))
		return nullptr;
	if (!d->parent) {
		const Node *node = find_node(d->parent_path);
		if (!node)
			return nullptr;
		d->parent = snapshot(*node, nullptr);
	}
	return d->parent;
}

// --- libevdev -------------------------------------------------------------

int libevdev_new_from_fd(int fd, struct libevdev **dev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at_fd(fd);
	if (!r || r->gone || !r->core)
		return -ENODEV;
	libevdev *d = new libevdev();
	d->remote = (int)(r - g_remotes.data());
	d->fd = fd;
	for (unsigned code : r->keys_down)
		d->keys[code] = 1;
	// A new reader's queue starts empty.
	r->queue.clear();
	r->handed = r->sent;
	r->frozen = false;
	clear_readable(*r);
	g_readers.push_back(d);
	*dev = d;
	return 0;
}

void libevdev_free(struct libevdev *dev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!dev)
		return;
	Remote *r = remote_of(dev);
	if (r && r->handed_when_gone < 0)
		r->handed_when_gone = r->handed;
	g_readers.erase(std::remove(g_readers.begin(), g_readers.end(), dev), g_readers.end());
	delete dev;
}

namespace {

// A read of the remote's core device, by libevdev or past it, begins:
// counted, and failed (-errno) for a remote that is gone or as the test
// asked; 0 to go on.
int begin_read(driver_standin::Remote *r)
{
	g_read_calls++;
	if (!r || r->gone)
		return -ENODEV;
	if (r->hung)
		return -EAGAIN;
	if (r->fail_err) {
		int err = r->fail_err;
		r->fail_err = 0;
		if (r->queue.empty())
			clear_readable(*r);
		return -err;
	}
	return 0;
}

// libevdev's sync: what the device still holds is dropped, and the changes
// from libevdev's view of the keys to the kernel's state are handed out,
// closed by a SYN_REPORT at the time of the remote's latest frame.
void begin_sync(libevdev *dev, driver_standin::Remote *r)
{
	r->queue.clear();
	r->syncs.push_back(r->handed);
	r->handed = r->sent; // the state handed out now follows every event sent
	r->frozen = false;
	input_event e;
	memset(&e, 0, sizeof(e));
	e.time = r->stamp;
	for (unsigned code : kCoreKeys) {
		int now = r->keys_down.count(code) ? 1 : 0;
		int before = dev->keys.count(code) ? dev->keys[code] : 0;
		if ((now != 0) == (before != 0))
			continue;
		dev->keys[code] = now;
		input_event change = e;
		change.type = EV_KEY;
		change.code = (unsigned short)code;
		change.value = now;
		dev->sync.push_back(change);
	}
	if (!dev->sync.empty()) {
		input_event report = e;
		report.type = EV_SYN;
		report.code = SYN_REPORT;
		dev->sync.push_back(report);
	}
	clear_readable(*r);
}

} // namespace

// The library reads the device itself (evdev_read_events); libevdev only
// brings its view of the keys back after a drop.  So only the sync mode is
// here: a normal read fails, and shows in the tests at once.
int libevdev_next_event(struct libevdev *dev, unsigned int flags, struct input_event *ev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (int rc = begin_read(r))
		return rc;
	if (flags & LIBEVDEV_READ_FLAG_FORCE_SYNC) {
		if (int err = r->fail_sync_err) {
			r->fail_sync_err = 0;
			return -err;
		}
		begin_sync(dev, r);
		return LIBEVDEV_READ_STATUS_SYNC;
	}
	if (!(flags & LIBEVDEV_READ_FLAG_SYNC))
		return -ENOSYS;
	if (!dev->sync.empty()) {
		*ev = dev->sync.front();
		dev->sync.pop_front();
		return LIBEVDEV_READ_STATUS_SYNC;
	}
	return -EAGAIN;
}

int libevdev_get_event_value(const struct libevdev *dev, unsigned int type, unsigned int code)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (!dev || type != EV_KEY)
		return 0;
	auto it = dev->keys.find(code);
	return it == dev->keys.end() ? 0 : it->second;
}

// --- evdev_io ---------------------------------------------------------------

// Hands out the remote's queue as evdev does, past libevdev: its view of the
// keys stays where it was.
int evdev_read_events(int fd, struct input_event *ev, int max)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at_fd(fd);
	if (int rc = begin_read(r))
		return rc;
	if (r->queue.empty()) {
		clear_readable(*r);
		return -EAGAIN;
	}
	int n = 0;
	while (n < max && !r->queue.empty()) {
		const Queued &q = r->queue.front();
		ev[n++] = q.ev;
		// After a SYN_DROPPED, the reader resyncs: what it is handed until
		// then is not acted on.
		if (q.number < 0) {
			r->handed = -q.number - 1;
			r->frozen = true;
		} else if (q.ev.type == EV_SYN && q.ev.code == SYN_DROPPED) {
			r->handed = q.number;
			r->frozen = true;
		} else if (!r->frozen) {
			r->handed = q.number;
		}
		r->queue.pop_front();
	}
	if (r->queue.empty())
		clear_readable(*r);
	std::vector<Event> during;
	during.swap(r->during_read);
	push_events(*r, during);
	return n;
}

int evdev_rumble_upload(int fd)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at_fd(fd);
	return r && r->rumble && !r->gone ? 0 : -1;
}

bool evdev_read_keys_only(int fd)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at_fd(fd);
	if (!r || r->gone)
		return false;
	r->keys_only = true;
	return true;
}

bool evdev_rumble_play(int fd, int id, bool on)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at_fd(fd);
	if (!r || r->gone || id != 0)
		return false;
	r->seen.rumble.push_back(on);
	r->seen.rumble_writable = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
	// evdev hands the EV_FF event on to its readers, with the driver's next
	// frame, unless their mask leaves it out.
	if (!r->keys_only) {
		next_stamp(*r);
		push_event(*r, EV_FF, (unsigned short)id, on ? 1 : 0);
		push_event(*r, EV_SYN, SYN_REPORT, 0);
	}
	return true;
}
