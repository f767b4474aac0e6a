// wiiuse_linux - the controller library over the kernel's hid-wiimote driver.
//
// The kernel pairs nothing and searches for nothing: a remote that is
// connected over Bluetooth shows up as a HID device bound to the driver
// "wiimote".  Once the driver has detected the device type (its `devtype`
// attribute is no longer "pending"), the HID device has children: the core
// input device "Nintendo Wii Remote" (the buttons, and the rumble as a
// memless force-feedback effect), the player LEDs (leds class, names ending
// in ":blue:p0" to ":blue:p3") and the battery (power_supply); its
// `extension` attribute names the plugged expansion, and each expansion
// brings an input device of its own.
//
// libudev finds these devices (udev_discovery) and follows them with a
// monitor.  The core input device's events are read with plain reads
// (evdev_io); libevdev holds its state and brings it back after
// SYN_DROPPED, when evdev has lost events for a reader that fell behind.
// Every value libudev returns may be NULL while a device goes away, and is
// checked.  A remote that goes away is seen by the read of its core device
// (ENODEV, or POLLHUP/POLLERR), with no look at sysfs on the way.  What the
// events mean for the records is in remote_logic.
//
// The wiiuse_ calls are the front end's (front_end.h); this file defines
// its hooks.  Each record handed out by wiiuse_init() is the first member of
// a slot that also holds the slot's device; the caller's pointer is the
// slot's.
#include "wiiuse.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "bluez_search.h"
#include "evdev_io.h"
#include "front_end.h"
#include "remote_logic.h"
#include "udev_discovery.h"
#include "wiiuse_cleanup.h"

namespace {

// How long wiiuse_connect() waits for remotes whose detection by the driver
// has not finished (their core input device does not exist yet).
const int kDetectWaitMs = 3000;
// Without a hot-plug monitor, the search enumerates again this often.
const int kRescanMs = 500;
// How long a held frame waits (remote_read_paused()) before it is a report:
// one of releases that may be the input core's release as the remote goes
// away waits for the device to hang up, which the core does right after
// that frame; the first part of a cut report waits for its rest (a report
// of exactly 8 changes has none).  Anything read from the device ends the
// wait at once.
const int kReleaseGraceMs = 50;
const int kCutRestMs = 2;
// The room a read from a device needs in the queue: one event read, and a
// frame held from before; or the button word after a drop.
const int kReadReserve = 2;
// Events one read takes at most.
const int kReadEvents = 64;

// The driver's names.
const char kCoreName[] = "Nintendo Wii Remote";
const char kLedSuffix[] = ":blue:p"; // then the LED's index, 0 to 3

struct slot {
	wiimote_t rec;          // first: the caller's record pointer is the slot's
	char *syspath;          // the HID device bound by the search; NULL when none
	int fd;                 // the core input device; -1 when not open
	struct libevdev *evdev; // reads fd; NULL when not open
	int ff_id;              // the rumble effect; -1 when none
	bool detecting;         // the driver is still detecting the remote
	bool more;              // the queue filled before the device was read to its end
	long long held_due;     // now_us() when a held frame is a report; -1: none
	bool leds_set;          // wiiuse_set_leds() was called
	char *led_paths[4];     // the LEDs' brightness files, NULL where unknown
	struct remote_logic logic;
};

// The monitor of the remotes' input devices that the poll watches; it goes
// with the process.
struct udev_monitor *g_watch = nullptr;
int g_watch_fd = -1; // g_watch's, kept: the poll of every report needs it

slot *slot_of(wiimote *wm)
{
	return reinterpret_cast<slot *>(wm);
}

// The monotonic clock in microseconds: deadlines kept in milliseconds would
// end a wait up to a millisecond early.
long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

char *join_path(const char *dir, const char *name)
{
	size_t len = strlen(dir) + 1 + strlen(name) + 1;
	char *path = static_cast<char *>(malloc(len));
	if (path)
		snprintf(path, len, "%s/%s", dir, name);
	return path;
}

// Reads a sysfs attribute, its line end cut off.  False when unreadable.
bool read_attr(const char *dir, const char *name, char *szValue, size_t size)
{
	char szPath[4096];
	if ((size_t)snprintf(szPath, sizeof(szPath), "%s/%s", dir, name) >= sizeof(szPath))
		return false;
	int fd = open(szPath, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n;
	do
		n = read(fd, szValue, size - 1);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n < 0)
		return false;
	szValue[n] = '\0';
	szValue[strcspn(szValue, "\n")] = '\0';
	return true;
}

bool write_file(const char *path, const char *szValue)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t len = strlen(szValue);
	ssize_t n;
	do
		n = write(fd, szValue, len);
	while (n < 0 && errno == EINTR);
	close(fd);
	return n == (ssize_t)len;
}

