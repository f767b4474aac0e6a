/*
 * remote_engine - the Wii Remote's own protocol, for a platform whose system
 * does not speak it (Windows has no driver for the remote).
 *
 * Principles of operation
 *   One engine per remote, with no I/O and no clock of its own: the caller
 *   hands in every input report the remote sends and the time, takes out the
 *   output reports to send, and calls engine_tick() when the deadline of
 *   engine_deadline() has come.  What the engine learns goes into the record
 *   events (record_events.h), delivered one per wiiuse_poll() call.
 *
 *   Reports are held with their report id as byte 0.  Output reports:
 *   0x10 rumble, 0x11 player LEDs (high nibble), 0x12 data reporting mode,
 *   0x15 status request, 0x16 register write, 0x17 register read.  Bit 0 of
 *   the first payload byte of every output report is the rumble motor, so
 *   every report taken out carries the rumble state of that moment.
 *
 *   Connecting: a status request; its answer (0x20) gives the battery byte
 *   (the percent is byte * 100 / 255, rounded down) and whether an
 *   expansion is plugged.  The reporting mode is then set to 0x30 (core
 *   buttons only), and set again after every status report, after which the
 *   remote sends no data report until it is.  A plugged expansion is
 *   initialised unencrypted (0x55 to register 0xa400f0, 0x00 to 0xa400fb)
 *   and identified by the 6 bytes at 0xa400fa: Nunchuk, Classic Controller
 *   and Guitar Hero 3 controller are reported, anything else is not.  The
 *   connect's one WIIUSE_STATUS waits for that identification, so that it
 *   names the expansion plugged at the start.  Later status reports that
 *   change the expansion bit mean plugged or pulled.
 *
 *   Every input report with core buttons (0x20, 0x21, 0x22, and the data
 *   reports 0x30 to 0x3f except 0x3d, which has none) that changes the
 *   button word queues one button event.
 *
 *   A request (status, write, read) that the remote answers with an error,
 *   or does not answer within ENGINE_REQUEST_TIMEOUT_MS, is sent again, at
 *   most ENGINE_REQUEST_TRIES times in all, and then given up: a connect
 *   given up leaves the engine failed and silent, an identification given up
 *   reports no expansion.  Short reports, unknown ids and answers to nothing
 *   asked are ignored.
 */
#ifndef WIIUSE_REMOTE_ENGINE_H
#define WIIUSE_REMOTE_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "record_events.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest report either way, id included. */
#define ENGINE_REPORT_MAX 22
/* Output reports the engine holds until they are taken out. */
#define ENGINE_OUTPUT_QUEUE       16
#define ENGINE_REQUEST_TIMEOUT_MS 400
#define ENGINE_REQUEST_TRIES      3

enum engine_phase {
	ENGINE_IDLE,       /* not connecting yet */
	ENGINE_CONNECTING, /* waiting for the first status report */
	ENGINE_CONNECTED,  /* answered; its WIIUSE_STATUS may wait for the expansion */
	ENGINE_FAILED,     /* never answered: silent */
	ENGINE_GONE,       /* went away: silent */
};

/* What the engine waits for the remote to answer. */
enum engine_request {
	ENGINE_REQ_NONE,
	ENGINE_REQ_STATUS,     /* 0x15, answered by 0x20 */
	ENGINE_REQ_EXT_ENABLE, /* 0x55 to 0xa400f0, answered by 0x22 */
	ENGINE_REQ_EXT_UNLOCK, /* 0x00 to 0xa400fb, answered by 0x22 */
	ENGINE_REQ_EXT_ID,     /* 6 bytes at 0xa400fa, answered by 0x21 */
};

struct remote_engine {
	struct record_events events;
	enum engine_phase phase;
	bool status_queued; /* the connect's WIIUSE_STATUS is queued */
	int battery_percent;
	uint16_t buttons; /* the core buttons of the latest report */
	bool ext_plugged; /* the expansion bit of the latest status report */
	uint8_t leds;     /* WIIMOTE_LED_* as last set */
	bool rumble;

	enum engine_request request;
	int tries;             /* sendings of the current request */
	long long deadline_ms; /* when it counts as unanswered */

	uint8_t out[ENGINE_OUTPUT_QUEUE][ENGINE_REPORT_MAX];
	uint8_t out_size[ENGINE_OUTPUT_QUEUE];
	unsigned out_head;
	unsigned out_count;
};

/* A fresh engine: idle, nothing queued. */
void engine_init(struct remote_engine *e);

/* Starts the connect: the status request (and the LEDs, when set before). */
void engine_connect(struct remote_engine *e, long long now_ms);

/* Lights exactly `leds` (WIIMOTE_LED_*): one LED report, once connecting. */
void engine_set_leds(struct remote_engine *e, uint8_t leds);

/* Starts or stops the motor: one rumble report, once connecting. */
void engine_rumble(struct remote_engine *e, bool on);

/* One input report as received, `size` bytes from its id on; trailing bytes
 * past the report's own length (a padded read) are ignored. */
void engine_input(struct remote_engine *e, const uint8_t *report, size_t size, long long now_ms);

/* Time passed: a request unanswered by its deadline is sent again or given
 * up. */
void engine_tick(struct remote_engine *e, long long now_ms);

/* When engine_tick() has something to do; -1 when nothing is awaited. */
long long engine_deadline(const struct remote_engine *e);

/* Whether the connect has come to an end: its WIIUSE_STATUS is queued, or
 * the remote never answered, or it went away. */
bool engine_settled(const struct remote_engine *e);

/* Takes out the oldest output report to send into buf (ENGINE_REPORT_MAX
 * bytes at least).  Returns its length, id included; 0 when none. */
size_t engine_next_output(struct remote_engine *e, uint8_t *buf);

/* The remote went away: one WIIUSE_UNEXPECTED_DISCONNECT if it had
 * connected; silent after. */
void engine_gone(struct remote_engine *e);

/* The EXP_* code of a 6-byte expansion identifier (the bytes at 0xa400fa);
 * -1 for one that is not reported. */
int32_t engine_expansion_of_id(const uint8_t id[6]);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_REMOTE_ENGINE_H */
