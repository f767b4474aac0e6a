// wiiuse_windows - the controller library over the Win32 HID API.
//
// Windows has no driver that speaks the remote's protocol: a remote that is
// connected over Bluetooth is a bare HID device (a remote's vendor and
// product ids, remote_ids.h) whose reports this library reads and
// writes itself, with the protocol engine (remote_engine.h) making sense of
// them.  This file is the I/O around the engine: the search, one overlapped
// read always pending on every remote, the writes, and the wait of
// wiiuse_poll() on all the remotes' read events at once.  The HID calls go
// through hid_calls.h, the Bluetooth half of the search through
// bt_pairing.h.
//
// Windows' behaviours the I/O keeps to:
//   - A read needs a buffer of the input report length the device declares
//     (HidP_GetCaps; a shorter one fails), and hands out every report padded
//     to it.
//   - A write goes out by WriteFile in the report's own length (id and
//     payload), which Microsoft's stack takes from Windows 8 on.  A stack
//     that refuses a buffer shorter than the declared output report length
//     (error 1784 or 87) is sent the same report again padded with zeros to
//     that length; once that is taken, the device's next reports go out
//     padded at once.  A report that no form gets through is lost; the
//     remote stays.
//     HidD_SetOutputReport is never used: it switches the -TR remote off,
//     and some devices stop answering it.
//   - The "bytes written" figure differs between stacks (wine gives the
//     payload's length) and is not compared with anything.
//   - A remote that goes away fails its pending read (device not connected,
//     or the like): one unexpected disconnect, its handles closed, its slot
//     silent after.
//
// The wiiuse_ calls are the front end's (front_end.h); this file defines
// its hooks.  Each record handed out by wiiuse_init() is the first member of
// a slot that also holds the slot's device; the caller's pointer is the
// slot's.
#include "wiiuse.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "bt_pairing.h"
#include "front_end.h"
#include "hid_calls.h"
#include "remote_engine.h"
#include "remote_ids.h"

namespace {

// The search looks at the HID devices again this often.
const long long kRescanMs = 250;
// A Bluetooth round of the search is given about one inquiry step.
const int kPairingRoundMs = 1300;
// How long wiiuse_connect() waits for the remotes to answer.
const int kConnectWaitMs = 5000;
// A write that has not completed by then is cancelled.
const DWORD kWriteWaitMs = 1000;
// The HID devices one enumeration looks at.
const int kMaxDevices = 64;
// The longest input report buffer taken; a remote declares 22 bytes.
const DWORD kReadBufferMax = 64;
// Events one input report can queue at most: a button event, the removal
// and insertion of an expansion, a status.
const unsigned kReadReserve = 4;

enum WriteForm {
	WRITE_OWN_LENGTH, // the report's own length (a slot starts with it)
	WRITE_PADDED,     // padded with zeros to the declared output length
};

struct slot {
	wiimote_t rec; // first: the caller's record pointer is the slot's
	bool bound;    // the search bound a remote to the slot
	bool closed;   // its handles are closed: silent
	wchar_t path[HIDC_PATH_MAX];
	HANDLE dev;              // INVALID_HANDLE_VALUE when none
	DWORD in_len;            // the read buffer's length
	DWORD out_len;           // the declared output report length; 0 when unknown
	unsigned long long addr; // the Bluetooth address; 0 when unknown
	WriteForm form;

	HANDLE read_event;
	OVERLAPPED read_ov;
	bool read_pending; // a read is on its way
	bool read_ready;   // a completed read waits in read_buf for room
	DWORD read_n;
	uint8_t read_buf[kReadBufferMax];

