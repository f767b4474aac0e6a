// com_probe - a small Windows program for the wine tests.
//
// Opens and sets up COM3 with the program's own initComm, writes every byte
// value once, 0x00 to 0xff, prints "held\n" and keeps the port open until
// its standard input ends.  Prints "no port\n" and ends with status 1 when
// COM3 cannot be opened, and "write failed\n" (status 2) when the bytes
// could not all be written.
#include <stdio.h>
#include <windows.h>

#include "serial_link.h"

static_assert(sizeof(DCB) == 28, "the line-settings record (and so DCBlength) is 28 bytes");

int main()
{
	setvbuf(stdout, NULL, _IONBF, 0);

	initComm();
	if (hFile == INVALID_HANDLE_VALUE) {
		printf("no port\n");
		return 1;
	}

	char bytes[256];
	for (int i = 0; i < 256; ++i)
		bytes[i] = (char)i;
	DWORD written = 0;
	if (!WriteFile(hFile, bytes, sizeof bytes, &written, NULL)) {
		printf("write failed\n");
		return 2;
	}

	printf("held\n");
	while (getchar() != EOF) {
	}
	return 0;
}