bool has_prefix(const char *s, const char *prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

// --- search ---------------------------------------------------------------

// Binds the device at `path` to the first free slot, unless it is bound
// already or every slot is taken.
void bind_device(wiimote **wm, int n, const char *path)
{
	slot *free_slot = nullptr;
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (s->syspath && strcmp(s->syspath, path) == 0)
			return;
		if (!s->syspath && !free_slot)
			free_slot = s;
	}
	if (free_slot)
		free_slot->syspath = strdup(path);
}

// One enumeration of the HID devices the driver has bound right now.
void enumerate_devices(wiimote **wm, int n)
{
	struct slots {
		wiimote **wm;
		int n;
	} all = {wm, n};
	udev_each_remote(
		[](void *ctx, const char *path) {
			slots *a = static_cast<slots *>(ctx);
			bind_device(a->wm, a->n, path);
		},
		&all);
}

// Ends the Bluetooth search, telling it which remotes are bound, so that it
// can drop what it paired and nobody uses.
void finish_bluez(struct bluez_search *bz, wiimote **wm, int n)
{
	const int kMaxBound = 64;
	char szAddrs[kMaxBound][32];
	const char *addrs[kMaxBound];
	int n_bound = 0;
	for (int i = 0; i < n && n_bound < kMaxBound; ++i) {
		slot *s = slot_of(wm[i]);
		if (s->syspath && udev_hid_address(s->syspath, szAddrs[n_bound], sizeof(szAddrs[n_bound]))) {
			addrs[n_bound] = szAddrs[n_bound];
			n_bound++;
		}
	}
	bluez_search_finish(bz, addrs, n_bound);
}

// The search's poll set: the hot-plug monitor's fd (mon_fd, -1: none) and
// the Bluetooth search's, where each has one; mon and bz are their indexes
// in fds, -1 where absent.
struct search_poll {
	struct pollfd fds[2];
	int count;
	int mon;
	int bz;
};

search_poll build_search_poll(int mon_fd, struct bluez_search *bz)
{
	search_poll p = {};
	p.mon = p.bz = -1;
	if (mon_fd >= 0) {
		p.fds[p.count] = {mon_fd, POLLIN, 0};
		p.mon = p.count++;
	}
	int bz_fd = bz ? bluez_search_fd(bz) : -1;
	if (bz_fd >= 0) {
		p.fds[p.count] = {bz_fd, bluez_search_events(bz), 0};
		p.bz = p.count++;
	}
	return p;
}

// How long the search's poll may wait from `now`: to the deadline, to the
// next enumeration where there is no monitor (!has_monitor), and to the
// Bluetooth search's time-out, whose time it leaves in *bz_due (-1: none).
int search_wait(long long deadline, long long now, bool has_monitor, struct bluez_search *bz, long long *bz_due)
{
	long long wait = ms_until(deadline, now);
	if (!has_monitor && wait > kRescanMs)
		wait = kRescanMs;
	int bz_timeout = bz ? bluez_search_timeout_ms(bz) : -1;
	*bz_due = bz_timeout >= 0 ? now + (long long)bz_timeout * 1000 : -1;
	if (bz_timeout >= 0 && bz_timeout < wait)
		wait = bz_timeout;
	return (int)wait;
}

// --- devices --------------------------------------------------------------

void write_leds(slot *s)
{
	for (int i = 0; i < 4; ++i) {
		if (s->led_paths[i])
			write_file(s->led_paths[i], (s->rec.leds & (WIIMOTE_LED_1 << i)) ? "1" : "0");
	}
}

