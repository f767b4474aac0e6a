#include "record_events.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct Expansion {
	int32_t type;
	WIIUSE_EVENT_TYPE inserted;
	WIIUSE_EVENT_TYPE removed;
};

// The expansions that are reported, with their events.
const Expansion kExpansions[] = {
	{EXP_NUNCHUK, WIIUSE_NUNCHUK_INSERTED, WIIUSE_NUNCHUK_REMOVED},
	{EXP_CLASSIC, WIIUSE_CLASSIC_CTRL_INSERTED, WIIUSE_CLASSIC_CTRL_REMOVED},
	{EXP_GUITAR_HERO_3, WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, WIIUSE_GUITAR_HERO_3_CTRL_REMOVED},
};

const Expansion *expansion_of_type(int32_t type)
{
	for (const Expansion &exp : kExpansions) {
		if (exp.type == type)
			return &exp;
	}
	return nullptr;
}

bool is_reported(int32_t type)
{
	return type == EXP_NONE || expansion_of_type(type);
}

// Queues an event with the latest fields.  Ordinary events leave the last
// place free for the disconnect.
void push(struct record_events *q, WIIUSE_EVENT_TYPE event, bool bLastPlace)
{
	unsigned limit = bLastPlace ? RECORD_QUEUE_SIZE : RECORD_QUEUE_SIZE - 1;
	if (q->count >= limit)
		return;
	q->latest.event = event;
	q->queue[(q->head + q->count) % RECORD_QUEUE_SIZE] = q->latest;
	q->count++;
}

} // namespace

void record_events_init(struct record_events *q)
{
	memset(q, 0, sizeof(*q));
	q->latest.event = WIIUSE_NONE;
	q->latest.exp_type = EXP_NONE;
}

void record_buttons(struct record_events *q, uint16_t btns)
{
	if (q->silent)
		return;
	q->latest.btns_held = q->latest.btns & btns;
	q->latest.btns = btns;
	push(q, WIIUSE_EVENT, false);
}

void record_connected(struct record_events *q, int battery_percent, int32_t exp_type)
{
	if (q->silent)
		return;
	q->latest.state |= WIIMOTE_STATE_CONNECTED;
	if (battery_percent >= 0)
		q->latest.battery_level = (float)(battery_percent > 100 ? 100 : battery_percent) / 100.0f;
	if (exp_type >= 0 && is_reported(exp_type))
		q->latest.exp_type = exp_type;
	push(q, WIIUSE_STATUS, false);
}

void record_expansion(struct record_events *q, int32_t exp_type)
{
	if (q->silent || exp_type < 0 || !is_reported(exp_type) || exp_type == q->latest.exp_type)
		return;
	const Expansion *old = expansion_of_type(q->latest.exp_type);
	if (old) {
		q->latest.exp_type = EXP_NONE;
		push(q, old->removed, false);
	}
	const Expansion *now = expansion_of_type(exp_type);
	if (now) {
		q->latest.exp_type = exp_type;
		push(q, now->inserted, false);
	}
}

void record_gone(struct record_events *q)
{
	if (q->silent)
		return;
	if (q->latest.state & WIIMOTE_STATE_CONNECTED) {
		q->latest.state &= ~WIIMOTE_STATE_CONNECTED;
		push(q, WIIUSE_UNEXPECTED_DISCONNECT, true);
	}
	q->silent = true;
}

unsigned record_room(const struct record_events *q)
{
	return q->count < RECORD_QUEUE_SIZE - 1 ? RECORD_QUEUE_SIZE - 1 - q->count : 0;
}

bool record_deliver(struct record_events *q, struct wiimote_t *wm)
{
	if (!q->count) {
		wm->event = WIIUSE_NONE;
		return false;
	}
	const struct record_pending &p = q->queue[q->head];
	q->head = (q->head + 1) % RECORD_QUEUE_SIZE;
	q->count--;
	wm->event = p.event;
	wm->state = p.state;
	wm->exp.type = p.exp_type;
	wm->battery_level = p.battery_level;
	wm->btns = p.btns;
	wm->btns_held = p.btns_held;
	return true;
}

struct wiimote_t **record_slots_new(int n, size_t slot_size)
{
	if (n <= 0 || slot_size < sizeof(struct wiimote_t))
		return NULL;
	struct wiimote_t **wm = static_cast<struct wiimote_t **>(calloc((size_t)n, sizeof(*wm)));
	if (!wm)
		return NULL;
	for (int i = 0; i < n; ++i) {
		wm[i] = static_cast<struct wiimote_t *>(calloc(1, slot_size));
		if (!wm[i]) {
			record_slots_free(wm, i);
			return NULL;
		}
		wm[i]->unid = i + 1;
		wm[i]->event = WIIUSE_NONE;
	}
	return wm;
}

void record_slots_free(struct wiimote_t **wm, int n)
{
	if (!wm)
		return;
	for (int i = 0; i < n; ++i)
		free(wm[i]);
	free(wm);
}
