// The real Win32 calls of hid_calls.h.
#include "hid_calls.h"

#include <setupapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Debian's mingw-w64 headers of the HID API have no C++ guard of their own.
extern "C" {
#include <hidusage.h>

#include <hidpi.h>
#include <hidsdi.h>
}

extern "C" int hidc_enumerate(wchar_t (*paths)[HIDC_PATH_MAX], int max)
{
	GUID guid;
	HidD_GetHidGuid(&guid);
	HDEVINFO info = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
	if (info == INVALID_HANDLE_VALUE)
		return 0;
	int n = 0;
	SP_DEVICE_INTERFACE_DATA iface;
	iface.cbSize = sizeof(iface);
	for (DWORD i = 0; n < max && SetupDiEnumDeviceInterfaces(info, nullptr, &guid, i, &iface); ++i) {
		DWORD size = 0;
		SetupDiGetDeviceInterfaceDetailW(info, &iface, nullptr, 0, &size, nullptr);
		if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
			continue;
		auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(malloc(size));
		if (!detail)
			break;
		detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
		if (SetupDiGetDeviceInterfaceDetailW(info, &iface, detail, size, nullptr, nullptr) &&
		    wcslen(detail->DevicePath) < HIDC_PATH_MAX) {
			wcscpy(paths[n], detail->DevicePath);
			n++;
		}
		free(detail);
	}
	SetupDiDestroyDeviceInfoList(info);
	return n;
}

extern "C" HANDLE hidc_open(const wchar_t *path, BOOL rw)
{
	return CreateFileW(path, rw ? GENERIC_READ | GENERIC_WRITE : 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

extern "C" BOOL hidc_get_attributes(HANDLE h, USHORT *vendor, USHORT *product)
{
	HIDD_ATTRIBUTES attr;
	attr.Size = sizeof(attr);
	if (!HidD_GetAttributes(h, &attr))
		return FALSE;
	*vendor = attr.VendorID;
	*product = attr.ProductID;
	return TRUE;
}

extern "C" BOOL hidc_get_caps(HANDLE h, USHORT *input_len, USHORT *output_len)
{
	PHIDP_PREPARSED_DATA data = nullptr;
	if (!HidD_GetPreparsedData(h, &data))
		return FALSE;
	HIDP_CAPS caps;
	NTSTATUS status = HidP_GetCaps(data, &caps);
	HidD_FreePreparsedData(data);
	if (status != HIDP_STATUS_SUCCESS)
		return FALSE;
	*input_len = caps.InputReportByteLength;
	*output_len = caps.OutputReportByteLength;
	return TRUE;
}

extern "C" BOOL hidc_get_serial(HANDLE h, wchar_t *buf, ULONG bytes)
{
	return HidD_GetSerialNumberString(h, buf, bytes);
}

extern "C" BOOL hidc_read_file(HANDLE h, void *buf, DWORD len, OVERLAPPED *ov)
{
	return ReadFile(h, buf, len, nullptr, ov);
}

extern "C" BOOL hidc_write_file(HANDLE h, const void *buf, DWORD len, OVERLAPPED *ov)
{
	return WriteFile(h, buf, len, nullptr, ov);
}

extern "C" BOOL hidc_get_overlapped_result(HANDLE h, OVERLAPPED *ov, DWORD *transferred, BOOL wait)
{
	return GetOverlappedResult(h, ov, transferred, wait);
}

extern "C" BOOL hidc_cancel_io_ex(HANDLE h, OVERLAPPED *ov)
{
	return CancelIoEx(h, ov);
}

extern "C" BOOL hidc_close(HANDLE h)
{
	return CloseHandle(h);
}
