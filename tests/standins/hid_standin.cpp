/*
 * Plays HID devices in memory behind the hidc_* calls. A written report goes to the device's
 * model, the model's answers queue in the device's inbox, and deliver() moves them from there into
 * waiting reads. The test-side functions feed the same inbox or change the device's state. Nothing
 * runs in the background: a pending read or write ends only inside a later call, which is why a
 * blocking wait on one aborts. World and the list of open handles are shared without locks.
 */
#include "hid_standin.h"

#include <string.h>

#include "hid_calls.h"

namespace hidfake {
namespace {

World g_world;

// One handle: the device it was opened on and its pending read.
struct Open {
	Device *dev;
	bool rw;
	void *read_buf = nullptr;
	DWORD read_len = 0;
	OVERLAPPED *read_ov = nullptr; // pending or completed, until taken
	// Has meaning only while read_ov is set: false is a read still waiting, true one whose result
	// hidc_get_overlapped_result() has yet to take.
	bool read_done = false;
	DWORD read_error = 0;
	OVERLAPPED *hanging_write = nullptr; // a write that waits for its cancel
};

const ULONG_PTR kStatusPending = 0x103;

Open *open_of(HANDLE h)
{
	return static_cast<Open *>(h);
}

std::vector<Open *> g_opens;

// Needs read_ov set, and leaves it set so that the result can still be taken. The event comes
// last, once the result is in place.
void complete(Open *o, DWORD n, DWORD error)
{
	o->read_done = true;
	o->read_error = error;
	o->read_ov->Internal = error ? 0xc0000000 : 0;
	o->read_ov->InternalHigh = n;
	SetEvent(o->read_ov->hEvent);
}

// Hands the next report to a pending read of every handle on `d`.
void deliver(Device *d)
{
	// Each report is popped for one read: with two reads waiting and one report queued, the handle
	// opened first gets it and the other goes on waiting.
	for (Open *o : g_opens) {
		if (o->dev != d || !o->read_ov || o->read_done)
			continue;
		// Tested before the inbox, so reports still queued when the device went away are not
		// handed out.
		if (!d->present) {
			complete(o, 0, ERROR_DEVICE_NOT_CONNECTED);
			continue;
		}
		if (d->inbox.empty())
			continue;
		wiiemu::Report r = d->inbox.front();
		d->inbox.pop_front();
		// A read always yields input_len bytes: with an input_len of 22, a 3-byte report arrives
		// followed by 19 zeros. hidc_read_file() has refused buffers shorter than that.
		memset(o->read_buf, 0, o->read_len);
		memcpy(o->read_buf, r.data(), r.size() < d->input_len ? r.size() : d->input_len);
		complete(o, d->input_len, 0);
	}
}

// A silent device's model still changes state, but its reports are dropped, not kept for later.
void take(Device *d, wiiemu::Effects &fx)
{
	if (!d->silent)
		d->inbox.insert(d->inbox.end(), fx.reports.begin(), fx.reports.end());
	deliver(d);
}

bool check_present(Open *o)
{
	if (o->dev->present)
		return true;
	SetLastError(ERROR_DEVICE_NOT_CONNECTED);
	return false;
}

// Reads and writes need a handle opened for them.
bool check_io(Open *o)
{
	if (!check_present(o))
		return false;
	if (o->rw)
		return true;
	SetLastError(ERROR_ACCESS_DENIED);
	return false;
}

// A report reaching the remote: its own length, as the remote takes it.
void to_remote(Device *d, const uint8_t *buf, size_t len)
{
	// If the payload size is 2, a 22-byte write is cut to 3 bytes. A payload size of 0 leaves the
	// length as it came.
	size_t own = 1 + wiiemu::output_payload_size(buf[0]);
	if (own > 1 && own < len)
		len = own;
	d->written.emplace_back(buf, buf + len);
	wiiemu::Effects fx;
	d->model.on_output(buf, len, fx);
	take(d, fx);
}

} // namespace

World &world()
{
	return g_world;
}

void reset()
{
	// Handles opened before this are freed here, so they must not be used or closed afterwards.
	for (Open *o : g_opens)
		delete o;
	g_opens.clear();
	g_world.devices.clear();
	g_world.stack = Stack();
	g_world.enumerations = 0;
}

Device *add_device(const std::wstring &path, USHORT vendor, USHORT product)
{
	// Held by pointer, so a Device * given to a test stays valid as more devices are added.
	g_world.devices.push_back(std::make_unique<Device>());
	Device *d = g_world.devices.back().get();
	d->path = path;
	d->vendor = vendor;
	d->product = product;
	return d;
}

Device *add_remote(const std::wstring &path, USHORT product, const std::wstring &serial)
{
	Device *d = add_device(path, 0x057e, product);
	d->serial = serial;
	return d;
}

void press(Device *d, uint16_t buttons)
{
	wiiemu::Effects fx;
	d->model.set_buttons(buttons, fx);
	take(d, fx);
}

void plug(Device *d, wiiemu::Expansion exp)
{
	wiiemu::Effects fx;
	d->model.plug(exp, fx);
	take(d, fx);
}

void nudge(Device *d)
{
	uint16_t buttons = d->model.buttons();
	// Goes straight to the inbox, not through take(), so it reaches the reader even when the
	// device is silent. Buttons 0x0102 give the bytes 30 01 02.
	d->inbox.push_back({0x30, (uint8_t)(buttons >> 8), (uint8_t)buttons});
	deliver(d);
}

void remove(Device *d)
{
	// The Device itself stays in the world, since open handles still point to it.
	d->present = false;
	deliver(d);
}

} // namespace hidfake

