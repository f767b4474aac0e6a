// xwii_standin - the libxwiimote calls the controller library makes, over a
// set of remotes that a test plays.
//
// No remote can appear on a test machine, so this stands in for the library
// at link time.  Its descriptors are real: each interface object's fd is the
// read end of a pipe that carries xwii_event records, and a hot-plug
// monitor's fd is a pipe too, so the controller library's own poll() calls
// are the ones that wait.  The driver's ways are kept where the controller
// library depends on them: the core interface exists only once detection is
// over, a remote that goes away shows as a watch event after which its core
// interface is closed and its devtype unreadable, and before that its
// devtype goes and the keys still down are released in a report of their
// own; the hot-plug monitor enumerates before it listens and passes on "add"
// events only.
//
// Every function may be called from any thread.
#ifndef WIIUSE_TESTS_XWII_STANDIN_H
#define WIIUSE_TESTS_XWII_STANDIN_H

#include <sys/time.h>
#include <xwiimote.h>

#include <string>
#include <vector>

namespace xwii_standin {

// Forgets every remote and monitor, and restores the defaults.
void reset();

// A new remote: a gen10 without expansion, battery 100 %, core interface
// present and writable, LEDs writable.  When bPresent, the driver presents
// it already; otherwise it appears with plug().  Returns its index.
int add_remote(bool bPresent);

// The remote appears; the hot-plug monitors hear of it.
void plug(int i);
// The remote appears, but the hot-plug monitors hear only an event they do
// not pass on (the driver's "bind", the end of detection).
void plug_quietly(int i);
// The remote appears while the next hot-plug monitor is being set up: after
// its enumeration and before it listens.
void plug_during_monitor_setup(int i);
// The driver starts removing the remote, as far as the core input device is
// still there: its devtype and extension become unreadable, then every key
// still down is released (state 0, a timestamp of its own) on the interface
// objects whose core interface is open.
void begin_unplug(int i);
// The remote goes away: begin_unplug() if not done yet, then its core input
// device goes, and every interface object gets a watch event.
void unplug(int i);

// Writes key events (code XWII_KEY_*, state 0/1/2) with the timestamp t to
// every interface object of the remote whose core interface is open.
struct Key {
	unsigned code;
	unsigned state;
};
void send_keys(int i, const std::vector<Key> &keys, struct timeval t);

// The driver's attributes; a watch event follows where the driver sends one.
void set_extension(int i, const char *szExtension); // then a watch event
void finish_detection(int i);                       // core appears, devtype gen10, watch event
// No event.  "pending" (detection not over), "balanceboard", "procontroller"
// and "unknown" have no core input device.
void set_devtype(int i, const char *szDevtype);
void set_battery(int i, int percent);     // negative: unreadable
void set_writable(int i, bool bWritable); // the core device opens for writing
void set_leds_writable(int i, bool bWritable);
// The next dispatch on the remote's interfaces fails with err (negative).
void fail_dispatch(int i, int err);

enum MonitorMode { MONITORS_ALL, MONITORS_NO_HOTPLUG, MONITORS_NONE };
void set_monitor_mode(MonitorMode mode);

// The remote's sysfs path (a folder with a uevent file) and Bluetooth address.
std::string syspath(int i);
std::string address(int i);

// What the controller library did to a remote.
struct Observed {
	bool leds[4];
	int led_writes;
	std::vector<bool> rumble; // every rumble state that reached the remote
	unsigned requested;       // every interface mask ever passed to open
	bool opened_writable;     // the core interface's latest open was writable
	int live_ifaces;          // interface objects not released
	int watched_ifaces;       // of which watched for hot-plug
};
Observed observed(int i);

// Calls of xwii_iface_dispatch and xwii_monitor_poll, over all remotes.
int dispatch_calls();
int monitor_polls();

} // namespace xwii_standin

#endif
