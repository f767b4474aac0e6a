// WiiMain - start-up, the event loop and its dispatch.
#ifndef WIIDRIVE_WIIMAIN_H
#define WIIDRIVE_WIIMAIN_H

#include "wiiuse.h"

// Slots: passed to every library call that takes a count.
#define MAX_WIIMOTES 4

// Search time-out, in the library's unit (seconds).
#define SEARCH_TIMEOUT 5

// Length of the greeting rumble, in milliseconds.
#define RUMBLE_MS 200

// Carries out the action of the dispatch table for the record's pending event.
void handle_pending_event(struct wiimote_t *wm);

// Sets up the port, finds, connects and greets the remotes, then polls them
// forever.  Returns 0 only when no remote is found or none connects.
int main(int argc, char **argv);

#endif
