// wiiuse_linux - the controller library over the kernel's hid-wiimote driver.
//
// The kernel pairs nothing and searches for nothing: a remote that is
// connected over Bluetooth shows up as a HID device bound to the driver
// "wiimote", with child input devices (the core one carries the buttons),
// LED class devices and a battery.  libxwiimote enumerates those devices
// (its monitor) and opens them (its interface objects).  This file is the
// I/O around that: the search, opening, LEDs, rumble and the poll() wait.
// What the events mean for the records is in remote_logic.
//
// Each record handed out by wiiuse_init() is the first member of a slot that
// also holds the slot's device; the caller's pointer is the slot's.
#include "wiiuse.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <xwiimote.h>

#include "bluez_search.h"
#include "remote_logic.h"

namespace {

// How long one wiiuse_poll() waits for input when nothing is pending.
const int kPollWaitMs = 100;
// How long wiiuse_connect() waits for remotes whose detection by the driver
// has not finished (their core input device does not exist yet).
const int kDetectWaitMs = 3000;
// Without a hot-plug monitor, the search enumerates again this often.
const int kRescanMs = 500;
// Events one read from a device can queue at most: the report it ends, the
// removal and insertion of an expansion, a status.
const unsigned kReadReserve = 4;

struct slot {
	wiimote_t rec;          // first: the caller's record pointer is the slot's
	char *syspath;          // the HID device bound by the search; NULL when none
	struct xwii_iface *dev; // NULL before connecting and once the remote is gone
	bool core;              // its core interface is open
	bool detecting;         // the driver is still detecting the remote
	bool devtype_seen;      // its devtype attribute was readable when the core opened
	bool leds_set;          // wiiuse_set_leds() was called
	struct remote_logic logic;
};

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

// Milliseconds from `now` to `deadline` (both from now_us), rounded up.
long long ms_until(long long deadline, long long now)
{
	return (deadline - now + 999) / 1000;
}

// --- search ---------------------------------------------------------------

int count_bound(wiimote **wm, int n)
{
	int found = 0;
	for (int i = 0; i < n; ++i) {
		if (slot_of(wm[i])->syspath)
			found++;
	}
	return found;
}

// Binds the device at `path` (ours to free) to the first free slot, unless it
// is bound already or every slot is taken.
void bind_device(wiimote **wm, int n, char *path)
{
	slot *free_slot = nullptr;
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (s->syspath && strcmp(s->syspath, path) == 0) {
			free(path);
			return;
		}
		if (!s->syspath && !free_slot)
			free_slot = s;
	}
	if (free_slot)
		free_slot->syspath = path;
	else
		free(path);
}

// Takes every device the monitor hands out until it has none ready: the
// enumeration first, then (on a hot-plug monitor) the devices added since.
void take_devices(struct xwii_monitor *mon, wiimote **wm, int n)
{
	char *path;
	while ((path = xwii_monitor_poll(mon)))
		bind_device(wm, n, path);
}

// One enumeration of the devices the driver presents right now.
void enumerate_devices(wiimote **wm, int n)
{
	struct xwii_monitor *mon = xwii_monitor_new(false, false);
	if (!mon)
		return;
	take_devices(mon, wm, n);
	xwii_monitor_unref(mon);
}

// The Bluetooth address of a HID device, from its HID_UNIQ uevent key.
bool read_hid_uniq(const char *syspath, char *szAddr, size_t size)
{
	char szPath[4096];
	snprintf(szPath, sizeof(szPath), "%s/uevent", syspath);
	FILE *file = fopen(szPath, "re");
	if (!file)
		return false;
	bool bFound = false;
	char szLine[256];
	while (!bFound && fgets(szLine, sizeof(szLine), file)) {
		if (strncmp(szLine, "HID_UNIQ=", 9) != 0)
			continue;
		size_t len = strcspn(szLine + 9, "\r\n");
		if (len == 0 || len >= size)
			continue;
		memcpy(szAddr, szLine + 9, len);
		szAddr[len] = '\0';
		bFound = true;
	}
	fclose(file);
	return bFound;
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
		if (s->syspath && read_hid_uniq(s->syspath, szAddrs[n_bound], sizeof(szAddrs[n_bound]))) {
			addrs[n_bound] = szAddrs[n_bound];
			n_bound++;
		}
	}
	bluez_search_finish(bz, addrs, n_bound);
}