using namespace hidfake;

extern "C" int hidc_enumerate(wchar_t (*paths)[HIDC_PATH_MAX], int max)
{
	// Counted before the test below: a listed_from of 2 hides the device from the first
	// enumeration and shows it in the second.
	g_world.enumerations++;
	int n = 0;
	for (auto &d : g_world.devices) {
		if (n < max && d->present && g_world.enumerations >= d->listed_from && d->path.size() < HIDC_PATH_MAX)
			wcscpy(paths[n++], d->path.c_str());
	}
	return n;
}

extern "C" HANDLE hidc_open(const wchar_t *path, BOOL rw)
{
	for (auto &d : g_world.devices) {
		if (d->present && d->path == path) {
			Open *o = new Open{d.get(), rw != FALSE};
			g_opens.push_back(o);
			d->open_handles++;
			if (rw)
				d->opens++;
			return o;
		}
	}
	SetLastError(ERROR_FILE_NOT_FOUND);
	return INVALID_HANDLE_VALUE;
}

extern "C" BOOL hidc_get_attributes(HANDLE h, USHORT *vendor, USHORT *product)
{
	Open *o = open_of(h);
	if (!check_present(o))
		return FALSE;
	*vendor = o->dev->vendor;
	*product = o->dev->product;
	return TRUE;
}

extern "C" BOOL hidc_get_caps(HANDLE h, USHORT *input_len, USHORT *output_len)
{
	Open *o = open_of(h);
	if (!check_present(o))
		return FALSE;
	*input_len = o->dev->input_len;
	*output_len = o->dev->output_len;
	return TRUE;
}

extern "C" BOOL hidc_get_serial(HANDLE h, wchar_t *buf, ULONG bytes)
{
	Open *o = open_of(h);
	if (!check_present(o) || o->dev->serial.empty() || (o->dev->serial.size() + 1) * sizeof(wchar_t) > bytes) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	wcscpy(buf, o->dev->serial.c_str());
	return TRUE;
}

extern "C" BOOL hidc_read_file(HANDLE h, void *buf, DWORD len, OVERLAPPED *ov)
{
	Open *o = open_of(h);
	if (!check_io(o))
		return FALSE;
	if (len < o->dev->input_len) {
		SetLastError(g_world.stack.short_buffer_error);
		return FALSE;
	}
	if (o->read_ov && !o->read_done)
		abort(); // the library keeps one read per handle
	o->read_buf = buf;
	o->read_len = len;
	o->read_ov = ov;
	o->read_done = false;
	// Must come before deliver(), which may complete this read at once and set the event.
	ov->Internal = kStatusPending;
	ResetEvent(ov->hEvent);
	deliver(o->dev);
	if (o->read_done && !o->read_error)
		return TRUE;
	SetLastError(ERROR_IO_PENDING);
	return FALSE;
}

