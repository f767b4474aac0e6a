// reports - console reports for status and disconnect events.
#ifndef WIIDRIVE_REPORTS_H
#define WIIDRIVE_REPORTS_H

#include "wiiuse.h"

// Prints the controller status block: expansion, speaker, IR, LEDs, battery.
void handle_ctrl_status(struct wiimote_t *wm);

// Prints the disconnect line.  The slot stays in the event loop.
void handle_disconnect(struct wiimote_t *wm);

#endif
