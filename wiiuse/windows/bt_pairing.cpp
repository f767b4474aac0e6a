/*
 * bt_pairing.cpp - the Bluetooth half of the search on Windows, over the
 * Bluetooth API of bthprops (see bt_pairing.h).
 *
 * The steps for every device an inquiry lists:
 *   1. It must carry a remote's name ("Nintendo RVL-CNT-01" or
 *      "Nintendo RVL-CNT-01-TR"), exactly, and, when its class is known, a
 *      remote's class, as the Linux search asks; it must be neither
 *      remembered nor authenticated by Windows
 *      (a remote paired before is Windows' business), and not have been
 *      tried by this search already.  Nothing is called for any other.
 *   2. BluetoothRegisterForAuthenticationEx for that address alone, so that
 *      the stack asks our callback for the PIN instead of showing its
 *      wizard; BluetoothAuthenticateDeviceEx; then the registration is
 *      closed.  The callback answers a legacy PIN request with the PIN of a
 *      remote woken with its sync button: the radio's six address bytes,
 *      last byte first (the order BLUETOOTH_ADDRESS keeps them in), zero
 *      bytes included.  Any other kind of request is refused.
 *   3. BluetoothSetServiceState with the HID service class, which makes the
 *      stack install the remote as a HID device.
 * A step that fails ends that device's turn.  bt_pairing_finish() removes
 * every device this search authenticated (or whose failed authentication
 * left it remembered) unless it opened as a HID remote.
 *
 * Wine implements none of these calls: the finding calls fail, and the
 * others end the process.  Nothing but BluetoothFindFirstRadio is called
 * unless it gave a radio.
 */
#include "bt_pairing.h"

#include "bluetooth_decls.h"
#include "remote_ids.h"

#include <string.h>

#include <vector>

namespace {

/* An inquiry lasts cTimeoutMultiplier times 1.28 s.  One step at a time, so
 * that the search looks at the HID devices between the inquiries. */
const int kInquiryStepMs = 1280;
const int kMaxInquirySteps = 1;

const ULONGLONG kAddressMask = 0xffffffffffffULL;

/* What the authentication callback needs; it runs on a thread of the
 * stack's while BluetoothAuthenticateDeviceEx waits, and only reads this. */
struct PinRequest {
	HANDLE radio;
	BLUETOOTH_ADDRESS device;
	UCHAR pin[6];
};

BOOL CALLBACK answer_pin(LPVOID param, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS request)
{
	const PinRequest *p = static_cast<const PinRequest *>(param);
	if (!p || !request)
		return FALSE;
	BLUETOOTH_AUTHENTICATE_RESPONSE response;
	memset(&response, 0, sizeof response);
	response.bthAddressRemote = request->deviceInfo.Address;
	response.authMethod = request->authenticationMethod;
	bool ours = (request->deviceInfo.Address.ullLong & kAddressMask) == (p->device.ullLong & kAddressMask);
	if (ours && request->authenticationMethod == BLUETOOTH_AUTHENTICATION_METHOD_LEGACY) {
		memcpy(response.pinInfo.pin, p->pin, sizeof p->pin);
		response.pinInfo.pinLength = sizeof p->pin;
	} else {
		response.negativeResponse = 1;
	}
	BluetoothSendAuthenticationResponseEx(p->radio, &response);
	return TRUE;
}

bool has_remote_name(const BLUETOOTH_DEVICE_INFO &info)
{
	return remote_has_name(info.szName, BLUETOOTH_MAX_NAME_SIZE);
}

bool has_remote_class(ULONG cod)
{
	return !cod || remote_has_class(cod); /* 0: not known */
}

} // namespace

struct bt_pairing {
	HANDLE radio;
	UCHAR pin[6];
	std::vector<ULONGLONG> tried;  /* every device step 2 was taken for */
	std::vector<ULONGLONG> paired; /* those left remembered by it */
};