// --- devices --------------------------------------------------------------

void write_leds(slot *s)
{
	for (int i = 0; i < 4; ++i)
		xwii_iface_set_led(s->dev, XWII_LED(i + 1), (s->rec.leds & (WIIMOTE_LED_1 << i)) != 0);
}

// Opens the core interface, writable for rumble where allowed.  Reads the
// battery here, once: the driver asks the remote and waits for its answer.
bool open_core(slot *s)
{
	if (xwii_iface_open(s->dev, XWII_IFACE_CORE | XWII_IFACE_WRITABLE) != 0 ||
	    !(xwii_iface_opened(s->dev) & XWII_IFACE_CORE))
		xwii_iface_open(s->dev, XWII_IFACE_CORE);
	if (!(xwii_iface_opened(s->dev) & XWII_IFACE_CORE))
		return false;
	s->core = true;
	char *devtype = nullptr;
	s->devtype_seen = xwii_iface_get_devtype(s->dev, &devtype) == 0;
	free(devtype);

	uint8_t capacity = 0;
	int battery = xwii_iface_get_battery(s->dev, &capacity) == 0 ? capacity : -1;
	char *extension = nullptr;
	if (xwii_iface_get_extension(s->dev, &extension) != 0)
		extension = nullptr;
	remote_connected(&s->logic, battery, extension);
	free(extension);

	if (s->leds_set)
		write_leds(s);
	return true;
}

// A fresh interface object on the slot's device, watched for hot-plug.
struct xwii_iface *new_iface(const slot *s)
{
	struct xwii_iface *dev = nullptr;
	if (xwii_iface_new(&dev, s->syspath) != 0)
		return nullptr;
	xwii_iface_watch(dev, true);
	return dev;
}

void drop_device(slot *s)
{
	remote_gone(&s->logic);
	xwii_iface_unref(s->dev);
	s->dev = nullptr;
	s->core = false;
	s->detecting = false;
	s->devtype_seen = false;
}

// Whether the driver's detection of the device is still running.
bool read_detecting(slot *s)
{
	char *devtype = nullptr;
	if (xwii_iface_get_devtype(s->dev, &devtype) != 0)
		return false;
	bool bPending = strncmp(devtype, "pending", 7) == 0;
	free(devtype);
	return bPending;
}

// A watch event: an expansion changed, the driver finished detecting the
// remote, or the remote went away (its core input device is gone and so is
// its devtype attribute).
void handle_watch(slot *s)
{
	remote_end_report(&s->logic);
	if (s->core && (xwii_iface_opened(s->dev) & XWII_IFACE_CORE)) {
		char *extension = nullptr;
		if (xwii_iface_get_extension(s->dev, &extension) == 0)
			remote_extension(&s->logic, extension);
		free(extension);
		return;
	}

	s->core = false;
	char *devtype = nullptr;
	if (xwii_iface_get_devtype(s->dev, &devtype) != 0) {
		drop_device(s);
		return;
	}
	s->detecting = strncmp(devtype, "pending", 7) == 0;
	free(devtype);
	if (s->detecting || open_core(s))
		return;
	// The device is there but its core would not open: the object's list of
	// input devices may predate them.  The new object watches before the old
	// one goes, so no hot-plug event falls in between.
	struct xwii_iface *fresh = new_iface(s);
	if (!fresh)
		return;
	xwii_iface_unref(s->dev);
	s->dev = fresh;
	open_core(s);
}

