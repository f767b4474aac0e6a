#include "remote_engine.h"

#include <string.h>

namespace {

// Output report ids.
const uint8_t kOutRumble = 0x10;
const uint8_t kOutLeds = 0x11;
const uint8_t kOutMode = 0x12;
const uint8_t kOutStatus = 0x15;
const uint8_t kOutWrite = 0x16;
const uint8_t kOutRead = 0x17;

// The data reporting mode: core buttons only.
const uint8_t kModeButtons = 0x30;
// Register space, in the first payload byte of a read or write.
const uint8_t kRegisters = 0x04;
// The expansion bit of a status report's flags.
const uint8_t kStatusExtension = 0x02;
// The core buttons' bits of the button word.
const uint16_t kButtonMask = 0x1f9f;

const uint32_t kExtEnable = 0xa400f0;
const uint32_t kExtUnlock = 0xa400fb;
const uint32_t kExtId = 0xa400fa;

// Identifiers of the expansions that are reported.  `care` has a bit for
// every byte that must match: 0x20 for the first, down to 0x01 for the last.
struct ExpansionId {
	uint8_t id[6];
	uint8_t care;
	int32_t type;
};
const ExpansionId kExpansionIds[] = {
	{{0x00, 0x00, 0xa4, 0x20, 0x00, 0x00}, 0x03, EXP_NUNCHUK},
	{{0x00, 0x00, 0xa4, 0x20, 0x01, 0x01}, 0x03, EXP_CLASSIC},
	// Drums share the last two bytes and differ in the first.
	{{0x00, 0x00, 0xa4, 0x20, 0x01, 0x03}, 0x33, EXP_GUITAR_HERO_3},
};

void handle_status(struct remote_engine *e, const uint8_t *p, long long now_ms);
void handle_read_reply(struct remote_engine *e, const uint8_t *p, long long now_ms);
void handle_ack(struct remote_engine *e, const uint8_t *p, long long now_ms);

// Input reports: id, payload size, whether the first two payload bytes are
// the core buttons, and what else the report means.
struct InputReport {
	uint8_t id;
	uint8_t size;
	bool buttons;
	void (*handle)(struct remote_engine *e, const uint8_t *p, long long now_ms);
};
const InputReport kInputs[] = {
	{0x20, 6, true, handle_status}, {0x21, 21, true, handle_read_reply},
	{0x22, 4, true, handle_ack},    {0x30, 2, true, nullptr},
	{0x31, 5, true, nullptr},       {0x32, 10, true, nullptr},
	{0x33, 17, true, nullptr},      {0x34, 21, true, nullptr},
	{0x35, 21, true, nullptr},      {0x36, 21, true, nullptr},
	{0x37, 21, true, nullptr},      {0x3d, 21, false, nullptr}, // expansion bytes only
	{0x3e, 21, true, nullptr},      {0x3f, 21, true, nullptr},
};

const InputReport *input_of(uint8_t id)
{
	for (const InputReport &r : kInputs) {
		if (r.id == id)
			return &r;
	}
	return nullptr;
}

bool active(const struct remote_engine *e)
{
	return e->phase == ENGINE_CONNECTING || e->phase == ENGINE_CONNECTED;
}

// Queues an output report; its rumble bit is set as it is taken out.
void send(struct remote_engine *e, const uint8_t *report, size_t size)
{
	if (!active(e) || e->out_count >= ENGINE_OUTPUT_QUEUE || size > ENGINE_REPORT_MAX)
		return;
	unsigned at = (e->out_head + e->out_count) % ENGINE_OUTPUT_QUEUE;
	memcpy(e->out[at], report, size);
	e->out_size[at] = (uint8_t)size;
	e->out_count++;
}

void send_leds(struct remote_engine *e)
{
	const uint8_t r[] = {kOutLeds, (uint8_t)(e->leds & 0xf0)};
	send(e, r, sizeof(r));
}

void send_mode(struct remote_engine *e)
{
	const uint8_t r[] = {kOutMode, 0x00, kModeButtons};
	send(e, r, sizeof(r));
}

void send_write(struct remote_engine *e, uint32_t addr, uint8_t value)
{
	uint8_t r[22] = {kOutWrite, kRegisters, (uint8_t)(addr >> 16), (uint8_t)(addr >> 8), (uint8_t)addr, 1, value};
	send(e, r, sizeof(r));
}

void send_read(struct remote_engine *e, uint32_t addr, uint16_t size)
{
	const uint8_t r[] = {kOutRead,        kRegisters,           (uint8_t)(addr >> 16), (uint8_t)(addr >> 8),
	                     (uint8_t)(addr), (uint8_t)(size >> 8), (uint8_t)size};
	send(e, r, sizeof(r));
}

// Sends the current request (again).
void send_request(struct remote_engine *e, long long now_ms)
{
	switch (e->request) {
	case ENGINE_REQ_STATUS: {
		const uint8_t r[] = {kOutStatus, 0x00};
		send(e, r, sizeof(r));
		break;
	}
	case ENGINE_REQ_EXT_ENABLE:
		send_write(e, kExtEnable, 0x55);
		break;
	case ENGINE_REQ_EXT_UNLOCK:
		send_write(e, kExtUnlock, 0x00);
		break;
	case ENGINE_REQ_EXT_ID:
		send_read(e, kExtId, 6);
		break;
	case ENGINE_REQ_NONE:
		return;
	}
	e->tries++;
	e->deadline_ms = now_ms + ENGINE_REQUEST_TIMEOUT_MS;
}

void start_request(struct remote_engine *e, enum engine_request req, long long now_ms)
{
	e->request = req;
	e->tries = 0;
	send_request(e, now_ms);
}

void end_request(struct remote_engine *e)
{
	e->request = ENGINE_REQ_NONE;
	e->tries = 0;
	e->deadline_ms = -1;
}

// The connect's status event, then the buttons already down.
void queue_status(struct remote_engine *e, int32_t exp_type)
{
	record_connected(&e->events, e->battery_percent, exp_type);
	e->status_queued = true;
	if (e->buttons != e->events.latest.btns)
		record_buttons(&e->events, e->buttons);
}

// The identification has ended with `exp_type` (-1: none that is reported).
void identified(struct remote_engine *e, int32_t exp_type)
{
	end_request(e);
	if (!e->status_queued)
		queue_status(e, exp_type);
	else
		record_expansion(&e->events, exp_type);
}

// The request was answered with an error or not at all: once more, or give
// it up.
void retry_or_give_up(struct remote_engine *e, long long now_ms)
{
	if (e->tries < ENGINE_REQUEST_TRIES) {
		send_request(e, now_ms);
		return;
	}
	if (e->request == ENGINE_REQ_STATUS && e->phase == ENGINE_CONNECTING) {
		end_request(e);
		e->phase = ENGINE_FAILED;
		e->out_count = 0;
		record_gone(&e->events);
		return;
	}
	if (e->request == ENGINE_REQ_STATUS) {
		end_request(e);
		return;
	}
	identified(e, -1);
}

void handle_status(struct remote_engine *e, const uint8_t *p, long long now_ms)
{
	bool bPlugged = (p[2] & kStatusExtension) != 0;
	bool bWasPlugged = e->ext_plugged;
	e->ext_plugged = bPlugged;
	e->battery_percent = p[5] * 100 / 255;
	// The remote has stopped its data reports.
	send_mode(e);

	if (e->phase == ENGINE_CONNECTING) {
		e->phase = ENGINE_CONNECTED;
		end_request(e);
		if (bPlugged)
			start_request(e, ENGINE_REQ_EXT_ENABLE, now_ms);
		else
			queue_status(e, EXP_NONE);
		return;
	}
	if (e->request == ENGINE_REQ_STATUS)
		end_request(e);
	if (bPlugged == bWasPlugged)
		return;
	if (bPlugged) {
		start_request(e, ENGINE_REQ_EXT_ENABLE, now_ms);
	} else {
		// Pulled, also while it was being identified.
		if (e->request != ENGINE_REQ_NONE)
			end_request(e);
		if (!e->status_queued)
			queue_status(e, EXP_NONE);
		else
			record_expansion(&e->events, EXP_NONE);
	}
}

void handle_ack(struct remote_engine *e, const uint8_t *p, long long now_ms)
{
	bool bWrite = e->request == ENGINE_REQ_EXT_ENABLE || e->request == ENGINE_REQ_EXT_UNLOCK;
	if (!bWrite || p[2] != kOutWrite)
		return;
	if (p[3] != 0) {
		retry_or_give_up(e, now_ms);
		return;
	}
	start_request(e, e->request == ENGINE_REQ_EXT_ENABLE ? ENGINE_REQ_EXT_UNLOCK : ENGINE_REQ_EXT_ID, now_ms);
}

void handle_read_reply(struct remote_engine *e, const uint8_t *p, long long now_ms)
{
	uint16_t addr = (uint16_t)(p[3] << 8 | p[4]);
	if (e->request != ENGINE_REQ_EXT_ID || addr != (kExtId & 0xffff))
		return;
	uint8_t error = p[2] & 0x0f;
	unsigned size = (p[2] >> 4) + 1u;
	if (error != 0 || size < 6) {
		retry_or_give_up(e, now_ms);
		return;
	}
	identified(e, engine_expansion_of_id(p + 5));
}

} // namespace

