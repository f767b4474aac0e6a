#include "serial_link.h"

HANDLE hFile = INVALID_HANDLE_VALUE;

void initComm(void)
{
	COMMTIMEOUTS cto;
	DCB dcbNew;

	hFile = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
	if (hFile == INVALID_HANDLE_VALUE)
		return;

	if (!GetCommTimeouts(hFile, &cto))
		return;
	cto.ReadIntervalTimeout = 0xFFFFFFFF;
	cto.ReadTotalTimeoutConstant = 0;
	cto.ReadTotalTimeoutMultiplier = 0;
	cto.WriteTotalTimeoutMultiplier = 0;
	cto.WriteTotalTimeoutConstant = 0;
	if (!SetCommTimeouts(hFile, &cto))
		return;

	dcbNew.DCBlength = sizeof(DCB);
	if (!GetCommState(hFile, &dcbNew))
		return;
	dcbNew.BaudRate = 115200;
	dcbNew.ByteSize = 8;
	dcbNew.Parity = NOPARITY;
	dcbNew.StopBits = ONESTOPBIT;
	dcbNew.fOutxCtsFlow = 0;
	dcbNew.fOutxDsrFlow = 0;
	dcbNew.fDtrControl = DTR_CONTROL_ENABLE;
	dcbNew.fDsrSensitivity = 0;
	dcbNew.fTXContinueOnXoff = 0;
	dcbNew.fOutX = 0;
	dcbNew.fInX = 0;
	dcbNew.fErrorChar = 0;
	dcbNew.fNull = 0;
	dcbNew.fRtsControl = RTS_CONTROL_ENABLE;
	dcbNew.fAbortOnError = 0;
	SetCommState(hFile, &dcbNew);
}
