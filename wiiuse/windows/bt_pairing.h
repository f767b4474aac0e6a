/*
 * bt_pairing.h - the Bluetooth half of the search for remotes on Windows.
 *
 * Principles of operation
 *   While wiiuse_find() looks for remotes among the HID devices Windows
 *   presents, this part asks the Windows Bluetooth stack to bring new ones:
 *   with a radio present, it runs short inquiries, and every device named
 *   "Nintendo RVL-CNT-01" or "Nintendo RVL-CNT-01-TR" that Windows does not
 *   remember yet is authenticated with the PIN of a remote woken with its
 *   sync button and its HID service enabled, so that it shows up as a HID
 *   device.  Nothing else is ever touched.
 *
 *   An inquiry blocks for its length, so the search calls
 *   bt_pairing_round() between its looks at the HID devices, each round
 *   bounded by the time the search has left.  Without a radio, or with a
 *   stack that refuses, every call does nothing and returns at once.
 *
 *   At the end, a device that this search paired but that never became a
 *   HID remote is removed again.
 */
#ifndef WIIUSE_BT_PAIRING_H
#define WIIUSE_BT_PAIRING_H

#ifdef __cplusplus
extern "C" {
#endif

struct bt_pairing;

/* Starts a search on the first Bluetooth radio.  Returns NULL when there is
 * none, or when the stack cannot be asked (nothing else is then called). */
struct bt_pairing *bt_pairing_start(void);

/* One round: an inquiry of at most budget_ms (rounded down to what the stack
 * can do; none when that is too short), then the pairing steps for the
 * remotes it found.  Returns within about budget_ms.  p may be NULL. */
void bt_pairing_round(struct bt_pairing *p, int budget_ms);

/* Ends the search: removes every device this search paired whose address is
 * not in bound_addrs (the 48-bit addresses of the remotes that opened as HID
 * devices).  Frees p; p may be NULL. */
void bt_pairing_finish(struct bt_pairing *p, const unsigned long long *bound_addrs, int n_bound);

#ifdef __cplusplus
}
#endif

#endif
