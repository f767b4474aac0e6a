// The stand-in of the Windows Bluetooth calls (see bthprops_standin.h).  The
// definitions take the place of bthprops' at link time: the declarations
// are those of <bluetoothapis.h>.
#include "bthprops_standin.h"

#include <bluetoothapis.h>

#include <stdio.h>
#include <string.h>

#include <memory>

namespace standin {
namespace {

World g_world;

// The result of one listing, copied when the find is opened, so later changes to a device do not
// show in a find that is still open.
struct DeviceFind {
	std::vector<BLUETOOTH_DEVICE_INFO> list;
	size_t next = 0;
};

struct Registration {
	bool any = false; // registered without a device: every request
	unsigned long long addr = 0;
	PFN_AUTHENTICATION_CALLBACK_EX callback = nullptr;
	void *param = nullptr;
};

// Handles given to the caller are the raw pointers of these objects. Holding them through
// unique_ptr keeps those addresses valid when the vectors grow or lose an element.
std::vector<std::unique_ptr<Registration>> g_registrations;
std::vector<std::unique_ptr<DeviceFind>> g_finds;
// Only its address matters: it is the handle of every radio find.
int g_radio_find_token;

// The request the callback is answering, while it runs.
struct Pending {
	bool open = false;
	unsigned long long addr = 0;
	BLUETOOTH_AUTHENTICATION_METHOD method = BLUETOOTH_AUTHENTICATION_METHOD_LEGACY;
	bool answered = false;
	bool positive = false;
	std::vector<unsigned char> pin;
} g_pending;

// A Bluetooth address has 48 bits, while ullLong has 64; the upper 16 are cut off before addresses
// are compared or logged.
const unsigned long long kMask = 0xffffffffffffULL;

// The HID service class: 0x1124 on the Bluetooth base UUID.
const GUID kHidService = {0x00001124, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};

std::string text(unsigned long long addr)
{
	char buf[24];
	snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", (unsigned)(addr >> 40) & 0xff,
	         (unsigned)(addr >> 32) & 0xff, (unsigned)(addr >> 24) & 0xff, (unsigned)(addr >> 16) & 0xff,
	         (unsigned)(addr >> 8) & 0xff, (unsigned)addr & 0xff);
	return buf;
}

void note(const std::string &line)
{
	g_world.log.push_back(line);
}

// Its address, last byte first: the PIN a remote woken that way takes.
std::vector<unsigned char> reversed(unsigned long long addr)
{
	// Raw bytes, not text: 0x0017AB00395C gives 5C 39 00 AB 17 00. The zero bytes count, so a PIN
	// has to be compared by length and content, not as a C string.
	std::vector<unsigned char> v;
	for (int i = 0; i < 6; ++i)
		v.push_back((unsigned char)(addr >> (8 * i)));
	return v;
}

bool radio_ok(HANDLE h)
{
	// A null handle fails even while radio_handle is still null, so nothing passes before
	// BluetoothFindFirstRadio() has run. A further radio search replaces the accepted handle.
	return g_world.radio == World::Radio::Present && h && h == g_world.radio_handle;
}

void fill(BLUETOOTH_DEVICE_INFO *info, const Device &d)
{
	memset(info, 0, sizeof *info);
	info->dwSize = sizeof *info;
	info->Address.ullLong = d.addr;
	info->ulClassofDevice = d.cod;
	info->fRemembered = d.remembered;
	info->fAuthenticated = d.authenticated;
	// A name as long as the field or longer fills it without an end.
	size_t n = d.name.size() < BLUETOOTH_MAX_NAME_SIZE ? d.name.size() : BLUETOOTH_MAX_NAME_SIZE;
	memcpy(info->szName, d.name.data(), n * sizeof(WCHAR));
}

// Thread entry for the authentication callback. The argument lies on the stack of
// BluetoothAuthenticateDeviceEx(), which waits for this thread to end; the callback's own return
// value is not used.
DWORD CALLBACK run_callback(LPVOID arg)
{
	auto *call = static_cast<std::pair<Registration *, BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS> *>(arg);
	call->first->callback(call->first->param, &call->second);
	return 0;
}

} // namespace