void forget_leds(slot *s)
{
	for (int i = 0; i < 4; ++i) {
		free(s->led_paths[i]);
		s->led_paths[i] = nullptr;
	}
}

// One child of the remote's HID device: the core input device's event node
// (into *core_node, ours to free), an LED or the battery.
void take_child(slot *s, struct udev_device *dev, char **core_node, char **battery)
{
	const char *subsystem = udev_device_get_subsystem(dev);
	const char *sysname = udev_device_get_sysname(dev);
	const char *path = udev_device_get_syspath(dev);
	if (!subsystem || !sysname || !path)
		return;
	if (strcmp(subsystem, "input") == 0 && has_prefix(sysname, "event") && !*core_node) {
		struct udev_device *input = udev_device_get_parent(dev); // owned by dev
		const char *name = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
		const char *node = udev_device_get_devnode(dev);
		if (name && node && strcmp(name, kCoreName) == 0)
			*core_node = strdup(node);
	} else if (strcmp(subsystem, "leds") == 0) {
		const char *suffix = strstr(sysname, kLedSuffix);
		if (!suffix)
			return;
		suffix += strlen(kLedSuffix);
		if (suffix[0] >= '0' && suffix[0] <= '3' && suffix[1] == '\0' && !s->led_paths[suffix[0] - '0'])
			s->led_paths[suffix[0] - '0'] = join_path(path, "brightness");
	} else if (strcmp(subsystem, "power_supply") == 0 && !*battery) {
		*battery = strdup(path);
	}
}

// Lists the remote's children.  Returns the core input device's event node
// (ours to free), or NULL when it has none (yet).
char *find_children(slot *s, char **battery)
{
	struct found {
		slot *s;
		char *core_node;
		char **battery;
	} f = {s, nullptr, battery};
	forget_leds(s);
	udev_each_child(
		s->syspath,
		[](void *ctx, struct udev_device *dev) {
			found *p = static_cast<found *>(ctx);
			take_child(p->s, dev, &p->core_node, p->battery);
		},
		&f);
	return f.core_node;
}

int read_battery(const char *dir)
{
	char szValue[32];
	if (!dir || !read_attr(dir, "capacity", szValue, sizeof(szValue)))
		return -1;
	char *end = nullptr;
	long percent = strtol(szValue, &end, 10);
	if (end == szValue || percent < 0)
		return -1;
	return percent > 100 ? 100 : (int)percent;
}

// The button word of the keys the device has down, as libevdev knows them.
uint16_t keys_down(slot *s)
{
	unsigned count = 0;
	const unsigned *codes = remote_core_keys(&count);
	uint16_t wKeys = 0;
	for (unsigned i = 0; i < count; ++i) {
		if (libevdev_get_event_value(s->evdev, EV_KEY, codes[i]) > 0)
			wKeys |= remote_button_of_key(codes[i]);
	}
	return wKeys;
}

// Opens the core input device, writable for rumble where allowed.  Reads the
// battery here, once: the driver asks the remote and waits for its answer.
bool open_core(slot *s)
{
	char *battery = nullptr;
	char *node = find_children(s, &battery);
	int fd = -1;
	bool bWritable = false;
	if (node) {
		fd = open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
		bWritable = fd >= 0;
		if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
			fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
		free(node);
	}
	struct libevdev *evdev = nullptr;
	if (fd < 0 || libevdev_new_from_fd(fd, &evdev) < 0 || !evdev) {
		if (fd >= 0)
			close(fd);
		free(battery);
		return false;
	}
	s->fd = fd;
	s->evdev = evdev;
	s->detecting = false;
	s->ff_id = bWritable ? evdev_rumble_upload(fd) : -1;
	evdev_read_keys_only(fd); // else the rumble's own events wake the poll

	char szExtension[64];
	bool bExtension = read_attr(s->syspath, "extension", szExtension, sizeof(szExtension));
	remote_connected(&s->logic, read_battery(battery), bExtension ? szExtension : nullptr);
	free(battery);
	s->logic.keys = keys_down(s); // buttons held as it connects count as down

	if (s->leds_set)
		write_leds(s);
	return true;
}

