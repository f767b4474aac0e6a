/*
 * remote-probe: what libudev and libevdev see of the Wii Remotes on this
 * machine, the way the controller library looks for them.
 *
 * One line per HID device bound to the driver "wiimote":
 *   remote devtype=<type> extension=<type> core=<opened|failed: error|missing>
 * then "remotes <count>".  It opens the core input device read-only and
 * closes it again.  Exit status 0 when at least one remote was listed.
 */
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The event node of the remote's core input device, or NULL. */
static const char *core_node(struct udev *udev, struct udev_device *hid, char *node, size_t size)
{
	const char *found = NULL;
	struct udev_enumerate *e = udev_enumerate_new(udev);
	if (!e)
		return NULL;
	if (udev_enumerate_add_match_parent(e, hid) >= 0 && udev_enumerate_add_match_subsystem(e, "input") >= 0 &&
	    udev_enumerate_scan_devices(e) >= 0) {
		struct udev_list_entry *entry;
		for (entry = udev_enumerate_get_list_entry(e); entry && !found;
		     entry = udev_list_entry_get_next(entry)) {
			const char *path = udev_list_entry_get_name(entry);
			struct udev_device *dev = path ? udev_device_new_from_syspath(udev, path) : NULL;
			if (!dev)
				continue;
			struct udev_device *input = udev_device_get_parent(dev);
			const char *name = input ? udev_device_get_sysattr_value(input, "name") : NULL;
			const char *devnode = udev_device_get_devnode(dev);
			if (name && devnode && strcmp(name, "Nintendo Wii Remote") == 0) {
				snprintf(node, size, "%s", devnode);
				found = node;
			}
			udev_device_unref(dev);
		}
	}
	udev_enumerate_unref(e);
	return found;
}

int main(void)
{
	struct udev *udev = udev_new();
	struct udev_enumerate *e = udev ? udev_enumerate_new(udev) : NULL;
	if (!e || udev_enumerate_add_match_subsystem(e, "hid") < 0 || udev_enumerate_scan_devices(e) < 0) {
		printf("remotes 0 (no udev)\n");
		return 1;
	}

	int count = 0;
	struct udev_list_entry *entry;
	for (entry = udev_enumerate_get_list_entry(e); entry; entry = udev_list_entry_get_next(entry)) {
		const char *path = udev_list_entry_get_name(entry);
		struct udev_device *hid = path ? udev_device_new_from_syspath(udev, path) : NULL;
		if (!hid)
			continue;
		const char *driver = udev_device_get_driver(hid);
		if (!driver || strcmp(driver, "wiimote") != 0) {
			udev_device_unref(hid);
			continue;
		}
		const char *devtype = udev_device_get_sysattr_value(hid, "devtype");
		const char *extension = udev_device_get_sysattr_value(hid, "extension");
		char node[256];
		const char *core = "missing";
		char failed[128];
		if (core_node(udev, hid, node, sizeof(node))) {
			int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			struct libevdev *dev = NULL;
			int ret = fd < 0 ? -errno : libevdev_new_from_fd(fd, &dev);
			if (ret < 0) {
				snprintf(failed, sizeof(failed), "failed: %s", strerror(-ret));
				core = failed;
			} else {
				core = "opened";
				libevdev_free(dev);
			}
			if (fd >= 0)
				close(fd);
		}
		printf("remote devtype=%s extension=%s core=%s\n", devtype ? devtype : "?", extension ? extension : "?",
		       core);
		udev_device_unref(hid);
		++count;
	}
	udev_enumerate_unref(e);
	udev_unref(udev);
	printf("remotes %d\n", count);
	fflush(stdout);
	return count ? 0 : 1;
}
