/*
 * remote_logic - what one remote's libxwiimote events mean for its record.
 *
 * Principles of operation
 *   This is the bookkeeping half of the Linux library, with no I/O at all.
 *   The I/O half reads events from libxwiimote (and values from sysfs) and
 *   hands them over here; this half turns them into a queue of record
 *   events, which the I/O half delivers one per wiiuse_poll() call.
 *
 *   Button reports.  The kernel driver sends one evdev report per remote
 *   report that changed a button; libxwiimote hands out its key events one
 *   at a time and drops the report boundary, but every key event of one
 *   report carries the report's timestamp.  So key events with the same
 *   timestamp, or up to the point where no more events are ready, make one
 *   button event: `btns` is the word of buttons down after it, `btns_held`
 *   the buttons that were down in the report before and still are.
 *
 *   Every queued event carries the record fields as they are once it is
 *   delivered (state, expansion, battery, buttons), so a record's fields
 *   always agree with the event it shows.
 *
 *   Once a remote is gone, one WIIUSE_UNEXPECTED_DISCONNECT is queued (when
 *   it had connected) and everything fed in later is ignored.
 */
#ifndef WIIUSE_REMOTE_LOGIC_H
#define WIIUSE_REMOTE_LOGIC_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <xwiimote.h>

#include "wiiuse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events a remote can have waiting; the last place is kept for its
 * disconnect, which is never lost. */
#define REMOTE_QUEUE_SIZE 64

/* One queued event and the record fields that go with it. */
struct remote_pending {
	WIIUSE_EVENT_TYPE event;
	int32_t state;
	int32_t exp_type;
	float battery_level;
	uint16_t btns;
	uint16_t btns_held;
};

struct remote_logic {
	struct remote_pending latest; /* the fields as of the latest queued event */
	uint16_t keys;                /* buttons down after the key events fed so far */
	bool report_open;             /* key events fed that are no button event yet */
	struct timeval report_time;   /* their timestamp */
	bool silent;                  /* gone: nothing more is queued */
	struct remote_pending queue[REMOTE_QUEUE_SIZE];
	unsigned head;
	unsigned count;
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

/* How many more events may be queued now. */
unsigned remote_room(const struct remote_logic *l);

/* Moves the oldest queued event into the record (event code and fields);
 * with nothing queued, sets the record's event to WIIUSE_NONE and leaves its
 * fields alone.  Returns whether an event was delivered. */
bool remote_deliver(struct remote_logic *l, struct wiimote_t *wm);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_REMOTE_LOGIC_H */