namespace {

bool contains(const std::vector<ULONGLONG> &v, ULONGLONG addr)
{
	for (ULONGLONG a : v) {
		if (a == addr)
			return true;
	}
	return false;
}

/* Steps 2 and 3 for one device. */
void pair(bt_pairing *p, BLUETOOTH_DEVICE_INFO info)
{
	ULONGLONG addr = info.Address.ullLong & kAddressMask;
	p->tried.push_back(addr);

	PinRequest request;
	request.radio = p->radio;
	request.device = info.Address;
	memcpy(request.pin, p->pin, sizeof request.pin);
	HBLUETOOTH_AUTHENTICATION_REGISTRATION registration = nullptr;
	if (BluetoothRegisterForAuthenticationEx(&info, &registration, answer_pin, &request) != ERROR_SUCCESS)
		return;
	DWORD auth = (DWORD)BluetoothAuthenticateDeviceEx(nullptr, p->radio, &info, nullptr, MITMProtectionNotRequired);
	BluetoothUnregisterAuthentication(registration);

	if (auth != ERROR_SUCCESS) {
		/* A failed attempt may still have left a record behind. */
		BLUETOOTH_DEVICE_INFO now;
		memset(&now, 0, sizeof now);
		now.dwSize = sizeof now;
		now.Address = info.Address;
		if (BluetoothGetDeviceInfo(p->radio, &now) == ERROR_SUCCESS && (now.fRemembered || now.fAuthenticated))
			p->paired.push_back(addr);
		return;
	}
	p->paired.push_back(addr);
	GUID hid = HumanInterfaceDeviceServiceClass_UUID;
	BluetoothSetServiceState(p->radio, &info, &hid, BLUETOOTH_SERVICE_ENABLE);
}

} // namespace

extern "C" struct bt_pairing *bt_pairing_start(void)
{
	BLUETOOTH_FIND_RADIO_PARAMS params;
	params.dwSize = sizeof params;
	HANDLE radio = nullptr;
	HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&params, &radio);
	if (!find)
		return nullptr;
	BluetoothFindRadioClose(find);
	if (!radio)
		return nullptr;

	BLUETOOTH_RADIO_INFO info;
	memset(&info, 0, sizeof info);
	info.dwSize = sizeof info;
	if (BluetoothGetRadioInfo(radio, &info) != ERROR_SUCCESS) {
		CloseHandle(radio);
		return nullptr;
	}
	bt_pairing *p = new bt_pairing;
	p->radio = radio;
	/* rgBytes holds the address last byte first already. */
	memcpy(p->pin, info.address.rgBytes, sizeof p->pin);
	return p;
}

extern "C" void bt_pairing_round(struct bt_pairing *p, int budget_ms)
{
	if (!p || budget_ms <= 0)
		return;
	int steps = budget_ms / kInquiryStepMs;
	if (steps > kMaxInquirySteps)
		steps = kMaxInquirySteps;

	BLUETOOTH_DEVICE_SEARCH_PARAMS search;
	memset(&search, 0, sizeof search);
	search.dwSize = sizeof search;
	search.fReturnAuthenticated = TRUE;
	search.fReturnRemembered = TRUE;
	search.fReturnUnknown = TRUE;
	search.fReturnConnected = TRUE;
	/* Too short for an inquiry: what the stack saw lately. */
	search.fIssueInquiry = steps > 0;
	search.cTimeoutMultiplier = (UCHAR)steps;
	search.hRadio = p->radio;

	/* The listing first, the pairing after, so that no find handle stays
	 * open while a remote is being authenticated. */
	std::vector<BLUETOOTH_DEVICE_INFO> candidates;
	BLUETOOTH_DEVICE_INFO info;
	memset(&info, 0, sizeof info);
	info.dwSize = sizeof info;
	HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&search, &info);
	if (!find)
		return;
	do {
		ULONGLONG addr = info.Address.ullLong & kAddressMask;
		if (has_remote_name(info) && has_remote_class(info.ulClassofDevice) && !info.fRemembered &&
		    !info.fAuthenticated && !contains(p->tried, addr)) {
			bool listed = false;
			for (const BLUETOOTH_DEVICE_INFO &c : candidates)
				listed = listed || (c.Address.ullLong & kAddressMask) == addr;
			if (!listed)
				candidates.push_back(info);
		}
		memset(&info, 0, sizeof info);
		info.dwSize = sizeof info;
	} while (BluetoothFindNextDevice(find, &info));
	BluetoothFindDeviceClose(find);

	for (const BLUETOOTH_DEVICE_INFO &c : candidates)
		pair(p, c);
}

extern "C" void bt_pairing_finish(struct bt_pairing *p, const unsigned long long *bound_addrs, int n_bound)
{
	if (!p)
		return;
	for (ULONGLONG addr : p->paired) {
		bool bound = false;
		for (int i = 0; bound_addrs && i < n_bound; ++i)
			bound = bound || (bound_addrs[i] & kAddressMask) == addr;
		if (bound)
			continue;
		BLUETOOTH_ADDRESS a;
		a.ullLong = addr;
		BluetoothRemoveDevice(&a);
	}
	CloseHandle(p->radio);
	delete p;
}
