#include "xwii_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <xwiimote.h>

// Stand-in objects.  They live in the global namespace because libxwiimote
// declares them there.
struct xwii_iface {
	int remote;
	int rfd;
	int wfd;
	bool watched;
	unsigned opened;
	bool writable;
};

struct xwii_monitor {
	bool hotplug;
	std::vector<std::string> enumeration;
	size_t next;
	bool enumerated;
	int rfd;
	int wfd;
	std::deque<std::string> heard; // one per byte in the pipe; "" is an event passed on as nothing
};

namespace xwii_standin {
namespace {

// A dispatch of this type fails instead of returning an event.
const unsigned kFailEvent = 0xfa11;

struct Remote {
	std::string syspath;
	std::string address;
	bool present;
	bool gone; // the driver is removing it: its attributes are gone
	bool core_node;
	bool writable;
	bool leds_writable;
	bool setup_arrival; // appears during the next hot-plug monitor's set-up
	std::string devtype;
	std::string extension;
	int battery;
	std::set<unsigned> keys_down; // as the input core sees them
	Observed seen;
	std::vector<xwii_iface *> ifaces;
};

std::mutex g_mutex;
std::vector<Remote> g_remotes;
std::vector<xwii_monitor *> g_monitors;
// Of remotes forgotten by reset(), kept for records that still point at them;
// never destroyed.
std::vector<xwii_iface *> &g_orphans = *new std::vector<xwii_iface *>;
MonitorMode g_monitor_mode = MONITORS_ALL;
int g_dispatch_calls = 0;
int g_monitor_polls = 0;
std::string g_root;

[[noreturn]] void die(const char *szWhat, const std::string &path)
{
	fprintf(stderr, "xwii_standin: %s %s: %s\n", szWhat, path.c_str(), strerror(errno));
	abort();
}

// The remotes' folders are what the library reads their addresses from: one
// that went away behind the stand-in's back (a hand clean-up of the
// temporary folder while a test runs) would pass for a library fault.
void check_root()
{
	struct stat st;
	if (!g_root.empty() && stat(g_root.c_str(), &st) != 0)
		die("the remotes' folder was removed from outside the test:", g_root);
}

// Takes an object out of the list that holds it.
template <class T> void forget(std::vector<T *> &list, T *item)
{
	auto it = std::find(list.begin(), list.end(), item);
	if (it != list.end())
		list.erase(it);
}

void make_pipe(int *rfd, int *wfd)
{
	int fds[2];
	if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
		abort();
	*rfd = fds[0];
	*wfd = fds[1];
}

void write_event(xwii_iface *dev, const struct xwii_event &ev)
{
	if (write(dev->wfd, &ev, sizeof(ev)) != (ssize_t)sizeof(ev))
		abort();
}

void write_key(xwii_iface *dev, unsigned code, unsigned state, struct timeval t)
{
	struct xwii_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.time = t;
	ev.type = XWII_EVENT_KEY;
	ev.v.key.code = code;
	ev.v.key.state = state;
	write_event(dev, ev);
}

void write_watch(Remote &r)
{
	struct xwii_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = XWII_EVENT_WATCH;
	for (xwii_iface *dev : r.ifaces) {
		if (dev->watched || (dev->opened & XWII_IFACE_CORE))
			write_event(dev, ev);
	}
}

// The driver's removal as far as the core input device is still there: the
// devtype and extension attributes go first; then the input core, as it
// unregisters the device, releases every key still down, in one report of
// its own time.
void begin_removal(Remote &r)
{
	if (r.gone)
		return;
	r.present = false;
	r.gone = true;
	struct timeval now;
	gettimeofday(&now, nullptr);
	for (unsigned code : r.keys_down) {
		for (xwii_iface *dev : r.ifaces) {
			if (dev->opened & XWII_IFACE_CORE)
				write_key(dev, code, 0, now);
		}
	}
	r.keys_down.clear();
}

void announce(Remote &r, bool bQuietly)
{
	r.present = true;
	for (xwii_monitor *mon : g_monitors) {
		if (!mon->hotplug)
			continue;
		mon->heard.push_back(bQuietly ? std::string() : r.syspath);
		char c = 1;
		if (write(mon->wfd, &c, 1) != 1)
			abort();
	}
}

Remote *remote_at(const char *syspath)
{
	for (Remote &r : g_remotes) {
		if (r.syspath == syspath)
			return &r;
	}
	return nullptr;
}

Remote *remote_of(xwii_iface *dev)
{
	if (!dev || dev->remote < 0 || dev->remote >= (int)g_remotes.size())
		return nullptr;
	return &g_remotes[(size_t)dev->remote];
}

void count_ifaces(Remote &r)
{
	r.seen.live_ifaces = (int)r.ifaces.size();
	r.seen.watched_ifaces = 0;
	for (xwii_iface *dev : r.ifaces)
		r.seen.watched_ifaces += dev->watched;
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
		fprintf(stderr, "xwii_standin: could not remove %s\n", path.c_str());
}

// The remotes' folders go with the process, reset() or not.
void remove_root_at_exit()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	remove_tree(g_root);
	g_root.clear();
}

} // namespace

