/*
 * remote_logic - what one remote's input events mean for its record.
 *
 * Principles of operation
 *   This is the bookkeeping half of the Linux library, with no I/O at all.
 *   The I/O half reads the remote's core input device (through libevdev)
 *   and its attributes (sysfs) and hands what it read over here; this half
 *   turns it into record events (record_events.h), which the I/O half
 *   delivers one per wiiuse_poll() call.
 *
 *   Button reports.  The kernel driver sends one evdev frame per remote
 *   report that changed a button: the key events of the buttons that
 *   changed, then SYN_REPORT.  A frame that changed a button of the
 *   remote's core makes one button event, with the word of every button
 *   down after it.
 *
 *   The input core's own frames.  The input core hands a device's events
 *   to evdev in batches of limited size.  A report that changes more keys
 *   than a batch holds (8 for the remote's core) is cut: the first part
 *   ends with a SYN_REPORT of value 1 that the core adds, the rest follows
 *   with the same timestamp, and the driver's own SYN_REPORT (value 0)
 *   comes only when the rest holds a key event; a report of exactly 8
 *   changes ends with value 1 alone.  So frames of value 1 are merged with
 *   what follows at their time, into one report.
 *
 *   When the driver unregisters the core input device (the remote went
 *   away), the input core releases every key still down, in a frame that
 *   it ends with SYN_REPORT 1 too, and the device then hangs up.  That
 *   frame is no report of the remote's.  Only a frame of releases alone
 *   that ends with value 1 can be it: it is held (remote_read_paused())
 *   until the device hangs up (remote_gone(): no button event), another
 *   frame comes, or the I/O half's grace ends (remote_flush()).
 *
 *   A held frame that pressed a key is no such release: it is the first
 *   part of a cut report, or a report of exactly 8 changes.  The rest of a
 *   cut report is handed on in the same driver call, and a reader woken by
 *   the first part can read ahead of it, so such a frame waits a moment
 *   for it.  The driver reports HOME last: a held frame that changed HOME
 *   has no rest to come, and is a report at once.
 *
 *   Lost frames.  When the reader falls behind, evdev drops what it had
 *   queued (SYN_DROPPED); libevdev then hands out the device's real key
 *   state, which remote_resync() takes as the button word.
 */
#ifndef WIIUSE_REMOTE_LOGIC_H
#define WIIUSE_REMOTE_LOGIC_H

#include <stdbool.h>
#include <stdint.h>

#include "record_events.h"
#include "wiiuse.h"

#ifdef __cplusplus
extern "C" {
#endif

struct remote_logic {
	struct record_events events; /* what is queued for the record */
	uint16_t keys;               /* buttons down after the key events fed so far */
	bool frame_open;             /* a core button changed since the last SYN_REPORT */
	bool held;                   /* a frame ended by SYN_REPORT 1 is not delivered yet */
	bool pressed;                /* the held and the open frame pressed a core button */
	bool home;                   /* the held and the open frame changed HOME */
	uint64_t stamp;              /* their timestamp (microseconds) */
};

/* A fresh remote: nothing connected, nothing queued. */
void remote_logic_init(struct remote_logic *l);

/* The WIIMOTE_BUTTON_* mask of an evdev key code (KEY_*, BTN_*) of the
 * remote's core; 0 for other codes. */
uint16_t remote_button_of_key(unsigned int code);

/* The evdev key codes of the remote's core, for reading its state back:
 * *count is set to their number. */
const unsigned int *remote_core_keys(unsigned int *count);

/* The EXP_* code of a driver extension name ("none", "nunchuk", "classic",
 * "guitar", with or without a trailing line end); -1 for names that are not
 * reported (unknown, balance board, ...) and for NULL. */
int32_t remote_expansion_of(const char *name);

/* An EV_KEY event at `stamp` (its time in microseconds): value 0 is a
 * release, 1 a press, 2 an auto-repeat of a button that is down.  Codes that
 * are no core button are ignored.  An event at another time than a held
 * frame's delivers that frame first. */
void remote_key(struct remote_logic *l, unsigned int code, int32_t value, uint64_t stamp);

/* SYN_REPORT with its value at `stamp`: ends the frame.  Value 0 ends a
 * report: if it (or the held frame it continues) changed a core button, one
 * button event is queued.  Value 1 holds the frame, to be merged with what
 * follows at the same time. */
void remote_sync(struct remote_logic *l, int32_t value, uint64_t stamp);

/* What a held frame waits for when the device has nothing more to read. */
enum remote_wait {
	REMOTE_WAIT_NONE,   /* nothing is held */
	REMOTE_WAIT_REST,   /* presses: the rest of a cut report, for a moment */
	REMOTE_WAIT_HANGUP, /* releases alone: the hang-up, if it is the core's */
};

/* The device has nothing more to read for now.  A held frame that has no
 * rest to come is delivered; for one still held, says what it waits for:
 * another frame ends the wait, a hang-up drops a frame of releases
 * (remote_gone()), and remote_flush() delivers it when the wait is over. */
enum remote_wait remote_read_paused(struct remote_logic *l);

/* The held frame, if any, is a report after all: delivers it. */
void remote_flush(struct remote_logic *l);

/* After SYN_DROPPED: `keys` is the word of the buttons the device has down
 * now.  Whatever the frame in progress held is dropped; when the word
 * differs from the last button event's, one button event with it is
 * queued. */
void remote_resync(struct remote_logic *l, uint16_t keys);

/* The core input device opened.  battery_percent is the driver's capacity,
 * or negative when it could not be read; extension is the driver's
 * extension name or NULL.  Queues one WIIUSE_STATUS. */
void remote_connected(struct remote_logic *l, int battery_percent, const char *extension);

/* The driver's extension name after a change of the remote's devices (NULL
 * when unreadable).  A change between reported types queues the removal of
 * the old one, then the insertion of the new one. */
void remote_extension(struct remote_logic *l, const char *extension);

/* The EXP_* code of an expansion's input device by its NAME property (the
 * kernel's, in double quotes: "\"Nintendo Wii Remote Nunchuk\""); -1 for the
 * remote's other devices, expansions that are not reported and NULL. */
int32_t remote_expansion_of_device(const char *name);

/* An input device below the remote was added or removed (action "add",
 * "remove"; NULL or others are ignored), with its NAME property.  The driver
 * registers an expansion's input device before its `extension` attribute
 * names it, and shows "unknown" from the start of an expansion's removal
 * until it is over, so the attribute read at the event can miss the
 * change: the device itself tells.  An expansion's device added is its
 * insertion; removed, it is the removal of the reported expansion of its
 * type (the removal of an older one heard after its successor's device
 * changes nothing). */
void remote_expansion_device(struct remote_logic *l, const char *action, const char *name);

/* The remote went away: a held frame that pressed a key is delivered; the
 * frame in progress and a held frame of releases (the input core's) are
 * dropped; queues one WIIUSE_UNEXPECTED_DISCONNECT if it had connected, and
 * silences it. */
void remote_gone(struct remote_logic *l);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_REMOTE_LOGIC_H */