void engine_init(struct remote_engine *e)
{
	memset(e, 0, sizeof(*e));
	record_events_init(&e->events);
	e->phase = ENGINE_IDLE;
	e->battery_percent = -1;
	e->request = ENGINE_REQ_NONE;
	e->deadline_ms = -1;
}

void engine_connect(struct remote_engine *e, long long now_ms)
{
	if (e->phase != ENGINE_IDLE)
		return;
	e->phase = ENGINE_CONNECTING;
	start_request(e, ENGINE_REQ_STATUS, now_ms);
	if (e->leds)
		send_leds(e);
}

void engine_set_leds(struct remote_engine *e, uint8_t leds)
{
	e->leds = leds;
	send_leds(e);
}

void engine_rumble(struct remote_engine *e, bool on)
{
	e->rumble = on;
	const uint8_t r[] = {kOutRumble, 0x00};
	send(e, r, sizeof(r));
}

void engine_input(struct remote_engine *e, const uint8_t *report, size_t size, long long now_ms)
{
	if (!active(e) || !report || size < 1)
		return;
	const InputReport *in = input_of(report[0]);
	if (!in || size - 1 < in->size)
		return;
	const uint8_t *p = report + 1;
	if (in->buttons) {
		e->buttons = (uint16_t)((p[0] << 8 | p[1]) & kButtonMask);
		if (e->status_queued && e->buttons != e->events.latest.btns)
			record_buttons(&e->events, e->buttons);
	}
	if (in->handle)
		in->handle(e, p, now_ms);
}

