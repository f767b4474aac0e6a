/*
 * front_end - the wiiuse_ calls, once for every platform, over the hooks
 * each platform's library defines (the os_ functions below).
 *
 * Principles of operation
 *   Every platform's library keeps a table of slots, one a remote: each
 *   record that wiiuse_init() hands out is the first member of its
 *   platform's slot, which also holds the slot's device.  On every platform
 *   the calls go the same way, and that way is written here:
 *     - wiiuse_find() checks its arguments, gives the platform's search its
 *       deadline, and counts the slots bound;
 *     - wiiuse_connect() starts every bound slot, waits until none is still
 *       connecting or the platform's time is up, and counts the slots that
 *       connected;
 *     - wiiuse_poll() waits for input only when no slot has anything
 *       pending, and then hands every slot's next record event out.
 *   How a platform searches, opens a remote and reads it is its own: it is
 *   behind the hooks, and the front end knows nothing of devices.
 *
 *   The front end is compiled into each platform's library (it calls hooks
 *   that only the platform defines), so that the library links on its own.
 */
#ifndef WIIUSE_FRONT_END_H
#define WIIUSE_FRONT_END_H

#include <stdbool.h>
#include <stddef.h>

#include "record_events.h"
#include "wiiuse.h"

/* Milliseconds from `now` to `deadline` (both microseconds), rounded up:
 * a wait kept in milliseconds would otherwise end early. */
inline long long ms_until(long long deadline, long long now)
{
	return (deadline - now + 999) / 1000;
}

/* How many of the n slots the search has bound a remote to. */
int slots_bound(wiimote **wm, int n);

/* --- what each platform defines ------------------------------------------ */

/* The platform's monotonic clock, in microseconds. */
long long os_now_us(void);

/* The size of the platform's slot (its first member is the record), and
 * the start of a fresh slot, zeroed but for its record. */
size_t os_slot_size(void);
void os_slot_init(wiimote *wm);

/* Whether the search bound a remote to the slot. */
bool os_bound(wiimote *wm);

/* Searches until `deadline` (os_now_us()) or until all n slots are bound,
 * and ends the search. */
void os_find(wiimote **wm, int n, long long deadline);

/* How long wiiuse_connect() waits at most for the remotes it starts. */
int os_connect_wait_ms(void);

/* Starts connecting the bound slots that are neither connected nor gone. */
void os_connect_start(wiimote **wm, int n);

/* Whether the slot is still connecting. */
bool os_connecting(wiimote *wm);

/* Ends connecting the slot, when wiiuse_connect() stops waiting: whether
 * it connected. */
bool os_connect_end(wiimote *wm);

/* Waits up to timeout_ms (-1: without a limit, 0: not at all) for what
 * the remotes send, and takes it into their queues.  connecting: the wait
 * of wiiuse_connect(), for the remotes being connected. */
void os_wait(wiimote **wm, int n, int timeout_ms, bool connecting);

/* The slot's queue of record events. */
struct record_events *os_events(wiimote *wm);

/* Whether the slot has read input that waits for room in its queue. */
bool os_input_waiting(wiimote *wm);

/* Shows the record's `leds`. */
void os_set_leds(wiimote *wm);

/* Starts or stops the rumble motor. */
void os_rumble(wiimote *wm, bool on);

#endif
