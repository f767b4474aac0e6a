/*
 * record_events - the events a remote has waiting for its record.
 *
 * Principles of operation
 *   Every platform's library turns what it learns of one remote (its button
 *   word, its expansion, its battery, its going away) into record events
 *   here, and delivers them one per wiiuse_poll() call.  No I/O, no
 *   platform: the Linux library feeds it from the kernel driver, the Windows
 *   library from its own protocol engine.
 *
 *   Every queued event carries the record fields as they are once it is
 *   delivered (state, expansion, battery, buttons), so a record's fields
 *   always agree with the event it shows.
 *
 *   A button event's `btns` is the word of buttons down, `btns_held` the
 *   buttons that were down at the button event before and still are, so
 *   a button's held bit is clear in the first report in which it is down.
 *
 *   Once a remote is gone, one WIIUSE_UNEXPECTED_DISCONNECT is queued (when
 *   it had connected) and everything fed in later is ignored.  The last
 *   place of the queue is kept for that disconnect, which is never lost.
 */
#ifndef WIIUSE_RECORD_EVENTS_H
#define WIIUSE_RECORD_EVENTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "wiiuse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events a remote can have waiting, the disconnect's place included. */
#define RECORD_QUEUE_SIZE 64

/* One queued event and the record fields that go with it. */
struct record_pending {
	WIIUSE_EVENT_TYPE event;
	int32_t state;
	int32_t exp_type;
	float battery_level;
	uint16_t btns;
	uint16_t btns_held;
};

struct record_events {
	struct record_pending latest; /* the fields as of the latest queued event */
	bool silent;                  /* gone: nothing more is queued */
	struct record_pending queue[RECORD_QUEUE_SIZE];
	unsigned head;
	unsigned count;
};

/* A fresh remote: nothing connected, nothing queued. */
void record_events_init(struct record_events *q);

/* A report with the button word `btns` (WIIMOTE_BUTTON_* bits): queues one
 * WIIUSE_EVENT. */
void record_buttons(struct record_events *q, uint16_t btns);

/* The remote connected: marks it connected and queues one WIIUSE_STATUS.
 * battery_percent is the driver's integer percent (0 to 100, more is taken
 * as 100), or negative when unknown; exp_type an EXP_* code, or negative
 * when unknown. */
void record_connected(struct record_events *q, int battery_percent, int32_t exp_type);

/* The plugged expansion is now `exp_type` (EXP_*; negative: not one that is
 * reported, ignored).  A change between reported types queues the removal
 * of the old one, then the insertion of the new one. */
void record_expansion(struct record_events *q, int32_t exp_type);

/* The remote went away: queues one WIIUSE_UNEXPECTED_DISCONNECT if it had
 * connected, and silences it. */
void record_gone(struct record_events *q);

/* How many more ordinary events may be queued now. */
unsigned record_room(const struct record_events *q);

/* Moves the oldest queued event into the record (event code and fields);
 * with nothing queued, sets the record's event to WIIUSE_NONE and leaves its
 * fields alone.  Returns whether an event was delivered. */
bool record_deliver(struct record_events *q, struct wiimote_t *wm);

/* The records wiiuse_init() hands out: `n` of them, each the first member
 * of a zeroed block of `slot_size` bytes (the platform's slot), numbered 1 to
 * n, with no event.  NULL when n is not positive or memory runs out. */
struct wiimote_t **record_slots_new(int n, size_t slot_size);

/* Frees what record_slots_new() made.  wm may be NULL. */
void record_slots_free(struct wiimote_t **wm, int n);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_RECORD_EVENTS_H */
