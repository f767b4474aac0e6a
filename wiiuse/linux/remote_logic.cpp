#include "remote_logic.h"

#include <string.h>

namespace {

struct KeyButton {
	unsigned int code;
	uint16_t wButton;
};

// The remote's core keys as libxwiimote names them.
const KeyButton kKeys[] = {
	{XWII_KEY_LEFT, WIIMOTE_BUTTON_LEFT},
	{XWII_KEY_RIGHT, WIIMOTE_BUTTON_RIGHT},
	{XWII_KEY_UP, WIIMOTE_BUTTON_UP},
	{XWII_KEY_DOWN, WIIMOTE_BUTTON_DOWN},
	{XWII_KEY_A, WIIMOTE_BUTTON_A},
	{XWII_KEY_B, WIIMOTE_BUTTON_B},
	{XWII_KEY_PLUS, WIIMOTE_BUTTON_PLUS},
	{XWII_KEY_MINUS, WIIMOTE_BUTTON_MINUS},
	{XWII_KEY_HOME, WIIMOTE_BUTTON_HOME},
	{XWII_KEY_ONE, WIIMOTE_BUTTON_ONE},
	{XWII_KEY_TWO, WIIMOTE_BUTTON_TWO},
};

struct Expansion {
	const char *szName; // the driver's name in sysfs
	int32_t type;
	WIIUSE_EVENT_TYPE inserted;
	WIIUSE_EVENT_TYPE removed;
};

// The expansions that are reported; any other name leaves the type alone.
const Expansion kExpansions[] = {
	{"none", EXP_NONE, WIIUSE_NONE, WIIUSE_NONE},
	{"nunchuk", EXP_NUNCHUK, WIIUSE_NUNCHUK_INSERTED, WIIUSE_NUNCHUK_REMOVED},
	{"classic", EXP_CLASSIC, WIIUSE_CLASSIC_CTRL_INSERTED, WIIUSE_CLASSIC_CTRL_REMOVED},
	{"guitar", EXP_GUITAR_HERO_3, WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, WIIUSE_GUITAR_HERO_3_CTRL_REMOVED},
};

const Expansion *expansion_of_type(int32_t type)
{
	for (const Expansion &exp : kExpansions) {
		if (exp.type == type)
			return &exp;
	}
	return nullptr;
}

// Queues an event with the latest fields.  Ordinary events leave the last
// place free for the disconnect.
void push(struct remote_logic *l, WIIUSE_EVENT_TYPE event, bool bLastPlace)
{
	unsigned limit = bLastPlace ? REMOTE_QUEUE_SIZE : REMOTE_QUEUE_SIZE - 1;
	if (l->count >= limit)
		return;
	l->latest.event = event;
	l->queue[(l->head + l->count) % REMOTE_QUEUE_SIZE] = l->latest;
	l->count++;
}

bool same_time(const struct timeval &a, const struct timeval &b)
{
	return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

} // namespace

void remote_logic_init(struct remote_logic *l)
{
	memset(l, 0, sizeof(*l));
	l->latest.event = WIIUSE_NONE;
	l->latest.exp_type = EXP_NONE;
}

uint16_t remote_button_of_key(unsigned int code)
{
	for (const KeyButton &key : kKeys) {
		if (key.code == code)
			return key.wButton;
	}
	return 0;
}

int32_t remote_expansion_of(const char *name)
{
	if (!name)
		return -1;
	size_t len = strcspn(name, "\n");
	for (const Expansion &exp : kExpansions) {
		if (strlen(exp.szName) == len && strncmp(exp.szName, name, len) == 0)
			return exp.type;
	}
	return -1;
}

void remote_key(struct remote_logic *l, const struct xwii_event *ev)
{
	if (l->silent || ev->type != XWII_EVENT_KEY)
		return;
	uint16_t wButton = remote_button_of_key(ev->v.key.code);
	if (!wButton)
		return;
	if (l->report_open && !same_time(l->report_time, ev->time))
		remote_end_report(l);
	// State 1 is a press, 2 an auto-repeat of a button that is down.
	if (ev->v.key.state)
		l->keys |= wButton;
	else
		l->keys &= (uint16_t)~wButton;
	l->report_open = true;
	l->report_time = ev->time;
}

void remote_end_report(struct remote_logic *l)
{
	if (!l->report_open)
		return;
	l->report_open = false;
	l->latest.btns_held = l->latest.btns & l->keys;
	l->latest.btns = l->keys;
	push(l, WIIUSE_EVENT, false);
}

void remote_connected(struct remote_logic *l, int battery_percent, const char *extension)
{
	if (l->silent)
		return;
	l->latest.state |= WIIMOTE_STATE_CONNECTED;
	if (battery_percent >= 0)
		l->latest.battery_level = (float)(battery_percent > 100 ? 100 : battery_percent) / 100.0f;
	int32_t type = remote_expansion_of(extension);
	if (type >= 0)
		l->latest.exp_type = type;
	push(l, WIIUSE_STATUS, false);
}

void remote_extension(struct remote_logic *l, const char *extension)
{
	int32_t type = remote_expansion_of(extension);
	if (l->silent || type < 0 || type == l->latest.exp_type)
		return;
	const Expansion *old = expansion_of_type(l->latest.exp_type);
	if (old && old->type != EXP_NONE) {
		l->latest.exp_type = EXP_NONE;
		push(l, old->removed, false);
	}
	const Expansion *now = expansion_of_type(type);
	if (now && now->type != EXP_NONE) {
		l->latest.exp_type = type;
		push(l, now->inserted, false);
	}
}

void remote_gone(struct remote_logic *l)
{
	if (l->silent)
		return;
	remote_end_report(l);
	if (l->latest.state & WIIMOTE_STATE_CONNECTED) {
		l->latest.state &= ~WIIMOTE_STATE_CONNECTED;
		push(l, WIIUSE_UNEXPECTED_DISCONNECT, true);
	}
	l->silent = true;
}

unsigned remote_room(const struct remote_logic *l)
{
	return l->count < REMOTE_QUEUE_SIZE - 1 ? REMOTE_QUEUE_SIZE - 1 - l->count : 0;
}

bool remote_deliver(struct remote_logic *l, struct wiimote_t *wm)
{
	if (!l->count) {
		wm->event = WIIUSE_NONE;
		return false;
	}
	const struct remote_pending &p = l->queue[l->head];
	l->head = (l->head + 1) % REMOTE_QUEUE_SIZE;
	l->count--;
	wm->event = p.event;
	wm->state = p.state;
	wm->exp.type = p.exp_type;
	wm->battery_level = p.battery_level;
	wm->btns = p.btns;
	wm->btns_held = p.btns_held;
	return true;
}
