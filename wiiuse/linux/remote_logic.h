/*
 * remote_logic - what one remote's libxwiimote events mean for its record.
 *
 * Principles of operation
 *   This is the bookkeeping half of the Linux library, with no I/O at all.
 *   The I/O half reads events from libxwiimote (and values from sysfs) and
 *   hands them over here; this half turns them into record events
 *   (record_events.h), which the I/O half delivers one per wiiuse_poll()
 *   call.
 *
 *   Button reports.  The kernel driver sends one evdev report per remote
 *   report that changed a button; libxwiimote hands out its key events one
 *   at a time and drops the report boundary, but every key event of one
 *   report carries the report's timestamp.  So key events with the same
 *   timestamp, or up to the point where no more events are ready, make one
 *   button event.
 */
#ifndef WIIUSE_REMOTE_LOGIC_H
#define WIIUSE_REMOTE_LOGIC_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <xwiimote.h>

#include "record_events.h"
#include "wiiuse.h"

#ifdef __cplusplus
extern "C" {
#endif

struct remote_logic {
	struct record_events events; /* what is queued for the record */
	uint16_t keys;               /* buttons down after the key events fed so far */
	bool report_open;            /* key events fed that are no button event yet */
	struct timeval report_time;  /* their timestamp */
};

/* A fresh remote: nothing connected, nothing queued. */
void remote_logic_init(struct remote_logic *l);

/* The WIIMOTE_BUTTON_* mask of a core key (XWII_KEY_*); 0 for keys the
 * remote's core does not have. */
uint16_t remote_button_of_key(unsigned int code);

/* The EXP_* code of a driver extension name ("none", "nunchuk", "classic",
 * "guitar", with or without a trailing line end); -1 for names that are not
 * reported (unknown, balance board, ...) and for NULL. */
int32_t remote_expansion_of(const char *name);

/* A core key event (XWII_EVENT_KEY); other event types are ignored.  A key
 * event whose timestamp differs from the open report's ends that report
 * first. */
void remote_key(struct remote_logic *l, const struct xwii_event *ev);

/* No more events are ready, or a non-key event follows: the open report, if
 * any, becomes a button event. */
void remote_end_report(struct remote_logic *l);

/* The core interface opened.  battery_percent is the driver's capacity, or
 * negative when it could not be read; extension is the driver's extension
 * name or NULL.  Queues one WIIUSE_STATUS. */
void remote_connected(struct remote_logic *l, int battery_percent, const char *extension);

/* The driver's extension name after a watch event (NULL when unreadable).
 * A change between reported types queues the removal of the old one, then
 * the insertion of the new one. */
void remote_extension(struct remote_logic *l, const char *extension);

/* The remote went away: ends the open report, queues one
 * WIIUSE_UNEXPECTED_DISCONNECT if it had connected, and silences it. */
void remote_gone(struct remote_logic *l);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_REMOTE_LOGIC_H */
