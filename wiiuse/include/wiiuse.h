/*
 * wiiuse.h - the controller library's API, as wiidrive uses it.
 *
 * Principles of operation
 *   wiiuse_init() hands out an array of controller records, one per slot.
 *   wiiuse_find() looks for remotes and binds each one it finds to the next
 *   free slot; wiiuse_connect() opens the ones found.  From then on the
 *   caller polls: every wiiuse_poll() call leaves at most one pending event
 *   in each record's `event` field (WIIUSE_NONE where there is none) and
 *   updates the fields that event is about.  The library owns the records;
 *   the caller only reads them.
 *
 *   Every record returned by wiiuse_init() is usable whether or not a remote
 *   is ever bound to it: LED and rumble calls on an empty slot do nothing,
 *   and polling an empty slot reports WIIUSE_NONE.  A remote that goes away
 *   reports WIIUSE_UNEXPECTED_DISCONNECT once and then stays silent in its
 *   slot.
 *
 * The same header is implemented by the Linux library (over the kernel's
 * hid-wiimote driver), by the Windows library (over the Win32 HID API, with
 * the remote's protocol spoken by the library itself) and by the scripted
 * stand-in that the tests link.
 */
#ifndef WIIUSE_H
#define WIIUSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Button masks, the same layout in `btns` and `btns_held`. */
#define WIIMOTE_BUTTON_TWO   0x0001
#define WIIMOTE_BUTTON_ONE   0x0002
#define WIIMOTE_BUTTON_B     0x0004
#define WIIMOTE_BUTTON_A     0x0008
#define WIIMOTE_BUTTON_MINUS 0x0010
#define WIIMOTE_BUTTON_HOME  0x0080
#define WIIMOTE_BUTTON_LEFT  0x0100
#define WIIMOTE_BUTTON_RIGHT 0x0200
#define WIIMOTE_BUTTON_DOWN  0x0400
#define WIIMOTE_BUTTON_UP    0x0800
#define WIIMOTE_BUTTON_PLUS  0x1000

/* LED masks for wiiuse_set_leds() and the `leds` field. */
#define WIIMOTE_LED_NONE 0x00
#define WIIMOTE_LED_1    0x10
#define WIIMOTE_LED_2    0x20
#define WIIMOTE_LED_3    0x40
#define WIIMOTE_LED_4    0x80

/* Bits of the `state` field. */
#define WIIMOTE_STATE_CONNECTED 0x0008
#define WIIMOTE_STATE_IR        0x0080
#define WIIMOTE_STATE_SPEAKER   0x0100

/* Expansion codes of `exp.type`. */
#define EXP_NONE          0
#define EXP_NUNCHUK       1
#define EXP_CLASSIC       2
#define EXP_GUITAR_HERO_3 3

typedef enum WIIUSE_EVENT_TYPE {
	WIIUSE_NONE = 0,
	WIIUSE_EVENT = 1,
	WIIUSE_STATUS = 2,
	WIIUSE_CONNECT = 3,
	WIIUSE_DISCONNECT = 4,
	WIIUSE_UNEXPECTED_DISCONNECT = 5,
	WIIUSE_READ_DATA = 6,
	WIIUSE_NUNCHUK_INSERTED = 7,
	WIIUSE_NUNCHUK_REMOVED = 8,
	WIIUSE_CLASSIC_CTRL_INSERTED = 9,
	WIIUSE_CLASSIC_CTRL_REMOVED = 10,
	WIIUSE_GUITAR_HERO_3_CTRL_INSERTED = 11,
	WIIUSE_GUITAR_HERO_3_CTRL_REMOVED = 12
} WIIUSE_EVENT_TYPE;

struct expansion_t {
	int32_t type; /* EXP_NONE, EXP_NUNCHUK, ... */
};

typedef struct wiimote_t {
	int32_t unid;            /* controller id, 1 to n */
	int32_t state;           /* WIIMOTE_STATE_* flags */
	uint8_t leds;            /* the LED mask last set */
	float battery_level;     /* 0 to 1 */
	struct expansion_t exp;  /* the plugged-in expansion */
	WIIUSE_EVENT_TYPE event; /* the event of the latest poll */
	uint16_t btns;           /* buttons down in the latest report */
	uint16_t btns_held;      /* buttons down in this and the report before */
} wiimote;

/*
 * Returns an array of `wiimotes` pointers to fresh records, ids 1 to
 * `wiimotes`, nothing bound.  NULL when the records cannot be allocated.
 */
wiimote **wiiuse_init(int wiimotes);

/*
 * Searches for remotes for up to `timeout` seconds and binds them to slots
 * 0, 1, ... in the order found.  Returns as soon as `max_wiimotes` are found,
 * otherwise when the time is up.  Returns how many were found; 0 when there
 * are none, including when there is no Bluetooth at all.
 */
int wiiuse_find(wiimote **wm, int max_wiimotes, int timeout);

/* Opens the remotes found.  Returns how many opened. */
int wiiuse_connect(wiimote **wm, int wiimotes);

/* Lights exactly the LEDs in `leds` (WIIMOTE_LED_*). */
void wiiuse_set_leds(wiimote *wm, int leds);

/* Starts (1) or stops (0) the rumble motor. */
void wiiuse_rumble(wiimote *wm, int status);

/*
 * Leaves each record's pending event in its `event` field.  With no event
 * pending, first waits, without a time-out, until a remote has input or the
 * driver reports a change of one; with no remote left to hear from, that
 * wait lasts until a signal interrupts it.  Returns nonzero when at least
 * one record has an event.
 */
int wiiuse_poll(wiimote **wm, int wiimotes);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_H */
