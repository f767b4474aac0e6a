// udev_discovery - finding the remotes' devices through libudev (see
// udev_discovery.h).
#include "udev_discovery.h"

#include <stdio.h>
#include <string.h>

namespace {

// The driver's name.
const char kDriver[] = "wiimote";

struct udev *g_udev = nullptr;

struct udev *get_udev(void)
{
	if (!g_udev)
		g_udev = udev_new();
	return g_udev;
}

// Hands each device that a scanned enumeration lists to take(dev), for the
// call only; devices gone since the scan are left out.
template <typename Take> void for_each_listed(struct udev *udev, struct udev_enumerate *e, Take take)
{
	for (struct udev_list_entry *entry = udev_enumerate_get_list_entry(e); entry;
	     entry = udev_list_entry_get_next(entry)) {
		const char *name = udev_list_entry_get_name(entry);
		struct udev_device *dev = name ? udev_device_new_from_syspath(udev, name) : nullptr;
		if (!dev)
			continue;
		take(dev);
		udev_device_unref(dev);
	}
}

} // namespace

struct udev_monitor *udev_listen(const char *subsystem)
{
	struct udev *udev = get_udev();
	if (!udev)
		return nullptr;
	struct udev_monitor *mon = udev_monitor_new_from_netlink(udev, "udev");
	if (!mon)
		return nullptr;
	if (udev_monitor_filter_add_match_subsystem_devtype(mon, subsystem, nullptr) < 0 ||
	    udev_monitor_enable_receiving(mon) < 0 || udev_monitor_get_fd(mon) < 0) {
		udev_monitor_unref(mon);
		return nullptr;
	}
	return mon;
}

void udev_drain(struct udev_monitor *mon)
{
	struct udev_device *dev;
	while ((dev = udev_monitor_receive_device(mon)))
		udev_device_unref(dev);
}

void udev_each_remote(void (*take)(void *ctx, const char *syspath), void *ctx)
{
	struct udev *udev = get_udev();
	struct udev_enumerate *e = udev ? udev_enumerate_new(udev) : nullptr;
	if (!e)
		return;
	if (udev_enumerate_add_match_subsystem(e, "hid") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
		for_each_listed(udev, e, [&](struct udev_device *dev) {
			const char *driver = udev_device_get_driver(dev);
			const char *path = udev_device_get_syspath(dev);
			if (driver && path && strcmp(driver, kDriver) == 0)
				take(ctx, path);
		});
	}
	udev_enumerate_unref(e);
}

bool udev_each_child(const char *syspath, void (*take)(void *ctx, struct udev_device *dev), void *ctx)
{
	struct udev *udev = get_udev();
	struct udev_device *parent = udev ? udev_device_new_from_syspath(udev, syspath) : nullptr;
	if (!parent)
		return false;
	bool listed = false;
	struct udev_enumerate *e = udev_enumerate_new(udev);
	if (e && udev_enumerate_add_match_parent(e, parent) >= 0 && udev_enumerate_scan_devices(e) >= 0) {
		listed = true;
		for_each_listed(udev, e, [&](struct udev_device *dev) { take(ctx, dev); });
	}
	if (e)
		udev_enumerate_unref(e);
	udev_device_unref(parent);
	return listed;
}

bool udev_hid_address(const char *syspath, char *addr, size_t size)
{
	char path[4096];
	snprintf(path, sizeof(path), "%s/uevent", syspath);
	FILE *file = fopen(path, "re");
	if (!file)
		return false;
	bool found = false;
	char line[256];
	while (!found && fgets(line, sizeof(line), file)) {
		if (strncmp(line, "HID_UNIQ=", 9) != 0)
			continue;
		size_t len = strcspn(line + 9, "\r\n");
		if (len == 0 || len >= size)
			continue;
		memcpy(addr, line + 9, len);
		addr[len] = '\0';
		found = true;
	}
	fclose(file);
	return found;
}
