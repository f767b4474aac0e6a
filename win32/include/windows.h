/*
 * windows.h - the Win32 communications calls wiidrive uses, for POSIX.
 *
 * Principles of operation
 *   On Windows the program includes the platform's own header and calls the
 *   real API.  Everywhere else this header stands in for it: it declares
 *   exactly the calls, records and constants the program uses, implemented
 *   over termios in win32/posix.  Nothing else of Win32 is here.
 *
 *   Handles are small integers in disguise: a handle is the file descriptor
 *   plus one, so that INVALID_HANDLE_VALUE (all bits set) and a null handle
 *   never name an open descriptor.  Only a handle that CreateFileA returned
 *   is valid.  Every call given an invalid handle fails without effect and
 *   returns FALSE.  There is no CloseHandle: the program keeps its port
 *   until it ends.
 *
 *   Port names: "COM3" is the device named by the environment variable
 *   WIIDRIVE_COM3 when it is set and not empty, else the one chosen when the
 *   program is built (the CMake setting of the same name); no other device
 *   is tried when that one cannot be opened.  "COMn" otherwise (n from 1 to
 *   256) is
 *   /dev/ttyS(n-1); both may carry the "\\.\" prefix.  A name that holds a
 *   '/' is opened as that path.  Any other name opens nothing.
 *
 *   A device that goes away (a hang-up) makes the calls on its handle fail
 *   and return; none of them waits for it to come back.
 */
#ifndef WIIDRIVE_POSIX_WINDOWS_H
#define WIIDRIVE_POSIX_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef const char *LPCSTR;
typedef const void *LPCVOID;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED *LPOVERLAPPED;

#define TRUE                 1
#define FALSE                0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ  0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u

/* DCB field values. */
#define NOPARITY              0
#define ODDPARITY             1
#define EVENPARITY            2
#define MARKPARITY            3
#define SPACEPARITY           4
#define ONESTOPBIT            0
#define ONE5STOPBITS          1
#define TWOSTOPBITS           2
#define DTR_CONTROL_DISABLE   0
#define DTR_CONTROL_ENABLE    1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE   0
#define RTS_CONTROL_ENABLE    1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE    3

/* Line errors reported by ClearCommError. */
#define CE_RXOVER   0x0001
#define CE_OVERRUN  0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME    0x0008
#define CE_BREAK    0x0010

/* The line-settings record: 28 bytes, as on Windows. */
typedef struct _DCB {
	DWORD DCBlength;
	DWORD BaudRate;
	DWORD fBinary : 1;
	DWORD fParity : 1;
	DWORD fOutxCtsFlow : 1;
	DWORD fOutxDsrFlow : 1;
	DWORD fDtrControl : 2;
	DWORD fDsrSensitivity : 1;
	DWORD fTXContinueOnXoff : 1;
	DWORD fOutX : 1;
	DWORD fInX : 1;
	DWORD fErrorChar : 1;
	DWORD fNull : 1;
	DWORD fRtsControl : 2;
	DWORD fAbortOnError : 1;
	DWORD fDummy2 : 17;
	WORD wReserved;
	WORD XonLim;
	WORD XoffLim;
	BYTE ByteSize;
	BYTE Parity;
	BYTE StopBits;
	char XonChar;
	char XoffChar;
	char ErrorChar;
	char EofChar;
	char EvtChar;
	WORD wReserved1;
} DCB, *LPDCB;

typedef struct _COMMTIMEOUTS {
	DWORD ReadIntervalTimeout;
	DWORD ReadTotalTimeoutMultiplier;
	DWORD ReadTotalTimeoutConstant;
	DWORD WriteTotalTimeoutMultiplier;
	DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _COMSTAT {
	DWORD fCtsHold : 1;
	DWORD fDsrHold : 1;
	DWORD fRlsdHold : 1;
	DWORD fXoffHold : 1;
	DWORD fXoffSent : 1;
	DWORD fEof : 1;
	DWORD fTxim : 1;
	DWORD fReserved : 25;
	DWORD cbInQue;
	DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

/*
 * Opens a serial port for exclusive use: a port that does not exist, is no
 * terminal, or is held by another open (an exclusive flock, or another
 * process that has it open, as far as /proc shows this process) gives
 * INVALID_HANDLE_VALUE, and so does one in TIOCEXCL mode where the kernel
 * refuses the open (to an unprivileged process).  The open never waits for
 * carrier detect and never makes the port the caller's controlling terminal.
 * While the handle is open the port is flock-ed and in TIOCEXCL mode.  The
 * process clears that mode on its way out (at exit, and on SIGHUP, SIGINT,
 * SIGQUIT, SIGPIPE and SIGTERM where those have their default action): a
 * pseudo-terminal whose far end stays open would keep it otherwise.  Only
 * the arguments the program passes are supported: read and/or write access,
 * share mode 0, OPEN_EXISTING, no flags, no template; anything else gives
 * INVALID_HANDLE_VALUE.
 */
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);

/*
 * Time-outs.  Only the combination the program sets is honoured exactly
 * (reads return at once with what is buffered, writes have no limit); a
 * read total time-out becomes VTIME in tenths of a second.
 */
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);

/*
 * Line settings mapped to termios and the modem lines.  GetCommState reports
 * what the device has (and sets DCBlength to sizeof(DCB)); fields termios has
 * no place for keep the value last set.
 * SetCommState puts the line in raw mode with the given speed, framing and
 * flow control, keeping the read time-outs; DTR and RTS are raised or
 * dropped where the device has modem lines (a pseudo-terminal has none,
 * which is not an error).  It fails, leaving the line as it was, on a value
 * POSIX cannot express (DSR flow control, DTR handshake, RTS toggle, a rate
 * termios has no name for) and when the device does not take every setting.
 */
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);

/*
 * Clears the pending error state: POSIX latches no line errors, so there is
 * nothing to clear and *lpErrors is 0.  lpStat receives the input and output
 * queue counts, as far as the driver tells them.  Both pointers may be NULL.
 * Fails on a device that is gone.
 */
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);

/*
 * Synchronous write of exactly nNumberOfBytesToWrite bytes: retries partial
 * writes and interrupted calls, and returns when all bytes are handed to
 * the driver or on the first real error (a hang-up among them).  As on
 * Windows, *lpNumberOfBytesWritten is set to 0 before anything is checked;
 * it then counts the bytes handed over.  lpOverlapped must be NULL.
 */
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

/*
 * Suspends the calling thread for the given number of milliseconds; a signal
 * that arrives meanwhile does not cut the pause short.
 */
void Sleep(DWORD dwMilliseconds);

#ifdef __cplusplus
}
#endif

#endif /* WIIDRIVE_POSIX_WINDOWS_H */