World &world()
{
	return g_world;
}

// The radio handle is the search's to close: check_closed() in the tests
// looks whether it did.
void reset(const World &w)
{
	// Replaces settings, records and devices alike, so a pointer got from device() before this
	// must not be used afterwards.
	g_world = w;
	g_world.radio_handle = nullptr;
	g_registrations.clear();
	g_finds.clear();
	g_pending = Pending();
}

bool radio_open()
{
	if (g_world.radio_name.empty())
		return false;
	HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, g_world.radio_name.c_str());
	if (!h)
		return false;
	// The handle opened for the check would itself keep the event alive, and the next check would
	// then find the radio open.
	CloseHandle(h);
	return true;
}

Device *device(unsigned long long addr)
{
	for (Device &d : g_world.devices) {
		// The mask is applied to the argument alone, so a Device's addr must itself fit in 48
		// bits. With duplicate addresses the first device is found.
		if (d.addr == (addr & kMask))
			return &d;
	}
	return nullptr;
}

unsigned long long address(const char *t)
{
	unsigned b[6] = {};
	// Fewer than six fields give 0, the same result as an all-zero address. Upper and lower case
	// digits are both read.
	if (sscanf(t, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
		return 0;
	unsigned long long a = 0;
	for (unsigned x : b)
		a = a << 8 | (x & 0xff);
	return a;
}

} // namespace standin

using namespace standin;

HBLUETOOTH_RADIO_FIND WINAPI BluetoothFindFirstRadio(BLUETOOTH_FIND_RADIO_PARAMS *params, HANDLE *radio)
{
	// Logged before the arguments are checked, so refused calls leave a line too.
	note("find-radio");
	if (!params || params->dwSize != sizeof *params || !radio) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	switch (g_world.radio) {
	case World::Radio::None:
		SetLastError(ERROR_NO_MORE_ITEMS);
		return nullptr;
	case World::Radio::Refused:
		SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // as wine answers
		return nullptr;
	case World::Radio::Present:
		break;
	}
	// A real handle, so that CloseHandle() takes it: a named event, which
	// can be looked for by its name until every handle to it is closed.
	static int count;
	// Process id and counter make a new name for each radio handed out, so a handle left open by
	// an earlier test cannot make radio_open() report the current one as open.
	g_world.radio_name =
		L"wiidrive-standin-radio-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
	g_world.radio_handle = *radio = CreateEventW(nullptr, TRUE, FALSE, g_world.radio_name.c_str());
	// The find and the radio handle are closed separately: open_finds follows the find,
	// radio_open() the handle.
	++g_world.open_finds;
	return &g_radio_find_token;
}

BOOL WINAPI BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND find)
{
	note("find-radio-close");
	if (find != &g_radio_find_token)
		return FALSE;
	--g_world.open_finds;
	return TRUE;
}

DWORD WINAPI BluetoothGetRadioInfo(HANDLE radio, PBLUETOOTH_RADIO_INFO info)
{
	note("radio-info");
	if (!radio_ok(radio) || !info || info->dwSize != sizeof *info)
		return ERROR_INVALID_PARAMETER;
	// The error set by the test comes after the argument checks, so a bad handle or size is
	// reported as such even then.
	if (g_world.radio_info_error != ERROR_SUCCESS)
		return g_world.radio_info_error;
	info->address.ullLong = g_world.radio_addr;
	return ERROR_SUCCESS;
}

