#include "remote_logic.h"

#include <string.h>

namespace {

struct KeyButton {
	unsigned int code;
	uint16_t wButton;
};

// The remote's core keys as libxwiimote names them.
const KeyButton kKeys[] = {
	{XWII_KEY_LEFT, WIIMOTE_BUTTON_LEFT}, {XWII_KEY_RIGHT, WIIMOTE_BUTTON_RIGHT},
	{XWII_KEY_UP, WIIMOTE_BUTTON_UP},     {XWII_KEY_DOWN, WIIMOTE_BUTTON_DOWN},
	{XWII_KEY_A, WIIMOTE_BUTTON_A},       {XWII_KEY_B, WIIMOTE_BUTTON_B},
	{XWII_KEY_PLUS, WIIMOTE_BUTTON_PLUS}, {XWII_KEY_MINUS, WIIMOTE_BUTTON_MINUS},
	{XWII_KEY_HOME, WIIMOTE_BUTTON_HOME}, {XWII_KEY_ONE, WIIMOTE_BUTTON_ONE},
	{XWII_KEY_TWO, WIIMOTE_BUTTON_TWO},
};

struct ExpansionName {
	const char *szName; // the driver's name in sysfs
	int32_t type;
};

// The expansions that are reported; any other name is not.
const ExpansionName kExpansionNames[] = {
	{"none", EXP_NONE},
	{"nunchuk", EXP_NUNCHUK},
	{"classic", EXP_CLASSIC},
	{"guitar", EXP_GUITAR_HERO_3},
};

bool same_time(const struct timeval &a, const struct timeval &b)
{
	return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

} // namespace

void remote_logic_init(struct remote_logic *l)
{
	memset(l, 0, sizeof(*l));
	record_events_init(&l->events);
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
	for (const ExpansionName &exp : kExpansionNames) {
		if (strlen(exp.szName) == len && strncmp(exp.szName, name, len) == 0)
			return exp.type;
	}
	return -1;
}

void remote_key(struct remote_logic *l, const struct xwii_event *ev)
{
	if (l->events.silent || ev->type != XWII_EVENT_KEY)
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
	record_buttons(&l->events, l->keys);
}

void remote_connected(struct remote_logic *l, int battery_percent, const char *extension)
{
	record_connected(&l->events, battery_percent, remote_expansion_of(extension));
}

void remote_extension(struct remote_logic *l, const char *extension)
{
	record_expansion(&l->events, remote_expansion_of(extension));
}

void remote_gone(struct remote_logic *l)
{
	if (l->events.silent)
		return;
	remote_end_report(l);
	record_gone(&l->events);
}
