/*
 * remote_ids - how a remote is told apart from other devices: the names it
 * announces itself with over Bluetooth, its class of device, and the ids of
 * its HID device.  The Linux and Windows searches and the Windows library
 * all take them from here, so that a remote one of them takes is one that
 * the others take too.
 */
#ifndef WIIUSE_REMOTE_IDS_H
#define WIIUSE_REMOTE_IDS_H

#include <stddef.h>
#include <stdint.h>

/* The names a remote announces itself with: the original remote, the -TR
 * remote. */
static const char *const kRemoteNames[] = {
	"Nintendo RVL-CNT-01",
	"Nintendo RVL-CNT-01-TR",
};

/* Class of device: major class "peripheral", minor "joystick" (the original
 * remote, 0x002504) or "gamepad" (the -TR remote, 0x000508).  The service
 * bits and the keyboard/pointing bits of the minor class do not matter. */
static const uint32_t kRemoteMajorClassMask = 0x1f00;
static const uint32_t kRemoteMajorPeripheral = 0x0500;
static const uint32_t kRemoteMinorTypeMask = 0x3c;
static const uint32_t kRemoteMinorJoystick = 0x04;
static const uint32_t kRemoteMinorGamepad = 0x08;

/* The HID device's vendor, and its product: the original remote, the -TR
 * remote. */
static const uint16_t kRemoteVendor = 0x057e;
static const uint16_t kRemoteProducts[] = {0x0306, 0x0330};

/* Whether the first `max` characters of `name` (or all of it, where it ends
 * before) are a remote's name, exactly: the Windows stack's names are fixed
 * arrays, not always ended, and wide.  A remote's names are ASCII. */
template <typename Char> inline bool remote_has_name(const Char *name, size_t max)
{
	for (const char *remote : kRemoteNames) {
		size_t i = 0;
		while (i < max && name[i] == (Char)(unsigned char)remote[i] && remote[i])
			i++;
		// A field that ends where the remote's name has more to come holds
		// only the start of it.
		if (remote[i] == 0 && (i == max || name[i] == 0))
			return true;
	}
	return false;
}

/* Whether a class of device is a remote's.  A class of 0 (not known) is no
 * remote's here: each search says what it makes of an unknown class. */
inline bool remote_has_class(uint32_t cod)
{
	uint32_t minor = cod & kRemoteMinorTypeMask;
	return (cod & kRemoteMajorClassMask) == kRemoteMajorPeripheral &&
	       (minor == kRemoteMinorJoystick || minor == kRemoteMinorGamepad);
}

/* Whether a HID device's vendor and product are a remote's. */
inline bool remote_has_hid_ids(uint16_t vendor, uint16_t product)
{
	if (vendor != kRemoteVendor)
		return false;
	for (uint16_t p : kRemoteProducts) {
		if (p == product)
			return true;
	}
	return false;
}

#endif
