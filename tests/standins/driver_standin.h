// driver_standin - the kernel's hid-wiimote driver as the controller library
// sees it through libudev and libevdev, over a set of remotes that a test
// plays.
//
// No remote can appear on a test machine, so this stands in at link time
// for the libudev and libevdev calls the library makes (and for the rumble's
// upload ioctl, evdev_io.h).  Its descriptors and files are real: each
// remote is a folder with the HID device's attributes (uevent, devtype,
// extension), its LEDs' brightness files and its battery's capacity; its
// core input device's node is a FIFO that the library opens, polls and
// closes itself, and every udev monitor's fd is a pipe, so the library's own
// poll() calls are the ones that wait.
//
// The driver's and the kernel's ways are kept where the library depends on
// them: the core input device exists only once detection is over; an
// expansion brings an input device of its own; the HID device is added
// before the driver binds it; evdev queues a limited number of events per
// reader and, when the reader falls behind, drops them all for SYN_DROPPED;
// libevdev then hands out the device's real key state; when a remote goes
// away the input core releases the keys still down (a frame ended by
// SYN_REPORT 1), and from then on every read fails with ENODEV, events still
// queued or not.
//
// Every function may be called from any thread.
#ifndef WIIUSE_TESTS_DRIVER_STANDIN_H
#define WIIUSE_TESTS_DRIVER_STANDIN_H

#include <functional>
#include <string>
#include <vector>

namespace driver_standin {

// Forgets every remote and monitor, and restores the defaults.
void reset();

// A new remote: a gen10 without expansion, battery 100 %, with rumble.  When
// bPresent, the driver presents it already; otherwise it appears with
// plug().  Returns its index.
int add_remote(bool bPresent);

// The remote appears, bound by the driver: the HID monitors hear "add" and
// "bind".
void plug(int i);
// The remote's HID device appears without a driver ("add"); bind() binds it.
void plug_unbound(int i);
void bind(int i);
// The remote appears as the next hot-plug monitor is set up, after it
// started listening: the monitor hears it and an enumeration lists it.
void plug_during_monitor_setup(int i);
// The driver starts removing the remote: the input core releases every key
// still down, in a frame of its own (SYN_REPORT 1); the device is still
// there.
void begin_unplug(int i);
// The remote goes away: begin_unplug() if not done yet, then every device
// of it goes; reads fail with ENODEV from now on.
void unplug(int i);

// One frame on the core input device: the key events (EV_KEY codes of
// linux/input-event-codes.h, value 0/1/2), then SYN_REPORT 0.  Each call's
// events have a time of their own, later than the call's before.  Both
// return whether the events were queued: a remote that is gone, hung up or
// has no core input device sends nothing.
struct Key {
	unsigned code;
	int value;
};
bool send_keys(int i, const std::vector<Key> &keys);
// Raw events on the core input device, whatever they are, all at one time
// (as the input core stamps the events it hands on at once).
struct Event {
	unsigned short type, code;
	int value;
};
bool send_events(int i, const std::vector<Event> &events);
// Events that come while the remote's core device is being read: the next
// read that hands out events gives only what came before them, and they
// follow at the time of those (the rest of a report that the input core cut,
// handed on as the reader woke for the first part).
void send_events_during_read(int i, const std::vector<Event> &events);
// Events of one reader's queue before evdev drops them (default 64).
void set_queue_size(int events);

// The driver's attributes and devices.  An extension other than "none" and
// "unknown" has an input device of its own: a change removes the old one and
// adds the new one, which the input monitors hear.
void set_extension(int i, const char *szExtension);
// The same change of devices as the driver makes it: the attribute reads
// szMeanwhile (the driver shows "unknown" from the old expansion's removal
// until the new one's device is registered) until settle_extension(i)
// writes the new name, with no event; bAddFirst: the new device's events
// come before the old one's removal.
void change_extension(int i, const char *szExtension, const char *szMeanwhile, bool bAddFirst);
void settle_extension(int i);
void finish_detection(int i); // devtype gen10, the core input device appears
// No event.  "pending" (detection not over), "balanceboard",
// "procontroller" and "unknown" have no core input device.
void set_devtype(int i, const char *szDevtype);
void set_battery(int i, int percent);          // negative: unreadable
void set_rumble(int i, bool bRumble);          // the device takes a rumble effect
void set_leds_writable(int i, bool bWritable); // the brightness files can be written
// The next read of the remote's core device fails with err (positive).
void fail_read(int i, int err);
// libevdev's next sync of the remote fails with err (positive): the device
// went away, or memory ran out, while its state was read back.
void fail_sync(int i, int err);
// The remote's core device hangs up under its readers, and reads find
// nothing more (EAGAIN): what was queued is lost, poll() shows POLLHUP.  The
// remote sends nothing more; unplug() still removes it.
void hang_up(int i);

enum MonitorMode { MONITORS_ALL, MONITORS_NO_HOTPLUG, MONITORS_NONE };
// MONITORS_NO_HOTPLUG: no monitor can be made; MONITORS_NONE: udev answers
// nothing at all (no enumeration either).
void set_monitor_mode(MonitorMode mode);

// Called with the name of every libudev call that may answer NULL; true
// makes that call answer NULL (a device that went away in between).
void on_udev_answer(std::function<bool(const char *szCall)> hook);

// The remote's sysfs path (a folder with a uevent file) and Bluetooth address.
std::string syspath(int i);
std::string address(int i);

// What the controller library did to a remote.
struct Observed {
	bool leds[4];             // the brightness files hold "1"
	std::vector<bool> rumble; // every rumble state that reached the remote
	bool rumble_writable;     // the device was open for writing when it rumbled
	int live_readers;         // libevdev objects on its core not freed
};
Observed observed(int i);

// What the remote's reader was handed, by the numbers of the events sent to
// the remote (1, 2, ... in the order queued, SYN_DROPPED excluded):
// events_sent() is the number of the latest; syncs() says, for each sync of
// the reader in order, up to which event it had been handed what it could
// act on before the drop the sync follows (the sync's state takes in every
// event sent before it); handed_when_gone() up to which it had been handed
// what it could act on when the remote went from it (unplugged, hung up or
// its reader freed), -1 before then.
long events_sent(int i);
std::vector<long> syncs(int i);
long handed_when_gone(int i);

// Reads of core devices (evdev_read_events and libevdev_next_event calls)
// and monitor receives, over all remotes.
int read_calls();
int monitor_receives();

} // namespace driver_standin

#endif
