// How often an idle program's loop wakes: one remote connected (the model
// of Windows' HID stack), nothing pressed, wiiuse_poll() called as the
// program calls it.  After the given seconds (10 unless told) prints how
// many polls returned and the process's CPU time, and ends.
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "bt_pairing_recorder.h"
#include "hid_standin.h"
#include "wiiuse.h"

namespace {

std::atomic<long> g_polls{0};

ULONGLONG ms_of(const FILETIME &t)
{
	return (((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime) / 10000;
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = argc > 1 ? atoi(argv[1]) : 10;
	hidfake::add_remote(L"remote");
	wiimote **wm = wiiuse_init(4);
	if (wiiuse_find(wm, 4, 0) != 1 || wiiuse_connect(wm, 4) != 1) {
		printf("the remote did not connect\n");
		return 1;
	}
	wiiuse_poll(wm, 4); // its status
	std::thread([seconds] {
		Sleep((DWORD)seconds * 1000);
		FILETIME created, ended, kernel, user;
		GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
		printf("idle for %d s: %ld polls returned, CPU %llu ms user, %llu ms kernel\n", seconds, g_polls.load(),
		       (unsigned long long)ms_of(user), (unsigned long long)ms_of(kernel));
		fflush(stdout);
		ExitProcess(0);
	}).detach();
	for (;;) {
		wiiuse_poll(wm, 4);
		g_polls++;
	}
}
