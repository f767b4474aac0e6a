#include "WiiMain.h"

#include <stdio.h>

#include "drive_commands.h"
#include "reports.h"
#include "serial_link.h"

namespace {

struct DispatchRow {
	WIIUSE_EVENT_TYPE event;
	void (*handler)(struct wiimote_t *wm); // called first, when set
	const char *szLine;                    // printed after, when set
};

// Events without a row are ignored.
const DispatchRow kDispatch[] = {
	{WIIUSE_EVENT, handle_event, nullptr},
	{WIIUSE_STATUS, handle_ctrl_status, nullptr},
	{WIIUSE_DISCONNECT, handle_disconnect, nullptr},
	{WIIUSE_UNEXPECTED_DISCONNECT, handle_disconnect, nullptr},
	{WIIUSE_NUNCHUK_INSERTED, nullptr, "Nunchuk inserted.\n"},
	{WIIUSE_NUNCHUK_REMOVED, handle_ctrl_status, "An expansion was removed.\n"},
	{WIIUSE_CLASSIC_CTRL_INSERTED, nullptr, "Classic controller inserted.\n"},
	{WIIUSE_CLASSIC_CTRL_REMOVED, handle_ctrl_status, "An expansion was removed.\n"},
	{WIIUSE_GUITAR_HERO_3_CTRL_INSERTED, handle_ctrl_status, "Guitar Hero 3 controller inserted.\n"},
	{WIIUSE_GUITAR_HERO_3_CTRL_REMOVED, handle_ctrl_status, "An expansion was removed.\n"},
};

struct Greeting {
	int iLeds;
	bool bRumble;
};

// Applied by slot.
const Greeting kGreetings[MAX_WIIMOTES] = {
	{WIIMOTE_LED_1, true},
	{WIIMOTE_LED_2, true},
	{WIIMOTE_LED_3, false},
	{WIIMOTE_LED_4, false},
};

void greet(wiimote **wiimotes)
{
	for (int i = 0; i < MAX_WIIMOTES; ++i)
		wiiuse_set_leds(wiimotes[i], kGreetings[i].iLeds);
	for (int i = 0; i < MAX_WIIMOTES; ++i) {
		if (kGreetings[i].bRumble)
			wiiuse_rumble(wiimotes[i], 1);
	}
	Sleep(RUMBLE_MS);
	for (int i = 0; i < MAX_WIIMOTES; ++i) {
		if (kGreetings[i].bRumble)
			wiiuse_rumble(wiimotes[i], 0);
	}
}

} // namespace

void handle_pending_event(struct wiimote_t *wm)
{
	for (const DispatchRow &row : kDispatch) {
		if (row.event != wm->event)
			continue;
		if (row.handler)
			row.handler(wm);
		if (row.szLine)
			printf("%s", row.szLine);
		return;
	}
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;

	// The run only ever ends from outside: every byte printed must already
	// have left the process by then, whatever standard output is.
	setvbuf(stdout, NULL, _IONBF, 0);

	initComm();

	wiimote **wiimotes = wiiuse_init(MAX_WIIMOTES);

	int found = wiiuse_find(wiimotes, MAX_WIIMOTES, SEARCH_TIMEOUT);
	if (!found) {
		printf("No wiimotes found.");
		return 0;
	}

	int connected = wiiuse_connect(wiimotes, MAX_WIIMOTES);
	if (connected) {
		printf("Connected to %i wiimotes (of %i found).\n", connected, found);
	} else {
		printf("Failed to connect to any wiimote.\n");
		return 0;
	}

	greet(wiimotes);

	for (;;) {
		if (wiiuse_poll(wiimotes, MAX_WIIMOTES)) {
			for (int i = 0; i < MAX_WIIMOTES; ++i)
				handle_pending_event(wiimotes[i]);
		}
	}
}
