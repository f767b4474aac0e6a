#include "remote_logic.h"

#include <linux/input-event-codes.h>
#include <stddef.h>
#include <string.h>

namespace {

struct KeyButton {
	unsigned int code;
	uint16_t wButton;
};

// The remote's core buttons as the driver reports them.
constexpr KeyButton kKeys[] = {
	{KEY_LEFT, WIIMOTE_BUTTON_LEFT}, {KEY_RIGHT, WIIMOTE_BUTTON_RIGHT},
	{KEY_UP, WIIMOTE_BUTTON_UP},     {KEY_DOWN, WIIMOTE_BUTTON_DOWN},
	{BTN_A, WIIMOTE_BUTTON_A},       {BTN_B, WIIMOTE_BUTTON_B},
	{KEY_NEXT, WIIMOTE_BUTTON_PLUS}, {KEY_PREVIOUS, WIIMOTE_BUTTON_MINUS},
	{BTN_MODE, WIIMOTE_BUTTON_HOME}, {BTN_1, WIIMOTE_BUTTON_ONE},
	{BTN_2, WIIMOTE_BUTTON_TWO},
};

constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// Both made from kKeys: the button of every key code, looked up for each key
// event read, and the codes alone.
struct KeyTables {
	uint16_t wButtonOf[KEY_CNT];
	unsigned int codes[kKeyCount];
};

constexpr KeyTables key_tables()
{
	KeyTables tables{};
	for (size_t i = 0; i < kKeyCount; ++i) {
		tables.wButtonOf[kKeys[i].code] = kKeys[i].wButton;
		tables.codes[i] = kKeys[i].code;
	}
	return tables;
}

constexpr KeyTables kKeyTables = key_tables();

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

// The names of the expansions' input devices that are reported.
const ExpansionName kExpansionDevices[] = {
	{"Nintendo Wii Remote Nunchuk", EXP_NUNCHUK},
	{"Nintendo Wii Remote Classic Controller", EXP_CLASSIC},
	{"Nintendo Wii Remote Guitar", EXP_GUITAR_HERO_3},
};

} // namespace

void remote_logic_init(struct remote_logic *l)
{
	memset(l, 0, sizeof(*l));
	record_events_init(&l->events);
}

uint16_t remote_button_of_key(unsigned int code)
{
	return code < KEY_CNT ? kKeyTables.wButtonOf[code] : 0;
}

const unsigned int *remote_core_keys(unsigned int *count)
{
	*count = (unsigned int)kKeyCount;
	return kKeyTables.codes;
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

namespace {

// Queues the report that the held and the open frame make, and closes both.
void deliver(struct remote_logic *l)
{
	l->frame_open = false;
	l->held = false;
	l->pressed = false;
	l->home = false;
	record_buttons(&l->events, l->keys);
}

// An event at `stamp` that is not part of the held frame delivers it.
void end_held_before(struct remote_logic *l, uint64_t stamp)
{
	if (l->held && stamp != l->stamp)
		deliver(l);
}

} // namespace

void remote_key(struct remote_logic *l, unsigned int code, int32_t value, uint64_t stamp)
{
	if (l->events.silent)
		return;
	end_held_before(l, stamp);
	uint16_t wButton = remote_button_of_key(code);
	if (!wButton)
		return;
	if (value) {
		l->keys |= wButton;
		l->pressed = true;
	} else {
		l->keys &= (uint16_t)~wButton;
	}
	if (wButton == WIIMOTE_BUTTON_HOME)
		l->home = true;
	l->frame_open = true;
	l->stamp = stamp;
}

void remote_sync(struct remote_logic *l, int32_t value, uint64_t stamp)
{
	if (l->events.silent)
		return;
	end_held_before(l, stamp);
	if (!l->frame_open && !l->held)
		return;
	if (value == 0) {
		deliver(l);
		return;
	}
	l->frame_open = false;
	l->held = true;
	l->stamp = stamp;
}

enum remote_wait remote_read_paused(struct remote_logic *l)
{
	if (!l->held)
		return REMOTE_WAIT_NONE;
	if (!l->pressed)
		return REMOTE_WAIT_HANGUP;
	if (l->home) {
		deliver(l);
		return REMOTE_WAIT_NONE;
	}
	return REMOTE_WAIT_REST;
}

void remote_flush(struct remote_logic *l)
{
	if (l->held)
		deliver(l);
}

void remote_resync(struct remote_logic *l, uint16_t keys)
{
	l->frame_open = false;
	l->held = false;
	l->pressed = false;
	l->home = false;
	l->keys = keys;
	if (keys != l->events.latest.btns)
		record_buttons(&l->events, keys);
}

void remote_connected(struct remote_logic *l, int battery_percent, const char *extension)
{
	record_connected(&l->events, battery_percent, remote_expansion_of(extension));
}

void remote_extension(struct remote_logic *l, const char *extension)
{
	record_expansion(&l->events, remote_expansion_of(extension));
}

int32_t remote_expansion_of_device(const char *name)
{
	size_t len = name ? strlen(name) : 0;
	if (len < 2 || name[0] != '"' || name[len - 1] != '"')
		return -1;
	for (const ExpansionName &dev : kExpansionDevices) {
		if (strlen(dev.szName) == len - 2 && strncmp(name + 1, dev.szName, len - 2) == 0)
			return dev.type;
	}
	return -1;
}

void remote_expansion_device(struct remote_logic *l, const char *action, const char *name)
{
	int32_t type = remote_expansion_of_device(name);
	if (type < 0 || !action)
		return;
	if (strcmp(action, "add") == 0)
		record_expansion(&l->events, type);
	else if (strcmp(action, "remove") == 0 && l->events.latest.exp_type == type)
		record_expansion(&l->events, EXP_NONE);
}

void remote_gone(struct remote_logic *l)
{
	if (l->held && l->pressed)
		deliver(l);
	l->frame_open = false;
	l->held = false;
	l->pressed = false;
	l->home = false;
	record_gone(&l->events);
}