extern "C" BOOL hidc_write_file(HANDLE h, const void *buf, DWORD len, OVERLAPPED *ov)
{
	Open *o = open_of(h);
	if (!check_io(o))
		return FALSE;
	Device *d = o->dev;
	size_t own = 1 + wiiemu::output_payload_size(len ? static_cast<const uint8_t *>(buf)[0] : 0);
	bool bTaken = false;
	switch (g_world.stack.writes) {
	case Writes::Declared:
		bTaken = len == d->output_len;
		break;
	case Writes::Own:
		bTaken = len == own;
		break;
	case Writes::Any:
		bTaken = len >= 1;
		break;
	case Writes::None:
		break;
	}
	const uint8_t *bytes = static_cast<const uint8_t *>(buf);
	// Keeps refused and hanging writes too, at full length, whereas `written` gets only what
	// reaches the remote.
	d->write_buffers.emplace_back(bytes, bytes + len);
	if (!bTaken) {
		SetLastError(g_world.stack.short_buffer_error);
		return FALSE;
	}
	// A hanging write never reaches the remote, and only hidc_cancel_io_ex() ends it.
	if (g_world.stack.hanging_writes > 0) {
		g_world.stack.hanging_writes--;
		o->hanging_write = ov;
		ov->Internal = kStatusPending;
		ResetEvent(ov->hEvent);
		SetLastError(ERROR_IO_PENDING);
		return FALSE;
	}
	// The model's answer may complete a pending read here, before the write itself is reported
	// done.
	to_remote(d, static_cast<const uint8_t *>(buf), len);
	ov->Internal = 0;
	ov->InternalHigh = g_world.stack.payload_bytes_written ? len - 1 : len;
	SetEvent(ov->hEvent);
	return TRUE;
}

extern "C" BOOL hidc_get_overlapped_result(HANDLE h, OVERLAPPED *ov, DWORD *transferred, BOOL wait)
{
	Open *o = open_of(h);
	if (ov == o->hanging_write) {
		if (ov->Internal == kStatusPending) {
			if (wait)
				abort(); // would hang: nothing else runs to complete it
			SetLastError(ERROR_IO_INCOMPLETE);
			return FALSE;
		}
		o->hanging_write = nullptr;
		SetLastError(ERROR_OPERATION_ABORTED);
		return FALSE;
	}
	if (ov != o->read_ov) { // a write: done at once
		*transferred = (DWORD)ov->InternalHigh;
		return TRUE;
	}
	if (!o->read_done) {
		if (wait)
			abort(); // would hang: nothing else runs to complete it
		SetLastError(ERROR_IO_INCOMPLETE);
		return FALSE;
	}
	// Cleared for failed reads as well, so that the handle can start its next one.
	o->read_ov = nullptr;
	o->read_done = false;
	if (o->read_error) {
		SetLastError(o->read_error);
		return FALSE;
	}
	*transferred = (DWORD)ov->InternalHigh;
	return TRUE;
}

extern "C" BOOL hidc_cancel_io_ex(HANDLE h, OVERLAPPED *ov)
{
	Open *o = open_of(h);
	// A read that has already completed keeps its report. Cancelling a waiting one takes nothing
	// from the inbox.
	if (ov && ov == o->read_ov && !o->read_done)
		complete(o, 0, ERROR_OPERATION_ABORTED);
	if (ov && ov == o->hanging_write) {
		ov->Internal = 0xc0000120; // cancelled
		SetEvent(ov->hEvent);
	}
	return TRUE;
}

extern "C" BOOL hidc_close(HANDLE h)
{
	Open *o = open_of(h);
	// Off the list before it is freed, because deliver() walks every entry.
	for (size_t i = 0; i < g_opens.size(); ++i) {
		if (g_opens[i] == o) {
			g_opens.erase(g_opens.begin() + (long)i);
			break;
		}
	}
	o->dev->open_handles--;
	delete o;
	return TRUE;
}