void reset()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	for (Remote &r : g_remotes) {
		for (xwii_iface *dev : r.ifaces) {
			close(dev->rfd);
			close(dev->wfd);
			dev->rfd = dev->wfd = -1;
			dev->remote = -1;
			g_orphans.push_back(dev);
		}
	}
	g_remotes.clear();
	for (xwii_monitor *mon : g_monitors)
		mon->hotplug = false; // the library's monitors end with their search
	g_monitor_mode = MONITORS_ALL;
	g_dispatch_calls = 0;
	g_monitor_polls = 0;
	check_root();
	remove_tree(g_root);
	g_root.clear();
}

int add_remote(bool bPresent)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	if (g_root.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/xwii-standin-XXXXXX";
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
	char szName[64];
	snprintf(szName, sizeof(szName), "0005:057E:0306.%04X", i + 1);
	r.syspath = g_root + "/" + szName;
	char szAddr[32];
	snprintf(szAddr, sizeof(szAddr), "00:1F:32:A0:B1:%02X", i + 1);
	r.address = szAddr;
	check_root();
	if (mkdir(r.syspath.c_str(), 0755) != 0)
		die("could not make", r.syspath);
	std::string uevent = r.syspath + "/uevent";
	FILE *file = fopen(uevent.c_str(), "w");
	if (!file)
		die("could not open", uevent);
	bool bWritten = fprintf(file,
	                        "DRIVER=wiimote\nHID_ID=0005:0000057E:00000306\nHID_NAME=Nintendo RVL-CNT-01\n"
	                        "HID_PHYS=00:1a:7d:da:71:13\nHID_UNIQ=%s\nMODALIAS=hid:b0005g0000v0000057Ep00000306\n",
	                        szAddr) > 0;
	if (fclose(file) != 0 || !bWritten)
		die("could not write", uevent);
	r.present = bPresent;
	r.gone = false;
	r.core_node = true;
	r.writable = true;
	r.leds_writable = true;
	r.setup_arrival = false;
	r.devtype = "gen10";
	r.extension = "none";
	r.battery = 100;
	r.seen = Observed();
	g_remotes.push_back(r);
	return i;
}

void plug(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	announce(g_remotes.at((size_t)i), false);
}

void plug_quietly(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	announce(g_remotes.at((size_t)i), true);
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
	r.core_node = false;
	write_watch(r);
}

void send_keys(int i, const std::vector<Key> &keys, struct timeval t)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	for (const Key &key : keys) {
		if (key.state)
			r.keys_down.insert(key.code);
		else
			r.keys_down.erase(key.code);
	}
	for (xwii_iface *dev : r.ifaces) {
		if (!(dev->opened & XWII_IFACE_CORE))
			continue;
		for (const Key &key : keys)
			write_key(dev, key.code, key.state, t);
	}
}