// Whether a key release read now is the input core's own rather than the
// remote's.  When the driver removes a remote, it first removes the HID
// device's devtype attribute and only then unregisters the core input
// device, and the input core, as it unregisters a device, releases every key
// still down.  A release read while the devtype is gone is that one, and the
// remote is going away.  Reading the attribute is one sysfs read, with no
// waiting: the user's releases go on at once.
bool released_by_removal(slot *s)
{
	if (!s->devtype_seen)
		return false;
	char *devtype = nullptr;
	if (xwii_iface_get_devtype(s->dev, &devtype) == 0) {
		free(devtype);
		return false;
	}
	return true;
}

// Reads what the device has ready, as far as the queue has room; the rest
// stays readable for the next call.
void read_device(slot *s)
{
	while (s->dev && record_room(&s->logic.events) >= kReadReserve) {
		struct xwii_event ev;
		int r = xwii_iface_dispatch(s->dev, &ev, sizeof(ev));
		if (r == -EAGAIN) {
			remote_end_report(&s->logic);
			return;
		}
		if (r != 0) {
			drop_device(s);
			return;
		}
		if (ev.type == XWII_EVENT_KEY && ev.v.key.state == 0 && released_by_removal(s)) {
			drop_device(s);
			return;
		}
		if (ev.type == XWII_EVENT_KEY)
			remote_key(&s->logic, &ev);
		else if (ev.type == XWII_EVENT_WATCH)
			handle_watch(s);
	}
}

// Waits up to timeout_ms for any of the slots' devices and reads the ready
// ones.  Only slots for which want(s) holds are watched.
void wait_devices(wiimote **wm, int n, int timeout_ms, bool (*want)(const slot *s))
{
	// Kept from call to call: the hot path allocates nothing.
	static std::vector<struct pollfd> fds;
	static std::vector<slot *> who;
	fds.clear();
	who.clear();
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (!s->dev || !want(s))
			continue;
		fds.push_back({xwii_iface_get_fd(s->dev), POLLIN, 0});
		who.push_back(s);
	}
	if (poll(fds.data(), (nfds_t)fds.size(), timeout_ms) < 0)
		return;
	for (size_t j = 0; j < fds.size(); ++j) {
		// A report cut short by a full queue ends only with a read that finds
		// nothing more, which its descriptor no longer announces.
		if (fds[j].revents || who[j]->logic.report_open)
			read_device(who[j]);
	}
}

bool any_device(const slot *s)
{
	return s->dev != nullptr;
}

bool is_detecting(const slot *s)
{
	return s->dev != nullptr && !s->core && s->detecting;
}

} // namespace

wiimote **wiiuse_init(int wiimotes)
{
	if (wiimotes <= 0)
		return nullptr;
	wiimote **wm = static_cast<wiimote **>(calloc((size_t)wiimotes, sizeof(*wm)));
	if (!wm)
		return nullptr;
	for (int i = 0; i < wiimotes; ++i) {
		slot *s = static_cast<slot *>(calloc(1, sizeof(slot)));
		if (!s) {
			for (int j = 0; j < i; ++j)
				free(slot_of(wm[j]));
			free(wm);
			return nullptr;
		}
		s->rec.unid = i + 1;
		s->rec.event = WIIUSE_NONE;
		remote_logic_init(&s->logic);
		wm[i] = &s->rec;
	}
	return wm;
}