HBLUETOOTH_DEVICE_FIND WINAPI BluetoothFindFirstDevice(BLUETOOTH_DEVICE_SEARCH_PARAMS *search,
                                                       BLUETOOTH_DEVICE_INFO *info)
{
	// An inquiry needs a multiplier from 1 to 48; a listing without inquiry ignores the value.
	if (!search || search->dwSize != sizeof *search || !info || !radio_ok(search->hRadio) ||
	    (search->fIssueInquiry && (search->cTimeoutMultiplier < 1 || search->cTimeoutMultiplier > 48))) {
		note("list refused");
		SetLastError(ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	if (info->dwSize != sizeof *info) {
		note("list refused");
		SetLastError(ERROR_REVISION_MISMATCH);
		return nullptr;
	}
	if (search->fIssueInquiry) {
		// Counted before the devices are looked at, so answers_from is compared with a number that
		// includes this inquiry. A device with answers_from 2 is missed by the first inquiry (2 <=
		// 1 fails) and seen by the second.
		++g_world.inquiries;
		g_world.multipliers.push_back(search->cTimeoutMultiplier);
		note("inquiry " + std::to_string(search->cTimeoutMultiplier));
	} else {
		g_world.multipliers.push_back(0);
		note("list");
	}
	auto find = std::make_unique<DeviceFind>();
	for (Device &d : g_world.devices) {
		if (search->fIssueInquiry && d.answers_from <= g_world.inquiries)
			d.seen = true;
		// Paired or remembered devices are listed without having answered an inquiry; others must
		// have been seen, now or in an earlier one.
		bool known = d.remembered || d.authenticated;
		if (!known && !d.seen)
			continue;
		// A device both remembered and authenticated is listed if either flag is set.
		// fReturnUnknown covers just those that are neither.
		bool wanted = (d.remembered && search->fReturnRemembered) ||
		              (d.authenticated && search->fReturnAuthenticated) || (!known && search->fReturnUnknown);
		if (!wanted)
			continue;
		BLUETOOTH_DEVICE_INFO i;
		fill(&i, d);
		find->list.push_back(i);
	}
	// No find is opened for an empty result, so the caller has nothing to close; the inquiry and
	// its multiplier stay recorded.
	if (find->list.empty()) {
		SetLastError(ERROR_NO_MORE_ITEMS);
		return nullptr;
	}
	*info = find->list[0];
	// Entry 0 goes out with this call, so BluetoothFindNextDevice() goes on from entry 1.
	find->next = 1;
	++g_world.open_finds;
	g_finds.push_back(std::move(find));
	return g_finds.back().get();
}

BOOL WINAPI BluetoothFindNextDevice(HBLUETOOTH_DEVICE_FIND handle, BLUETOOTH_DEVICE_INFO *info)
{
	// The handle is looked up rather than dereferenced, so one that is closed or unknown ends in
	// ERROR_INVALID_HANDLE.
	for (auto &f : g_finds) {
		if (f.get() != handle)
			continue;
		// Checked before the position moves: a call refused here skips no device.
		if (!info || info->dwSize != sizeof *info) {
			SetLastError(ERROR_REVISION_MISMATCH);
			return FALSE;
		}
		if (f->next >= f->list.size()) {
			SetLastError(ERROR_NO_MORE_ITEMS);
			return FALSE;
		}
		*info = f->list[f->next++];
		return TRUE;
	}
	SetLastError(ERROR_INVALID_HANDLE);
	return FALSE;
}

BOOL WINAPI BluetoothFindDeviceClose(HBLUETOOTH_DEVICE_FIND handle)
{
	for (size_t i = 0; i < g_finds.size(); ++i) {
		if (g_finds[i].get() == handle) {
			// Destroys the DeviceFind, which makes the handle invalid. The close writes no log
			// line; open_finds is where it shows.
			g_finds.erase(g_finds.begin() + (long)i);
			--g_world.open_finds;
			return TRUE;
		}
	}
	return FALSE;
}

DWORD WINAPI BluetoothGetDeviceInfo(HANDLE radio, BLUETOOTH_DEVICE_INFO *info)
{
	if (!radio_ok(radio) || !info || info->dwSize != sizeof *info)
		return ERROR_INVALID_PARAMETER;
	note("device-info " + text(info->Address.ullLong & kMask));
	// Looks in the whole world, whether or not a listing has shown the device. The address must be
	// read before fill() overwrites the structure.
	Device *d = device(info->Address.ullLong);
	if (!d)
		return ERROR_NOT_FOUND;
	fill(info, *d);
	return ERROR_SUCCESS;
}

HRESULT WINAPI BluetoothRegisterForAuthenticationEx(const BLUETOOTH_DEVICE_INFO *info,
                                                    HBLUETOOTH_AUTHENTICATION_REGISTRATION *handle,
                                                    PFN_AUTHENTICATION_CALLBACK_EX callback, PVOID param)
{
	note("register " + (info ? text(info->Address.ullLong & kMask) : std::string("any")));
	if (!handle || !callback)
		return ERROR_INVALID_PARAMETER;
	// The codes returned here are plain Win32 errors in an HRESULT. They are positive, so FAILED()
	// would not notice them; a caller has to compare with ERROR_SUCCESS.
	if (g_world.register_error != ERROR_SUCCESS)
		return (HRESULT)g_world.register_error;
	auto r = std::make_unique<Registration>();
	// Without device information the registration answers for every address, and addr is not
	// looked at.
	r->any = !info;
	r->addr = info ? info->Address.ullLong & kMask : 0;
	r->callback = callback;
	r->param = param;
	*handle = r.get();
	g_registrations.push_back(std::move(r));
	++g_world.open_registrations;
	return ERROR_SUCCESS;
}

BOOL WINAPI BluetoothUnregisterAuthentication(HBLUETOOTH_AUTHENTICATION_REGISTRATION handle)
{
	note("unregister");
	for (size_t i = 0; i < g_registrations.size(); ++i) {
		if (g_registrations[i].get() == handle) {
			g_registrations.erase(g_registrations.begin() + (long)i);
			--g_world.open_registrations;
			return TRUE;
		}
	}
	return FALSE;
}

// Plays a whole pairing in one call: picks a registration, runs its callback on a new thread,
// waits, then judges the answer that BluetoothSendAuthenticationResponseEx() left in g_pending.
HRESULT WINAPI BluetoothAuthenticateDeviceEx(HWND, HANDLE radio, BLUETOOTH_DEVICE_INFO *info,
                                             PBLUETOOTH_OOB_DATA_INFO oob, BLUETOOTH_AUTHENTICATION_REQUIREMENTS)
{
	if (!info || info->dwSize != sizeof *info || oob || (radio && !radio_ok(radio)))
		return ERROR_INVALID_PARAMETER;
	unsigned long long addr = info->Address.ullLong & kMask;
	note("authenticate " + text(addr));
	Device *d = device(addr);
	if (!d)
		return ERROR_DEVICE_NOT_CONNECTED;
	// An authenticated device is turned away before the attempt is counted, so authentications
	// holds real attempts only.
	if (d->authenticated)
		return ERROR_NO_MORE_ITEMS;
	++d->authentications;

	Registration *reg = nullptr;
	for (auto &r : g_registrations) {
		// The earliest matching registration wins, even if a later one names this very device.
		if (!reg && (r->any || r->addr == addr))
			reg = r.get();
	}
	if (!reg) {
		// Windows would show its pairing wizard.
		note("wizard " + text(addr));
		return ERROR_CANCELLED;
	}

	std::pair<Registration *, BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS> call;
	call.first = reg;
	memset(&call.second, 0, sizeof call.second);
	fill(&call.second.deviceInfo, *d);
	call.second.authenticationMethod = d->wake == Wake::Ssp ? BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON
	                                                        : BLUETOOTH_AUTHENTICATION_METHOD_LEGACY;
	call.second.ioCapability = BLUETOOTH_IO_CAPABILITY_NOINPUTNOOUTPUT;
	call.second.authenticationRequirements = MITMProtectionNotRequired;
	// Has to be complete before the thread starts, because the callback may answer at once and its
	// answer is checked against these fields.
	g_pending = Pending();
	g_pending.open = true;
	g_pending.addr = addr;
	g_pending.method = call.second.authenticationMethod;
	HANDLE thread = CreateThread(nullptr, 0, run_callback, &call, 0, nullptr);
	if (!thread)
		return ERROR_NOT_ENOUGH_MEMORY;
	// The wait keeps call alive and puts the callback's writes to g_pending before the reads
	// below, which is why no lock is needed. A callback that does not return blocks the caller for
	// good.
	WaitForSingleObject(thread, INFINITE);
	CloseHandle(thread);
	// From here on an answer counts as out of turn.
	g_pending.open = false;

	bool ok = false;
	// A callback that returned without answering, or answered negatively, fails like a wrong PIN.
	if (g_pending.answered && g_pending.positive) {
		switch (d->wake) {
		case Wake::Sync:
			// Length and every byte must match. For a radio at 0x0017AB00395C that is 5C 39 00 AB
			// 17 00; the device's own address would fail here.
			ok = g_pending.pin == reversed(g_world.radio_addr);
			break;
		case Wake::OneTwo:
			ok = g_pending.pin == reversed(d->addr);
			break;
		case Wake::Ssp:
			ok = true; // a positive numeric comparison
			break;
		}
	}
	if (!ok) {
		// Models a stack that remembers a device after a failed pairing: remembered is set,
		// authenticated stays false.
		if (d->failure_leaves_record)
			d->remembered = true;
		return ERROR_NOT_AUTHENTICATED;
	}
	d->remembered = d->authenticated = true;
	return ERROR_SUCCESS;
}

HRESULT WINAPI BluetoothSendAuthenticationResponseEx(HANDLE radio, PBLUETOOTH_AUTHENTICATE_RESPONSE response)
{
	if (!response || (radio && !radio_ok(radio)))
		return ERROR_INVALID_PARAMETER;
	unsigned long long addr = response->bthAddressRemote.ullLong & kMask;
	// One answer per request, from within the callback, for the same address and method. Anything
	// else is logged and leaves the pending request as it was.
	if (!g_pending.open || g_pending.answered || addr != g_pending.addr ||
	    response->authMethod != g_pending.method) {
		note("respond out of turn " + text(addr));
		return ERROR_INVALID_PARAMETER;
	}
	// Set for a refusal as well, so a second answer cannot replace the first.
	g_pending.answered = true;
	Device *d = device(addr);
	if (response->negativeResponse) {
		note("respond " + text(addr) + " refused");
		d->refused = true;
		return ERROR_SUCCESS;
	}
	// Says just that the callback agreed. Whether the PIN is right is decided after its thread has
	// ended.
	g_pending.positive = true;
	if (response->authMethod == BLUETOOTH_AUTHENTICATION_METHOD_LEGACY) {
		size_t n = response->pinInfo.pinLength;
		if (n > BTH_MAX_PIN_SIZE)
			return ERROR_INVALID_PARAMETER;
		g_pending.pin.assign(response->pinInfo.pin, response->pinInfo.pin + n);
		// Kept with the device because g_pending is renewed at the next authentication.
		d->pin_given = g_pending.pin;
		note("respond " + text(addr) + " pin");
	} else {
		note("respond " + text(addr) + " accept");
	}
	return ERROR_SUCCESS;
}

DWORD WINAPI BluetoothSetServiceState(HANDLE radio, BLUETOOTH_DEVICE_INFO *info, GUID *service, DWORD flags)
{
	if (!info || !service || (radio && !radio_ok(radio)))
		return ERROR_INVALID_PARAMETER;
	unsigned long long addr = info->Address.ullLong & kMask;
	note("service " + text(addr) + (flags == 0x01 ? " enable" : " flags " + std::to_string(flags)));
	Device *d = device(addr);
	// The service can be set only after a successful pairing; a device that is merely remembered
	// is refused.
	if (!d || !d->authenticated)
		return ERROR_INVALID_PARAMETER;
	if (memcmp(service, &kHidService, sizeof *service) != 0)
		return ERROR_SERVICE_DOES_NOT_EXIST;
	if (g_world.service_error != ERROR_SUCCESS)
		return g_world.service_error;
	// Any flags value other than 0x01 turns the service off.
	d->hid_enabled = flags == 0x01;
	return ERROR_SUCCESS;
}

DWORD WINAPI BluetoothRemoveDevice(BLUETOOTH_ADDRESS *address)
{
	if (!address)
		return ERROR_INVALID_PARAMETER;
	unsigned long long addr = address->ullLong & kMask;
	note("remove " + text(addr));
	Device *d = device(addr);
	if (!d || (!d->remembered && !d->authenticated))
		return ERROR_NOT_FOUND;
	// seen is left as it is, so a removed device that once answered an inquiry still appears as
	// unknown in a listing without one.
	d->remembered = d->authenticated = d->hid_enabled = false;
	++d->removals;
	return ERROR_SUCCESS;
}