	HANDLE write_event;
	struct remote_engine engine;
};

slot *slot_of(wiimote *wm)
{
	return reinterpret_cast<slot *>(wm);
}

long long now_ms(void)
{
	return (long long)GetTickCount64();
}

// Whether a failed read or write means the device has gone.
bool is_gone_error(DWORD dwErr)
{
	switch (dwErr) {
	case ERROR_DEVICE_NOT_CONNECTED:
	case ERROR_GEN_FAILURE:
	case ERROR_INVALID_HANDLE:
	case ERROR_OPERATION_ABORTED:
	case ERROR_FILE_NOT_FOUND:
	case ERROR_BAD_COMMAND:
	case ERROR_DEV_NOT_EXIST:
	case ERROR_NOT_READY:
		return true;
	default:
		return false;
	}
}

// The 48-bit address in the serial number string that Windows gives a
// Bluetooth HID device (12 hexadecimal digits, maybe with separators).
unsigned long long read_address(HANDLE dev)
{
	wchar_t szSerial[64] = {0};
	if (!hidc_get_serial(dev, szSerial, sizeof(szSerial) - sizeof(wchar_t)))
		return 0;
	unsigned long long addr = 0;
	int digits = 0;
	for (const wchar_t *c = szSerial; *c && digits <= 12; ++c) {
		int v;
		if (*c >= L'0' && *c <= L'9')
			v = *c - L'0';
		else if (*c >= L'a' && *c <= L'f')
			v = *c - L'a' + 10;
		else if (*c >= L'A' && *c <= L'F')
			v = *c - L'A' + 10;
		else if (*c == L':' || *c == L'-')
			continue;
		else
			return 0;
		addr = addr << 4 | (unsigned)v;
		digits++;
	}
	return digits == 12 ? addr : 0;
}

// --- the device's handles ----------------------------------------------------

void close_device(slot *s)
{
	if (s->dev != INVALID_HANDLE_VALUE) {
		if (s->read_pending) {
			hidc_cancel_io_ex(s->dev, &s->read_ov);
			DWORD n;
			hidc_get_overlapped_result(s->dev, &s->read_ov, &n, TRUE);
		}
		hidc_close(s->dev);
	}
	if (s->read_event)
		CloseHandle(s->read_event);
	if (s->write_event)
		CloseHandle(s->write_event);
	s->dev = INVALID_HANDLE_VALUE;
	s->read_event = nullptr;
	s->write_event = nullptr;
	s->read_pending = false;
	s->read_ready = false;
	s->closed = true;
}

// The remote has gone: one unexpected disconnect, then silence.
void drop_device(slot *s)
{
	engine_gone(&s->engine);
	close_device(s);
}

// Sends one report in the device's form: its own length until a stack
// refuses that and takes the report padded to the declared length.
void write_report(slot *s, const uint8_t *report, size_t size)
{
	uint8_t buf[kReadBufferMax] = {0};
	memcpy(buf, report, size);
	WriteForm form = s->form;
	for (;;) {
		DWORD len = (DWORD)size;
		if (form == WRITE_PADDED && s->out_len > size)
			len = s->out_len;
		OVERLAPPED ov = {};
		ov.hEvent = s->write_event;
		ResetEvent(s->write_event);
		bool bTimedOut = false;
		BOOL bOk = hidc_write_file(s->dev, buf, len, &ov);
		if (!bOk && GetLastError() == ERROR_IO_PENDING) {
			// Only this write is cancelled: the read stays pending.
			if (WaitForSingleObject(s->write_event, kWriteWaitMs) != WAIT_OBJECT_0) {
				hidc_cancel_io_ex(s->dev, &ov);
				bTimedOut = true;
			}
			DWORD n;
			bOk = hidc_get_overlapped_result(s->dev, &ov, &n, TRUE);
		}
		if (bOk) {
			s->form = form;
			return;
		}
		DWORD dwErr = GetLastError();
		// A write that hung and was cancelled is lost, like a refused one.
		if (bTimedOut && dwErr == ERROR_OPERATION_ABORTED)
			return;
		if (is_gone_error(dwErr)) {
			drop_device(s);
			return;
		}
		bool bRefused = dwErr == ERROR_INVALID_USER_BUFFER || dwErr == ERROR_INVALID_PARAMETER;
		if (!bRefused || form == WRITE_PADDED || s->out_len <= size || s->out_len > sizeof(buf)) {
			// This report is lost; the engine's requests are sent again.
			return;
		}
		form = WRITE_PADDED;
	}
}

// Sends what the engine has for the remote.
void flush_output(slot *s)
{
	uint8_t report[ENGINE_REPORT_MAX];
	size_t size;
	while (!s->closed && (size = engine_next_output(&s->engine, report)) != 0)
		write_report(s, report, size);
}

// Keeps a read pending, taking every report that is there at once.  Stops
// where the record queue has no room; the report read stays in read_buf.
void pump_reads(slot *s)
{
	for (int i = 0; i < 256 && !s->closed; ++i) {
		if (s->read_pending) {
			DWORD n = 0;
			if (!hidc_get_overlapped_result(s->dev, &s->read_ov, &n, FALSE)) {
				DWORD dwErr = GetLastError();
				if (dwErr == ERROR_IO_INCOMPLETE || dwErr == ERROR_IO_PENDING)
					return;
				s->read_pending = false;
				drop_device(s);
				return;
			}
			s->read_pending = false;
			s->read_ready = true;
			s->read_n = n;
		}
		if (s->read_ready) {
			if (record_room(&s->engine.events) < kReadReserve)
				return;
			s->read_ready = false;
			DWORD n = s->read_n < s->in_len ? s->read_n : s->in_len;
			engine_input(&s->engine, s->read_buf, n, now_ms());
			flush_output(s);
			if (s->closed)
				return;
		}
		memset(&s->read_ov, 0, sizeof(s->read_ov));
		s->read_ov.hEvent = s->read_event;
		ResetEvent(s->read_event);
		if (hidc_read_file(s->dev, s->read_buf, s->in_len, &s->read_ov)) {
			// Done at once: the result is taken the same way.
			s->read_pending = true;
			continue;
		}
		if (GetLastError() != ERROR_IO_PENDING) {
			drop_device(s);
			return;
		}
		s->read_pending = true;
	}
}

// Time passed: the engine's retries, and what they send.
void tick(slot *s)
{
	if (s->closed || !s->bound)
		return;
	long long deadline = engine_deadline(&s->engine);
	if (deadline >= 0 && now_ms() >= deadline) {
		engine_tick(&s->engine, now_ms());
		flush_output(s);
	}
}

bool is_open(const slot *s)
{
	return s->bound && !s->closed && s->dev != INVALID_HANDLE_VALUE;
}

// Waits until a read completes or timeout_ms pass, then takes what the
// remotes sent and does what time asks.
void wait_and_pump(wiimote **wm, int n, DWORD timeout_ms)
{
	HANDLE events[MAXIMUM_WAIT_OBJECTS];
	DWORD count = 0;
	for (int i = 0; i < n && count < MAXIMUM_WAIT_OBJECTS; ++i) {
		slot *s = slot_of(wm[i]);
		if (is_open(s) && s->read_pending)
			events[count++] = s->read_event;
	}
	if (count)
		WaitForMultipleObjects(count, events, FALSE, timeout_ms);
	else if (timeout_ms)
		Sleep(timeout_ms);
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (is_open(s)) {
			pump_reads(s);
			tick(s);
		}
	}
}

