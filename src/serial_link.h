// serial_link - the serial port that carries the drive commands.
#ifndef WIIDRIVE_SERIAL_LINK_H
#define WIIDRIVE_SERIAL_LINK_H

#include <windows.h>

// The port handle: set once by initComm, INVALID_HANDLE_VALUE when the port
// could not be opened.  Never closed.
extern HANDLE hFile;

// Opens "COM3" and fixes its line settings (115200 8N1, no flow control,
// DTR and RTS raised, reads that never wait, writes with no time limit).
// Stops silently at the first step that fails.
void initComm(void);

#endif