void set_extension(int i, const char *szExtension)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.extension = szExtension;
	write_watch(r);
}

void finish_detection(int i)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.devtype = "gen10";
	r.core_node = true;
	write_watch(r);
}

void set_devtype(int i, const char *szDevtype)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	r.devtype = szDevtype;
	r.core_node = r.devtype != "pending" && r.devtype != "balanceboard" && r.devtype != "procontroller" &&
	              r.devtype != "unknown";
}

void set_battery(int i, int percent)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).battery = percent;
}

void set_writable(int i, bool bWritable)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).writable = bWritable;
}

void set_leds_writable(int i, bool bWritable)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_remotes.at((size_t)i).leds_writable = bWritable;
}

void fail_dispatch(int i, int err)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote &r = g_remotes.at((size_t)i);
	struct xwii_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = kFailEvent;
	ev.v.key.code = (unsigned)-err;
	for (xwii_iface *dev : r.ifaces)
		write_event(dev, ev);
}

void set_monitor_mode(MonitorMode mode)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_monitor_mode = mode;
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
	count_ifaces(r);
	return r.seen;
}

int dispatch_calls()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_dispatch_calls;
}

int monitor_polls()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_monitor_polls;
}

} // namespace xwii_standin

using namespace xwii_standin;

// --- the libxwiimote calls ----------------------------------------------

struct xwii_monitor *xwii_monitor_new(bool poll, bool direct)
{
	(void)direct;
	std::lock_guard<std::mutex> lock(g_mutex);
	if (g_monitor_mode == MONITORS_NONE || (poll && g_monitor_mode == MONITORS_NO_HOTPLUG))
		return nullptr;
	xwii_monitor *mon = new xwii_monitor();
	mon->hotplug = poll;
	mon->next = 0;
	mon->enumerated = false;
	mon->rfd = mon->wfd = -1;
	for (Remote &r : g_remotes) {
		if (r.present)
			mon->enumeration.push_back(r.syspath);
	}
	if (poll) {
		// Enumerated, not listening yet.
		for (Remote &r : g_remotes) {
			if (r.setup_arrival) {
				r.setup_arrival = false;
				r.present = true;
			}
		}
		make_pipe(&mon->rfd, &mon->wfd);
		g_monitors.push_back(mon);
	}
	return mon;
}

void xwii_monitor_unref(struct xwii_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Every search ends here, after the library has read the remotes' files.
	check_root();
	if (!mon)
		return;
	forget(g_monitors, mon);
	if (mon->rfd >= 0) {
		close(mon->rfd);
		close(mon->wfd);
	}
	delete mon;
}

int xwii_monitor_get_fd(struct xwii_monitor *mon, bool blocking)
{
	(void)blocking;
	std::lock_guard<std::mutex> lock(g_mutex);
	return mon && mon->hotplug ? mon->rfd : -1;
}

char *xwii_monitor_poll(struct xwii_monitor *mon)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_monitor_polls++;
	if (!mon)
		return nullptr;
	if (!mon->enumerated) {
		if (mon->next < mon->enumeration.size())
			return strdup(mon->enumeration[mon->next++].c_str());
		mon->enumerated = true;
		return nullptr;
	}
	if (!mon->hotplug || mon->rfd < 0)
		return nullptr;
	char c;
	while (read(mon->rfd, &c, 1) == 1) {
		if (mon->heard.empty())
			continue;
		std::string path = mon->heard.front();
		mon->heard.pop_front();
		if (!path.empty())
			return strdup(path.c_str());
	}
	return nullptr;
}

int xwii_iface_new(struct xwii_iface **dev, const char *syspath)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_at(syspath);
	if (!r || !r->present || r->gone)
		return -ENODEV;
	xwii_iface *d = new xwii_iface();
	d->remote = (int)(r - g_remotes.data());
	d->watched = false;
	d->opened = 0;
	d->writable = false;
	make_pipe(&d->rfd, &d->wfd);
	r->ifaces.push_back(d);
	*dev = d;
	return 0;
}

