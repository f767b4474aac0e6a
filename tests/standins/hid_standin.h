// A stand-in of the Win32 HID calls (hid_calls.h), linked in tests instead
// of the real ones: a model of Windows' HID stack with emulated remotes
// (the emulated remote's protocol model) and other HID devices behind it.
//
// Windows' behaviours it carries, each switchable to wine's:
//   - a read buffer shorter than the declared input length is refused
//     (error 1784 or 87); every report is handed out padded to that length;
//   - a write is taken in the report's own length (Microsoft's stack from
//     Windows 8 on), or refused unless padded to the declared output length
//     (error 1784 or 87), or taken in any length and trimmed to the report's
//     own (wine), or refused in every length;
//   - "bytes written" is the buffer's length (Windows) or the payload's
//     (wine);
//   - a device that goes away fails its pending read with
//     ERROR_DEVICE_NOT_CONNECTED, and every call on it after.
// Reads complete through the OVERLAPPED's event, as Windows does, so the
// library's real WaitForMultipleObjects waits on them.
#ifndef WIIUSE_HID_STANDIN_H
#define WIIUSE_HID_STANDIN_H

#include <windows.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "remote_model.h"

namespace hidfake {

// Which write lengths WriteFile takes.
enum class Writes {
	Declared, // the declared output length only: a short buffer is refused
	Own,      // the report's own length only
	Any,      // any, trimmed to the report's own length (wine)
	None,     // none
};

struct Stack {
	DWORD short_buffer_error = ERROR_INVALID_USER_BUFFER; // or ERROR_INVALID_PARAMETER
	Writes writes = Writes::Declared;
	bool payload_bytes_written = false; // wine's count
	int hanging_writes = 0;             // the next writes taken never complete until cancelled
};

struct Device {
	std::wstring path;
	USHORT vendor = 0x057e;
	USHORT product = 0x0306;
	USHORT input_len = 22;
	USHORT output_len = 22;
	std::wstring serial;
	int listed_from = 0; // the enumeration (counted from 1) from which it is present
	bool present = true;
	bool silent = false; // answers nothing
	wiiemu::RemoteModel model;

	std::deque<wiiemu::Report> inbox;          // input reports not read yet
	std::vector<wiiemu::Report> written;       // output reports as the remote got them
	std::vector<wiiemu::Report> write_buffers; // of every WriteFile, taken or refused
	int open_handles = 0;
	int opens = 0; // for reading and writing
};

// The world behind the calls.  reset() empties it.
struct World {
	Stack stack;
	std::vector<std::unique_ptr<Device>> devices;
	int enumerations = 0;
};
World &world();
void reset();

Device *add_remote(const std::wstring &path, USHORT product = 0x0306, const std::wstring &serial = L"");
Device *add_device(const std::wstring &path, USHORT vendor, USHORT product);

// What the remote's user does: each may send reports, which a pending read
// takes at once.
void press(Device *d, uint16_t buttons);
void plug(Device *d, wiiemu::Expansion exp);
// A data report that changes nothing (the buttons as they are).
void nudge(Device *d);
// The device goes away: its pending read fails.
void remove(Device *d);

} // namespace hidfake

#endif