// Milliseconds until the first deadline of an engine, at most `cap`
// (INFINITE: no limit).
DWORD until_first_deadline(wiimote **wm, int n, DWORD cap)
{
	long long wait = cap;
	long long now = now_ms();
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (!is_open(s))
			continue;
		long long deadline = engine_deadline(&s->engine);
		if (deadline >= 0 && deadline - now < wait)
			wait = deadline > now ? deadline - now : 0;
	}
	return (DWORD)wait;
}

// --- search -----------------------------------------------------------------

bool is_bound_path(wiimote **wm, int n, const wchar_t *path)
{
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (s->bound && wcscmp(s->path, path) == 0)
			return true;
	}
	return false;
}

// Binds the device at `path` to `s` when it is a remote.  Its attributes
// are read through a handle without access, so that no other device is
// opened for reading or writing.
bool bind_device(slot *s, const wchar_t *path)
{
	HANDLE query = hidc_open(path, FALSE);
	if (query == INVALID_HANDLE_VALUE)
		return false;
	USHORT vendor = 0, product = 0, in_len = 0, out_len = 0;
	bool bRemote = hidc_get_attributes(query, &vendor, &product) && remote_has_hid_ids(vendor, product);
	hidc_close(query);
	if (!bRemote)
		return false;
	HANDLE dev = hidc_open(path, TRUE);
	if (dev == INVALID_HANDLE_VALUE)
		return false;
	if (!hidc_get_caps(dev, &in_len, &out_len)) {
		in_len = ENGINE_REPORT_MAX;
		out_len = 0;
	}
	HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	if (!read_event || !write_event || in_len < 2 || in_len > kReadBufferMax) {
		if (read_event)
			CloseHandle(read_event);
		if (write_event)
			CloseHandle(write_event);
		hidc_close(dev);
		return false;
	}
	wcscpy(s->path, path);
	s->dev = dev;
	s->in_len = in_len;
	s->out_len = out_len;
	s->addr = read_address(dev);
	s->read_event = read_event;
	s->write_event = write_event;
	s->bound = true;
	return true;
}

