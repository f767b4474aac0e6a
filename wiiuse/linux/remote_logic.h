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
 *   The input core's own frames.  When the driver unregisters the core
 *   input device (the remote went away), the input core first releases
 *   every key still down, in a frame that it ends with SYN_REPORT of value
 *   1; a normal frame ends with value 0.  Such a frame is no report of the
 *   remote's: the buttons it releases are taken as released, but it makes
 *   no button event.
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

/* An EV_KEY event: value 0 is a release, 1 a press, 2 an auto-repeat of a
 * button that is down.  Codes that are no core button are ignored. */
void remote_key(struct remote_logic *l, unsigned int code, int32_t value);

/* SYN_REPORT with its value: ends the frame.  A frame of the remote's
 * (value 0) that changed a core button queues one button event. */
void remote_sync(struct remote_logic *l, int32_t value);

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

/* The remote went away: drops the frame in progress, queues one
 * WIIUSE_UNEXPECTED_DISCONNECT if it had connected, and silences it. */
void remote_gone(struct remote_logic *l);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_REMOTE_LOGIC_H */
