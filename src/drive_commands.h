// drive_commands - button echo, drive command selection and transmission.
#ifndef WIIDRIVE_DRIVE_COMMANDS_H
#define WIIDRIVE_DRIVE_COMMANDS_H

#include "wiiuse.h"

// A drive command: 15 ASCII characters and the terminating zero.
#define DRIVE_COMMAND_SIZE 16

// The command selected at the latest button event and at the one before,
// shared by all remotes.  Both start empty.
extern char Output[DRIVE_COMMAND_SIZE];
extern char LastOut[DRIVE_COMMAND_SIZE];

// Handles a button event: echoes the buttons down, selects the drive
// command and sends it on the serial line when it differs from the command
// selected at the previous button event.
void handle_event(struct wiimote_t *wm);

#endif