void drop_device(slot *s)
{
	remote_gone(&s->logic);
	if (s->evdev)
		libevdev_free(s->evdev);
	if (s->fd >= 0)
		close(s->fd);
	s->evdev = nullptr;
	s->fd = -1;
	s->ff_id = -1;
	s->detecting = false;
	s->more = false;
	s->held_due = -1;
	forget_leds(s);
}

// Whether the driver's detection of the device is still running.
bool read_detecting(slot *s)
{
	char szDevtype[32];
	return read_attr(s->syspath, "devtype", szDevtype, sizeof(szDevtype)) && strcmp(szDevtype, "pending") == 0;
}

// Whether the poll follows the slot's hot-plug events: its remote is open,
// or its detection was still running when wiiuse_connect() gave up on it.
bool is_watched(const slot *s)
{
	return s->evdev || s->detecting;
}

// An input device came or went below a remote: the end of the driver's
// detection (the core appeared) or an expansion plugged or pulled.  The
// expansion's device tells what changed; the attribute, read after it,
// catches what a device name does not say.
void handle_input_event(slot *s, struct udev_device *dev)
{
	if (!s->evdev) {
		if (s->detecting)
			open_core(s);
		return;
	}
	remote_expansion_device(&s->logic, udev_device_get_action(dev), udev_device_get_property_value(dev, "NAME"));
	char szExtension[64];
	remote_extension(&s->logic,
	                 read_attr(s->syspath, "extension", szExtension, sizeof(szExtension)) ? szExtension : nullptr);
}

// Takes the watch monitor's events and hands each to the slot it is about.
void take_watch_events(wiimote **wm, int n)
{
	struct udev_device *dev;
	while ((dev = udev_monitor_receive_device(g_watch))) {
		const char *path = udev_device_get_syspath(dev);
		for (int i = 0; path && i < n; ++i) {
			slot *s = slot_of(wm[i]);
			size_t len = s->syspath ? strlen(s->syspath) : 0;
			if (is_watched(s) && len && strncmp(path, s->syspath, len) == 0 && path[len] == '/')
				handle_input_event(s, dev);
		}
		udev_device_unref(dev);
	}
}

// After SYN_DROPPED: libevdev throws away what the device still holds, reads
// its real state and hands out the changes to it; the button word is read
// off that state once they are through.  The flag that says the fd blocks
// keeps libevdev from reading on once its changes are out: whatever comes
// after is read by read_device().  False when the device failed meanwhile.
bool resync(slot *s)
{
	struct input_event ev;
	int rc = libevdev_next_event(s->evdev, LIBEVDEV_READ_FLAG_FORCE_SYNC, &ev);
	while (rc == LIBEVDEV_READ_STATUS_SYNC)
		rc = libevdev_next_event(s->evdev, LIBEVDEV_READ_FLAG_SYNC | LIBEVDEV_READ_FLAG_BLOCKING, &ev);
	if (rc != -EAGAIN)
		return false;
	remote_resync(&s->logic, keys_down(s));
	return true;
}

// Reads what the device has ready, as far as the queue has room; the rest
// is read by the next call.  A read queues at most one report for each of
// its events and one for a frame held from before, so a read never takes
// more events than the queue has room for, less one.
void read_device(slot *s)
{
	s->more = false;
	while (s->evdev) {
		int room = (int)record_room(&s->logic.events);
		if (room < kReadReserve) {
			s->more = true;
			return;
		}
		struct input_event evs[kReadEvents];
		int want = room - 1 < kReadEvents ? room - 1 : kReadEvents;
		int n = evdev_read_events(s->fd, evs, want);
		if (n == -EAGAIN)
			return;
		if (n < 0) {
			drop_device(s); // ENODEV: the remote went away
			return;
		}
		bool bDropped = false;
		for (int k = 0; k < n && !bDropped; ++k) {
			const struct input_event &ev = evs[k];
			uint64_t stamp = (uint64_t)ev.input_event_sec * 1000000u + (uint64_t)ev.input_event_usec;
			if (ev.type == EV_KEY)
				remote_key(&s->logic, ev.code, ev.value, stamp);
			else if (ev.type == EV_SYN && ev.code == SYN_REPORT)
				remote_sync(&s->logic, ev.value, stamp);
			else if (ev.type == EV_SYN && ev.code == SYN_DROPPED)
				bDropped = true;
		}
		if (bDropped && !resync(s)) {
			drop_device(s);
			return;
		}
		// A read that took less than it could emptied the device.
		if (!bDropped && n < want)
			return;
	}
}

