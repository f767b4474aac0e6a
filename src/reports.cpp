#include "reports.h"

#include <stdio.h>

namespace {

int flag(int32_t iBits, int32_t iMask)
{
	return (iBits & iMask) != 0 ? 1 : 0;
}

} // namespace

void handle_ctrl_status(struct wiimote_t *wm)
{
	printf("\n\n--- CONTROLLER STATUS [wiimote id %i] ---\n", wm->unid);
	printf("attachment:      %i\n", wm->exp.type);
	printf("speaker:         %i\n", flag(wm->state, WIIMOTE_STATE_SPEAKER));
	printf("ir:              %i\n", flag(wm->state, WIIMOTE_STATE_IR));
	printf("leds:            %i %i %i %i\n", flag(wm->leds, WIIMOTE_LED_1), flag(wm->leds, WIIMOTE_LED_2),
	       flag(wm->leds, WIIMOTE_LED_3), flag(wm->leds, WIIMOTE_LED_4));
	printf("battery:         %f %%\n", (double)wm->battery_level);
}

void handle_disconnect(struct wiimote_t *wm)
{
	printf("\n\n--- DISCONNECTED [wiimote id %i] ---\n", wm->unid);
}
