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
	// One call, so the block leaves the process in one write.
	printf("\n\n--- CONTROLLER STATUS [wiimote id %i] ---\n"
	       "attachment:      %i\n"
	       "speaker:         %i\n"
	       "ir:              %i\n"
	       "leds:            %i %i %i %i\n"
	       "battery:         %f %%\n",
	       wm->unid, wm->exp.type, flag(wm->state, WIIMOTE_STATE_SPEAKER), flag(wm->state, WIIMOTE_STATE_IR),
	       flag(wm->leds, WIIMOTE_LED_1), flag(wm->leds, WIIMOTE_LED_2), flag(wm->leds, WIIMOTE_LED_3),
	       flag(wm->leds, WIIMOTE_LED_4), (double)wm->battery_level);
}

void handle_disconnect(struct wiimote_t *wm)
{
	printf("\n\n--- DISCONNECTED [wiimote id %i] ---\n", wm->unid);
}