// Reads the device, then starts or ends the wait of a held frame.
void read_and_hold(slot *s)
{
	read_device(s);
	enum remote_wait wait = s->evdev && !s->more ? remote_read_paused(&s->logic) : REMOTE_WAIT_NONE;
	if (wait == REMOTE_WAIT_NONE)
		s->held_due = -1;
	else if (s->held_due < 0)
		s->held_due = now_us() + (long long)(wait == REMOTE_WAIT_REST ? kCutRestMs : kReleaseGraceMs) * 1000;
}

// The poll set of wait_devices(), kept from call to call: the hot path
// allocates nothing.  fds[j] is the device of who[j]; the watch monitor's
// comes last when `watch`.
struct device_poll {
	std::vector<struct pollfd> fds;
	std::vector<slot *> who;
	bool watch;
};
device_poll g_poll;

// Fills g_poll with the open devices of the slots (none when
// bDetectingOnly) and the watch monitor when a slot's hot-plug events are
// followed.
void build_device_poll(wiimote **wm, int n, bool bDetectingOnly)
{
	g_poll.fds.clear();
	g_poll.who.clear();
	bool bWatch = false;
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		bWatch = bWatch || (bDetectingOnly ? s->detecting : is_watched(s));
		if (!s->evdev || bDetectingOnly)
			continue;
		g_poll.fds.push_back({s->fd, POLLIN, 0});
		g_poll.who.push_back(s);
	}
	g_poll.watch = bWatch && g_watch_fd >= 0;
	if (g_poll.watch)
		g_poll.fds.push_back({g_watch_fd, POLLIN, 0});
}

// timeout_ms (-1: without a limit), shortened to the end of the first wait
// of a held frame among the polled slots.
int held_frames_wait(int timeout_ms)
{
	long long now = 0;
	for (slot *s : g_poll.who) {
		if (s->held_due < 0)
			continue;
		if (!now)
			now = now_us();
		long long wait = s->held_due > now ? ms_until(s->held_due, now) : 0;
		if (timeout_ms < 0 || wait < timeout_ms)
			timeout_ms = (int)wait;
	}
	return timeout_ms;
}

// Waits up to timeout_ms (-1: without a limit) for the slots' devices and the
// watch monitor, and reads what is ready.  bDetectingOnly: watch only the
// hot-plug events of slots still in detection.
void wait_devices(wiimote **wm, int n, int timeout_ms, bool bDetectingOnly)
{
	build_device_poll(wm, n, bDetectingOnly);
	std::vector<struct pollfd> &fds = g_poll.fds;
	if (poll(fds.data(), (nfds_t)fds.size(), held_frames_wait(timeout_ms)) < 0)
		return;
	long long now = 0;
	for (size_t j = 0; j < g_poll.who.size(); ++j) {
		slot *s = g_poll.who[j];
		short revents = fds[j].revents;
		if (!revents && !s->more) {
			if (s->held_due >= 0 && s->held_due <= (now ? now : (now = now_us()))) {
				remote_flush(&s->logic); // no hang-up, no rest came: a report
				s->held_due = -1;
			}
			continue;
		}
		read_and_hold(s);
		// A device that hung up and read nothing more is gone, whatever its
		// read said: it would wake every poll.
		if (s->evdev && !s->more && (revents & (POLLHUP | POLLERR | POLLNVAL)))
			drop_device(s);
	}
	if (g_poll.watch && fds.back().revents)
		take_watch_events(wm, n);
}

} // namespace

// --- the front end's hooks (front_end.h) -------------------------------------

long long os_now_us(void)
{
	return now_us();
}