// One look at the HID devices: binds the new remotes to the free slots, in
// the order Windows lists them.
void look_for_remotes(wiimote **wm, int n)
{
	static wchar_t paths[kMaxDevices][HIDC_PATH_MAX];
	int found = hidc_enumerate(paths, kMaxDevices);
	for (int j = 0; j < found && slots_bound(wm, n) < n; ++j) {
		if (is_bound_path(wm, n, paths[j]))
			continue;
		for (int i = 0; i < n; ++i) {
			slot *s = slot_of(wm[i]);
			if (!s->bound) {
				bind_device(s, paths[j]);
				break;
			}
		}
	}
}

} // namespace

// --- the front end's hooks (front_end.h) -------------------------------------

long long os_now_us(void)
{
	return now_ms() * 1000;
}

size_t os_slot_size(void)
{
	return sizeof(slot);
}

void os_slot_init(wiimote *wm)
{
	slot *s = slot_of(wm);
	s->dev = INVALID_HANDLE_VALUE;
	engine_init(&s->engine);
}

bool os_bound(wiimote *wm)
{
	return slot_of(wm)->bound;
}

void os_find(wiimote **wm, int n, long long deadline_us)
{
	const long long deadline = deadline_us / 1000;
	struct bt_pairing *bt = bt_pairing_start();
	for (;;) {
		look_for_remotes(wm, n);
		long long left = deadline - now_ms();
		if (slots_bound(wm, n) >= n || left <= 0)
			break;
		long long look = now_ms();
		if (bt && left >= kPairingRoundMs)
			bt_pairing_round(bt, kPairingRoundMs);
		// A round the stack refused returned at once: the looks keep their pace.
		long long spent = now_ms() - look;
		long long pause = (left < kRescanMs ? left : kRescanMs) - spent;
		if (pause > 0)
			Sleep((DWORD)pause);
	}

	unsigned long long addrs[MAXIMUM_WAIT_OBJECTS];
	int n_addrs = 0;
	for (int i = 0; i < n && n_addrs < MAXIMUM_WAIT_OBJECTS; ++i) {
		slot *s = slot_of(wm[i]);
		if (s->bound && s->addr)
			addrs[n_addrs++] = s->addr;
	}
	bt_pairing_finish(bt, addrs, n_addrs);
}

int os_connect_wait_ms(void)
{
	return kConnectWaitMs;
}

void os_connect_start(wiimote **wm, int n)
{
	for (int i = 0; i < n; ++i) {
		slot *s = slot_of(wm[i]);
		if (!is_open(s) || s->engine.phase != ENGINE_IDLE)
			continue;
		engine_connect(&s->engine, now_ms());
		flush_output(s);
		pump_reads(s);
	}
}

bool os_connecting(wiimote *wm)
{
	slot *s = slot_of(wm);
	return is_open(s) && !engine_settled(&s->engine);
}

bool os_connect_end(wiimote *wm)
{
	slot *s = slot_of(wm);
	if (!is_open(s))
		return false;
	if (s->engine.status_queued)
		return true;
	close_device(s); // never answered in time: silent
	return false;
}

// An engine's request that falls due ends the wait too.
void os_wait(wiimote **wm, int n, int timeout_ms, bool connecting)
{
	(void)connecting; // the remotes' reads are pending all along
	DWORD wait = timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms;
	wait_and_pump(wm, n, wait ? until_first_deadline(wm, n, wait) : 0);
}

struct record_events *os_events(wiimote *wm)
{
	return &slot_of(wm)->engine.events;
}

bool os_input_waiting(wiimote *wm)
{
	return slot_of(wm)->read_ready;
}

void os_set_leds(wiimote *wm)
{
	slot *s = slot_of(wm);
	engine_set_leds(&s->engine, wm->leds);
	if (is_open(s))
		flush_output(s);
}

void os_rumble(wiimote *wm, bool on)
{
	slot *s = slot_of(wm);
	engine_rumble(&s->engine, on);
	if (is_open(s))
		flush_output(s);
}
