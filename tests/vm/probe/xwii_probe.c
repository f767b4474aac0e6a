/*
 * xwii-probe: what libxwiimote sees of the Wii Remotes on this machine.
 *
 * One line per remote that the library's monitor enumerates:
 *   remote devtype=<type> extension=<type> core=<opened|failed: error> available=0x<mask>
 * then "remotes <count>".  It opens the core interface read-only and
 * closes it again.  Exit status 0 when at least one remote was listed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xwiimote.h>

int main(void)
{
	struct xwii_monitor *mon = xwii_monitor_new(false, false);
	if (!mon) {
		printf("remotes 0 (no monitor)\n");
		return 1;
	}

	int count = 0;
	char *path;
	while ((path = xwii_monitor_poll(mon))) {
		struct xwii_iface *dev = NULL;
		int ret = xwii_iface_new(&dev, path);
		free(path);
		if (ret) {
			printf("remote unusable: %s\n", strerror(-ret));
			continue;
		}
		char *devtype = NULL, *extension = NULL;
		if (xwii_iface_get_devtype(dev, &devtype))
			devtype = NULL;
		if (xwii_iface_get_extension(dev, &extension))
			extension = NULL;
		ret = xwii_iface_open(dev, XWII_IFACE_CORE);
		printf("remote devtype=%s extension=%s core=%s%s available=0x%x\n", devtype ? devtype : "?",
		       extension ? extension : "?", ret ? "failed: " : "opened", ret ? strerror(-ret) : "",
		       xwii_iface_available(dev));
		free(devtype);
		free(extension);
		xwii_iface_close(dev, XWII_IFACE_ALL);
		xwii_iface_unref(dev);
		++count;
	}
	xwii_monitor_unref(mon);
	printf("remotes %d\n", count);
	fflush(stdout);
	return count ? 0 : 1;
}