int wiiuse_find(wiimote **wm, int max_wiimotes, int timeout)
{
	if (!wm || max_wiimotes <= 0)
		return 0;
	const long long deadline = now_us() + (timeout > 0 ? (long long)timeout * 1000000 : 0);
	const int n = max_wiimotes;

	struct bluez_search *bz = bluez_search_start();
	struct xwii_monitor *mon = xwii_monitor_new(true, false);
	int mon_fd = mon ? xwii_monitor_get_fd(mon, false) : -1;
	if (mon)
		take_devices(mon, wm, n);
	// The monitor enumerated before it started listening: a remote that came
	// in between shows only in a second enumeration.
	enumerate_devices(wm, n);

	long long bz_due = -1;
	while (count_bound(wm, n) < n) {
		long long now = now_us();
		if (now >= deadline)
			break;
		long long wait = ms_until(deadline, now);
		if (mon_fd < 0 && wait > kRescanMs)
			wait = kRescanMs;
		int bz_timeout = bz ? bluez_search_timeout_ms(bz) : -1;
		bz_due = bz_timeout >= 0 ? now + (long long)bz_timeout * 1000 : -1;
		if (bz_timeout >= 0 && bz_timeout < wait)
			wait = bz_timeout;

		struct pollfd fds[2];
		int k = 0, mon_i = -1, bz_i = -1;
		if (mon_fd >= 0) {
			fds[k] = {mon_fd, POLLIN, 0};
			mon_i = k++;
		}
		int bz_fd = bz ? bluez_search_fd(bz) : -1;
		if (bz_fd >= 0) {
			fds[k] = {bz_fd, bluez_search_events(bz), 0};
			bz_i = k++;
		}
		int r = poll(fds, (nfds_t)k, (int)wait);
		if (r < 0 && errno != EINTR)
			break;

		if (mon_i >= 0 && fds[mon_i].revents) {
			if (fds[mon_i].revents & (POLLERR | POLLHUP | POLLNVAL))
				mon_fd = -1; // no hot-plug any more: enumerate now and then
			take_devices(mon, wm, n);
			// The monitor passes on only "add" events, which may come before the
			// driver is bound; the binding and the end of detection come as
			// other events, after which an enumeration shows the remote.
			enumerate_devices(wm, n);
		} else if (mon_fd < 0) {
			enumerate_devices(wm, n);
		}
		if (bz && ((bz_i >= 0 && fds[bz_i].revents) || (bz_due >= 0 && now_us() >= bz_due)))
			bluez_search_process(bz);
	}

	finish_bluez(bz, wm, n);
	xwii_monitor_unref(mon);
	return count_bound(wm, n);
}

int wiiuse_connect(wiimote **wm, int wiimotes)
{
	if (!wm || wiimotes <= 0)
		return 0;
	for (int i = 0; i < wiimotes; ++i) {
		slot *s = slot_of(wm[i]);
		if (!s->syspath || s->dev || s->logic.events.silent)
			continue;
		s->dev = new_iface(s);
		if (s->dev && !open_core(s))
			s->detecting = read_detecting(s);
	}

	// A remote that connected just now may still be in detection; its core
	// input device comes with the watch event that ends it.  Other devices
	// whose core does not open (a balance board has none) are not waited for.
	const long long deadline = now_us() + (long long)kDetectWaitMs * 1000;
	for (;;) {
		bool bWaiting = false;
		for (int i = 0; i < wiimotes; ++i)
			bWaiting = bWaiting || is_detecting(slot_of(wm[i]));
		long long now = now_us();
		if (!bWaiting || now >= deadline)
			break;
		wait_devices(wm, wiimotes, (int)ms_until(deadline, now), is_detecting);
	}

	int connected = 0;
	for (int i = 0; i < wiimotes; ++i) {
		if (slot_of(wm[i])->core)
			connected++;
	}
	return connected;
}

void wiiuse_set_leds(wiimote *wm, int leds)
{
	if (!wm)
		return;
	slot *s = slot_of(wm);
	wm->leds = (uint8_t)leds;
	s->leds_set = true;
	if (s->dev)
		write_leds(s);
}

void wiiuse_rumble(wiimote *wm, int status)
{
	if (!wm)
		return;
	slot *s = slot_of(wm);
	if (s->dev && s->core)
		xwii_iface_rumble(s->dev, status != 0);
}

int wiiuse_poll(wiimote **wm, int wiimotes)
{
	if (!wm || wiimotes <= 0)
		return 0;
	bool bPending = false;
	for (int i = 0; i < wiimotes && !bPending; ++i)
		bPending = slot_of(wm[i])->logic.events.count > 0 || slot_of(wm[i])->logic.report_open;

	wait_devices(wm, wiimotes, bPending ? 0 : kPollWaitMs, any_device);

	int any = 0;
	for (int i = 0; i < wiimotes; ++i) {
		slot *s = slot_of(wm[i]);
		if (record_deliver(&s->logic.events, &s->rec))
			any = 1;
	}
	return any;
}