void xwii_iface_unref(struct xwii_iface *dev)
{
	if (!dev)
		return;
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	forget(r ? r->ifaces : g_orphans, dev);
	if (dev->rfd >= 0) {
		close(dev->rfd);
		close(dev->wfd);
	}
	delete dev;
}

int xwii_iface_get_fd(struct xwii_iface *dev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return dev->rfd;
}

int xwii_iface_watch(struct xwii_iface *dev, bool watch)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	dev->watched = watch;
	return 0;
}

int xwii_iface_open(struct xwii_iface *dev, unsigned int ifaces)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (!r)
		return -ENODEV;
	r->seen.requested |= ifaces;
	unsigned wanted = ifaces & XWII_IFACE_ALL & ~dev->opened;
	int err = 0;
	if (wanted & XWII_IFACE_CORE) {
		bool bWritable = (ifaces & XWII_IFACE_WRITABLE) != 0;
		if (r->gone || !r->core_node) {
			err = -ENODEV;
		} else if (bWritable && !r->writable) {
			err = -EACCES;
		} else {
			dev->opened |= XWII_IFACE_CORE;
			dev->writable = bWritable;
			r->seen.opened_writable = bWritable;
		}
	}
	if (wanted & ~(unsigned)XWII_IFACE_CORE)
		err = -ENODEV; // this stand-in has no other interfaces
	return err;
}

void xwii_iface_close(struct xwii_iface *dev, unsigned int ifaces)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	dev->opened &= ~ifaces;
}

unsigned int xwii_iface_opened(struct xwii_iface *dev)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return dev->opened;
}

int xwii_iface_dispatch(struct xwii_iface *dev, struct xwii_event *ev, size_t size)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_dispatch_calls++;
	struct xwii_event in;
	ssize_t got = read(dev->rfd, &in, sizeof(in));
	if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return -EAGAIN;
	if (got != (ssize_t)sizeof(in))
		return -EIO;
	if (in.type == kFailEvent)
		return -(int)in.v.key.code;
	Remote *r = remote_of(dev);
	// The library finds a closed core device as a watch event, after which the
	// core interface is no longer open.
	if (in.type == XWII_EVENT_WATCH && r && (r->gone || !r->core_node))
		dev->opened &= ~(unsigned)XWII_IFACE_CORE;
	memcpy(ev, &in, size < sizeof(in) ? size : sizeof(in));
	return 0;
}

int xwii_iface_rumble(struct xwii_iface *dev, bool on)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (!r || !(dev->opened & XWII_IFACE_CORE))
		return -ENODEV;
	if (!dev->writable)
		return -EBADF;
	r->seen.rumble.push_back(on);
	return 0;
}

int xwii_iface_set_led(struct xwii_iface *dev, unsigned int led, bool state)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (!r || r->gone || r->devtype == "pending")
		return -ENODEV;
	if (!r->leds_writable)
		return -EACCES;
	if (led < XWII_LED1 || led > XWII_LED4)
		return -EINVAL;
	r->seen.leds[led - XWII_LED1] = state;
	r->seen.led_writes++;
	return 0;
}

int xwii_iface_get_battery(struct xwii_iface *dev, uint8_t *capacity)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (!r || r->gone || r->battery < 0)
		return -ENODEV;
	*capacity = (uint8_t)r->battery;
	return 0;
}

namespace {

// A text attribute of the remote's HID device, as libxwiimote hands it out:
// a copy for the caller to free; unreadable once the driver removes the
// remote.
int read_attribute(xwii_iface *dev, std::string Remote::*attribute, char **out)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Remote *r = remote_of(dev);
	if (!r || r->gone)
		return -ENODEV;
	*out = strdup((r->*attribute).c_str());
	return 0;
}

} // namespace

int xwii_iface_get_devtype(struct xwii_iface *dev, char **devtype)
{
	return read_attribute(dev, &Remote::devtype, devtype);
}

int xwii_iface_get_extension(struct xwii_iface *dev, char **extension)
{
	return read_attribute(dev, &Remote::extension, extension);
}
