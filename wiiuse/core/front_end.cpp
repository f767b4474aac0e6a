// front_end - the wiiuse_ calls over each platform's hooks (front_end.h).
#include "front_end.h"

int slots_bound(wiimote **wm, int n)
{
	int found = 0;
	for (int i = 0; i < n; ++i) {
		if (os_bound(wm[i]))
			found++;
	}
	return found;
}

wiimote **wiiuse_init(int wiimotes)
{
	wiimote **wm = record_slots_new(wiimotes, os_slot_size());
	for (int i = 0; wm && i < wiimotes; ++i)
		os_slot_init(wm[i]);
	return wm;
}

int wiiuse_find(wiimote **wm, int max_wiimotes, int timeout)
{
	if (!wm || max_wiimotes <= 0)
		return 0;
	os_find(wm, max_wiimotes, os_now_us() + (timeout > 0 ? (long long)timeout * 1000000 : 0));
	return slots_bound(wm, max_wiimotes);
}

int wiiuse_connect(wiimote **wm, int wiimotes)
{
	if (!wm || wiimotes <= 0)
		return 0;
	os_connect_start(wm, wiimotes);

	const long long deadline = os_now_us() + (long long)os_connect_wait_ms() * 1000;
	for (;;) {
		bool waiting = false;
		for (int i = 0; i < wiimotes; ++i)
			waiting = waiting || os_connecting(wm[i]);
		long long now = os_now_us();
		if (!waiting || now >= deadline)
			break;
		os_wait(wm, wiimotes, (int)ms_until(deadline, now), true);
	}

	int connected = 0;
	for (int i = 0; i < wiimotes; ++i) {
		if (os_connect_end(wm[i]))
			connected++;
	}
	return connected;
}

void wiiuse_set_leds(wiimote *wm, int leds)
{
	if (!wm)
		return;
	wm->leds = (uint8_t)leds;
	os_set_leds(wm);
}

void wiiuse_rumble(wiimote *wm, int status)
{
	if (!wm)
		return;
	os_rumble(wm, status != 0);
}

int wiiuse_poll(wiimote **wm, int wiimotes)
{
	if (!wm || wiimotes <= 0)
		return 0;
	bool pending = false;
	for (int i = 0; i < wiimotes && !pending; ++i)
		pending = os_events(wm[i])->count > 0 || os_input_waiting(wm[i]);

	// Nothing pending: sleep until a remote has something, for as long as
	// that takes (for ever once every remote is gone).
	os_wait(wm, wiimotes, pending ? 0 : -1, false);

	int any = 0;
	for (int i = 0; i < wiimotes; ++i) {
		if (record_deliver(os_events(wm[i]), wm[i]))
			any = 1;
	}
	return any;
}
