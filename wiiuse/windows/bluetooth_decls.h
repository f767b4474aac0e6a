/*
 * bluetooth_decls.h - <bluetoothapis.h> with what Debian's mingw-w64 copy
 * of it lacks and the Bluetooth search uses.
 */
#ifndef WIIUSE_BLUETOOTH_DECLS_H
#define WIIUSE_BLUETOOTH_DECLS_H

#include <windows.h>

#include <bluetoothapis.h>

/* The dwServiceFlags value of BluetoothSetServiceState() that enables a
 * service. */
#ifndef BLUETOOTH_SERVICE_ENABLE
#define BLUETOOTH_SERVICE_ENABLE 0x01
#endif

#endif
