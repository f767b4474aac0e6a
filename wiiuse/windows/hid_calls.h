/*
 * hid_calls.h - the Win32 calls the Windows library makes on HID devices,
 * behind a seam at link time.
 *
 * Principles of operation
 *   Each function is one Win32 call (or the few that make one step, like the
 *   SetupDi enumeration) with that call's own contract: the same arguments,
 *   the same BOOL result, the same GetLastError() codes, the same overlapped
 *   I/O (an event in the OVERLAPPED, signalled on completion).  The library
 *   holds all the logic (which buffer lengths, which fallbacks, what counts
 *   as a device gone); hid_calls_win32.cpp makes the real calls, and the
 *   tests link a model of Windows' HID stack in their place.
 */
#ifndef WIIUSE_HID_CALLS_H
#define WIIUSE_HID_CALLS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest device interface path kept, in wide characters. */
#define HIDC_PATH_MAX 512

/* The device interface paths of the HID devices present now (HidD_GetHidGuid,
 * SetupDiGetClassDevs with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, every
 * SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetail).  Writes
 * up to `max` paths; returns how many.  Longer paths are left out. */
int hidc_enumerate(wchar_t (*paths)[HIDC_PATH_MAX], int max);

/* CreateFileW, shared both ways, overlapped: for reading and writing, or
 * (rw FALSE) with no access, which is enough for the attributes and leaves
 * the device alone.  INVALID_HANDLE_VALUE when it fails. */
HANDLE hidc_open(const wchar_t *path, BOOL rw);

/* HidD_GetAttributes: the vendor and product ids. */
BOOL hidc_get_attributes(HANDLE h, USHORT *vendor, USHORT *product);

/* HidD_GetPreparsedData, HidP_GetCaps, HidD_FreePreparsedData: the input and
 * output report byte lengths the device declares (report id included). */
BOOL hidc_get_caps(HANDLE h, USHORT *input_len, USHORT *output_len);

/* HidD_GetSerialNumberString into `buf` of `bytes` bytes. */
BOOL hidc_get_serial(HANDLE h, wchar_t *buf, ULONG bytes);

/* ReadFile and WriteFile, overlapped: FALSE with ERROR_IO_PENDING when the
 * operation goes on, TRUE when it completed at once. */
BOOL hidc_read_file(HANDLE h, void *buf, DWORD len, OVERLAPPED *ov);
BOOL hidc_write_file(HANDLE h, const void *buf, DWORD len, OVERLAPPED *ov);

/* GetOverlappedResult. */
BOOL hidc_get_overlapped_result(HANDLE h, OVERLAPPED *ov, DWORD *transferred, BOOL wait);

/* CancelIoEx: cancels the one operation of `ov`.  CloseHandle. */
BOOL hidc_cancel_io_ex(HANDLE h, OVERLAPPED *ov);
BOOL hidc_close(HANDLE h);

#ifdef __cplusplus
}
#endif

#endif
