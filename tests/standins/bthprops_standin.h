/*
 * bthprops_standin.h - a stand-in of the Windows Bluetooth calls that the
 * search uses (bthprops), linked instead of the real ones in tests.
 *
 * It plays one radio, or none, and the devices in range of it: remotes woken
 * with their sync button (they take the radio's address as PIN, last byte
 * first) or with 1 and 2 (they take their own), look-alikes with a remote's
 * name, and other devices.  An inquiry lists the devices that answer from
 * that inquiry on; a listing without inquiry lists those seen before.  The
 * stack's refusals are switches.  Every call is written to a log, one line
 * each, with the device's address where it names one; the authentication
 * callback is called on a thread of its own, as Windows does.
 */
#ifndef WIIDRIVE_BTHPROPS_STANDIN_H
#define WIIDRIVE_BTHPROPS_STANDIN_H

#include <windows.h>

#include <string>
#include <vector>

namespace standin {

enum class Wake {
	Sync,   // PIN: the radio's address, last byte first
	OneTwo, // PIN: the device's own address, last byte first
	Ssp,    // asks for a numeric comparison, not a PIN
};

struct Device {
	unsigned long long addr = 0;
	std::wstring name;
	unsigned long cod = 0;
	Wake wake = Wake::Sync;
	bool remembered = false;
	bool authenticated = false;
	int answers_from = 1; // the first inquiry (counted from 1) it answers
	// A failed authentication leaves the device remembered.
	bool failure_leaves_record = false;

	// What the search did to it.
	bool seen = false; // listed by an inquiry once
	bool hid_enabled = false;
	int authentications = 0;
	int removals = 0;
	std::vector<unsigned char> pin_given; // the last PIN the callback sent
	bool refused = false;                 // the callback answered negatively
};

struct World {
	enum class Radio { Present, None, Refused } radio = Radio::Present;
	unsigned long long radio_addr = 0;
	DWORD radio_info_error = ERROR_SUCCESS;
	DWORD register_error = ERROR_SUCCESS;
	DWORD service_error = ERROR_SUCCESS;
	std::vector<Device> devices;

	// What the search asked for.
	std::vector<std::string> log;
	int inquiries = 0;
	std::vector<int> multipliers;  // of every listing, 0 without inquiry
	int open_finds = 0;            // radio and device find handles not closed
	HANDLE radio_handle = nullptr; // the radio handle handed out
	std::wstring radio_name;       // the name of the event behind it
	int open_registrations = 0;
};

// The world the next calls play; reset() gives a new one.
World &world();
void reset(const World &w);

// Whether the radio handle handed out (or any copy of it) is still open.
bool radio_open();

// The device at addr, or nullptr.
Device *device(unsigned long long addr);

// "00:17:AB:00:39:5C" -> 0x0017AB00395C.
unsigned long long address(const char *text);

} // namespace standin

#endif
