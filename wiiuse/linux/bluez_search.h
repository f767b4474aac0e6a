/*
 * bluez_search.h - the Bluetooth half of the search for remotes, through BlueZ.
 *
 * Principles of operation
 *   While wiiuse_find() waits for the kernel driver to present remotes, this
 *   part asks BlueZ, over the system bus, to find them: it sets a BR/EDR
 *   discovery filter on the first powered adapter, starts discovery, and
 *   follows the devices BlueZ knows and finds.  A device in range whose name
 *   is a remote's ("Nintendo RVL-CNT-01" or "Nintendo RVL-CNT-01-TR") and
 *   whose class, when BlueZ knows it, is a remote's, is paired when it is not
 *   paired yet, marked trusted and connected.  A remote sends no name in its
 *   inquiry answer, so a device that BlueZ finds during the search with a
 *   remote's class and no name is linked to first (no pairing, no profile),
 *   which brings its name; one whose name is then no remote's is
 *   disconnected and removed from BlueZ at once.  Nothing else is ever
 *   paired, trusted or connected.  What counts as found stays what the
 *   kernel presents; this part only brings remotes to it.
 *
 *   Everything runs inside the caller's poll() loop: no call here waits for
 *   the bus, except bluez_search_finish(), which waits at most 500 ms and
 *   never on a connection that is not ready.  No system bus, no BlueZ, no
 *   adapter, a powered-off adapter or a bus that never answers all leave the
 *   search to the kernel driver alone, and it still ends on time.
 *
 *   At the end, a device that this search paired, connected, linked to or
 *   marked trusted but that the kernel has not bound as a remote (a
 *   look-alike, a device still nameless, or a pairing still under way) is
 *   put back: disconnected when this search connected or linked to it,
 *   removed when this search paired it or linked to it, its trust withdrawn
 *   when this search gave it.
 *
 * The interface is C, so that either language can drive it.
 */
#ifndef WIIUSE_BLUEZ_SEARCH_H
#define WIIUSE_BLUEZ_SEARCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct bluez_search;

/* Starts a Bluetooth search for remotes through BlueZ on the system bus.
 * Never blocks: connecting to the bus, setting the discovery filter and
 * starting discovery all proceed inside the caller's poll loop.  Returns NULL
 * when there is nothing to do at all (e.g. no system bus socket). */
struct bluez_search *bluez_search_start(void);

/* The fd to include in the caller's poll(), and the events to wait for; -1
 * (and 0 events) when none right now.  s may be NULL. */
int bluez_search_fd(const struct bluez_search *s);
short bluez_search_events(const struct bluez_search *s);

/* The longest the caller may wait before calling bluez_search_process()
 * again, in ms (-1 = no limit).  s may be NULL. */
int bluez_search_timeout_ms(const struct bluez_search *s);

/* Does whatever is ready (reads, replies, pairing steps); never blocks.
 * s may be NULL. */
void bluez_search_process(struct bluez_search *s);

/* Ends the search: stops discovery, and puts back every device that this
 * search paired, connected or trusted whose address is not in bound_addrs
 * (the addresses, "aa:bb:cc:dd:ee:ff" in any case, of the remotes the kernel
 * driver presents right now).  Takes at most 500 ms.  Frees s; s may be
 * NULL. */
void bluez_search_finish(struct bluez_search *s, const char *const *bound_addrs, int n_bound);

#ifdef __cplusplus
}
#endif

#endif