size_t os_slot_size(void)
{
	return sizeof(slot);
}

void os_slot_init(wiimote *wm)
{
	slot *s = slot_of(wm);
	s->fd = -1;
	s->ff_id = -1;
	s->held_due = -1;
	remote_logic_init(&s->logic);
}

bool os_bound(wiimote *wm)
{
	return slot_of(wm)->syspath != nullptr;
}

void os_find(wiimote **wm, int n, long long deadline)
{
	struct bluez_search *bz = bluez_search_start();
	// Listening before enumerating: a remote bound in between is in both.
	struct udev_monitor *mon = udev_listen("hid");
	int mon_fd = mon ? udev_monitor_get_fd(mon) : -1;
	enumerate_devices(wm, n);

	while (slots_bound(wm, n) < n) {
		long long now = now_us();
		if (now >= deadline)
			break;
		long long bz_due = -1;
		int wait = search_wait(deadline, now, mon_fd >= 0, bz, &bz_due);
		search_poll p = build_search_poll(mon_fd, bz);
		if (poll(p.fds, (nfds_t)p.count, wait) < 0 && errno != EINTR)
			break;

		if (p.mon >= 0 && p.fds[p.mon].revents) {
			if (p.fds[p.mon].revents & (POLLERR | POLLHUP | POLLNVAL))
				mon_fd = -1; // no hot-plug any more: enumerate now and then
			// The events come before or after the driver binds the device; an
			// enumeration tells which are bound now.
			udev_drain(mon);
			enumerate_devices(wm, n);
		} else if (mon_fd < 0) {
			enumerate_devices(wm, n);
		}
		if (bz && ((p.bz >= 0 && p.fds[p.bz].revents) || (bz_due >= 0 && now_us() >= bz_due)))
			bluez_search_process(bz);
	}

	finish_bluez(bz, wm, n);
	if (mon)
		udev_monitor_unref(mon);
}

// A remote that connected just now may still be in detection; its core
// input device comes at its end.  Other devices whose core does not open
// (a balance board has none) are not waited for.
int os_connect_wait_ms(void)
{
	return kDetectWaitMs;
}

void os_connect_start(wiimote **wm, int n)
{
	// Listening before the cores open: the end of a detection or a change of
	// expansion after this is heard.
	if (g_watch)
		udev_monitor_unref(g_watch);
	g_watch = udev_listen("input");
	g_watch_fd = g_watch ? udev_monitor_get_fd(g_watch) : -1;
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (!s->syspath || s->evdev || s->logic.events.silent)
			continue;
		if (!open_core(s))
			s->detecting = read_detecting(s);
	}
}

// Without the watch monitor, the end of a detection is never heard.
bool os_connecting(wiimote *wm)
{
	const slot *s = slot_of(wm);
	return s->syspath && !s->evdev && s->detecting && g_watch;
}

bool os_connect_end(wiimote *wm)
{
	return slot_of(wm)->evdev != nullptr;
}

// While connecting, only the hot-plug events of slots in detection are
// watched: the devices already open are read by wiiuse_poll().
void os_wait(wiimote **wm, int n, int timeout_ms, bool connecting)
{
	wait_devices(wm, n, timeout_ms, connecting);
}

struct record_events *os_events(wiimote *wm)
{
	return &slot_of(wm)->logic.events;
}

bool os_input_waiting(wiimote *wm)
{
	return slot_of(wm)->more;
}

void os_set_leds(wiimote *wm)
{
	slot *s = slot_of(wm);
	s->leds_set = true;
	if (s->evdev)
		write_leds(s);
}

void os_rumble(wiimote *wm, bool on)
{
	slot *s = slot_of(wm);
	if (s->evdev && s->ff_id >= 0)
		evdev_rumble_play(s->fd, s->ff_id, on);
}

void wiiuse_cleanup(wiimote **wm, int wiimotes)
{
	if (!wm)
		return;
	for (int i = 0; i < wiimotes; ++i) {
		slot *s = slot_of(wm[i]);
		drop_device(s);
		free(s->syspath);
	}
	record_slots_free(wm, wiimotes);
}
