/*
 * udev_discovery - finding the remotes' devices through libudev.
 *
 * The kernel pairs nothing and searches for nothing: a remote that is
 * connected over Bluetooth shows up as a HID device bound to the driver
 * "wiimote", and its input devices, LEDs and battery as that device's
 * children.  This is what libudev is asked here: which HID devices the
 * driver has bound, what a device's children are, a HID device's Bluetooth
 * address, and monitors that say when something changed.  Devices are named
 * by their sysfs paths; what a path is bound to is the caller's business.
 *
 * Every value libudev returns may be NULL while a device goes away, and is
 * checked.  One libudev context serves the whole process and goes with it.
 */
#ifndef WIIUSE_UDEV_DISCOVERY_H
#define WIIUSE_UDEV_DISCOVERY_H

#include <libudev.h>
#include <stdbool.h>
#include <stddef.h>

/* A new monitor of the given subsystem's events, listening; NULL without. */
struct udev_monitor *udev_listen(const char *subsystem);

/* Takes every event the monitor has ready, for those that only need to know
 * that something changed. */
void udev_drain(struct udev_monitor *mon);

/* Hands the sysfs path of each HID device the driver has bound right now to
 * take(ctx, path), for the call only. */
void udev_each_remote(void (*take)(void *ctx, const char *syspath), void *ctx);

/* Hands each child of the device at `syspath` to take(ctx, dev), for the
 * call only; devices gone since they were listed are left out.  False,
 * without a call, when the device or its children cannot be listed. */
bool udev_each_child(const char *syspath, void (*take)(void *ctx, struct udev_device *dev), void *ctx);

/* The Bluetooth address of the HID device at `syspath` (its HID_UNIQ uevent
 * key), into addr.  False when it has none that fits. */
bool udev_hid_address(const char *syspath, char *addr, size_t size);

#endif