void engine_tick(struct remote_engine *e, long long now_ms)
{
	if (active(e) && e->request != ENGINE_REQ_NONE && now_ms >= e->deadline_ms)
		retry_or_give_up(e, now_ms);
}

long long engine_deadline(const struct remote_engine *e)
{
	return active(e) && e->request != ENGINE_REQ_NONE ? e->deadline_ms : -1;
}

bool engine_settled(const struct remote_engine *e)
{
	return e->phase == ENGINE_FAILED || e->phase == ENGINE_GONE || e->status_queued;
}

size_t engine_next_output(struct remote_engine *e, uint8_t *buf)
{
	if (!e->out_count)
		return 0;
	unsigned at = e->out_head;
	size_t size = e->out_size[at];
	memcpy(buf, e->out[at], size);
	buf[1] = (uint8_t)((buf[1] & ~0x01) | (e->rumble ? 0x01 : 0x00));
	e->out_head = (e->out_head + 1) % ENGINE_OUTPUT_QUEUE;
	e->out_count--;
	return size;
}

void engine_gone(struct remote_engine *e)
{
	if (e->phase == ENGINE_GONE)
		return;
	e->phase = ENGINE_GONE;
	e->request = ENGINE_REQ_NONE;
	e->deadline_ms = -1;
	e->out_count = 0;
	record_gone(&e->events);
}

int32_t engine_expansion_of_id(const uint8_t id[6])
{
	for (const ExpansionId &x : kExpansionIds) {
		bool bMatch = true;
		for (int i = 0; i < 6 && bMatch; ++i)
			bMatch = !(x.care & (0x20 >> i)) || id[i] == x.id[i];
		if (bMatch)
			return x.type;
	}
	return -1;
}
