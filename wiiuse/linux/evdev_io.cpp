#include "evdev_io.h"

#include <errno.h>
#include <linux/input.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int evdev_read_events(int fd, struct input_event *ev, int max)
{
	if (max <= 0)
		return 0;
	ssize_t n;
	do
		n = read(fd, ev, (size_t)max * sizeof(*ev));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -errno;
	// evdev hands out whole events only.
	if (n % (ssize_t)sizeof(*ev) != 0)
		return -EINVAL;
	return (int)(n / (ssize_t)sizeof(*ev));
}

int evdev_rumble_upload(int fd)
{
	struct ff_effect effect;
	memset(&effect, 0, sizeof(effect));
	effect.type = FF_RUMBLE;
	effect.id = -1;
	effect.u.rumble.strong_magnitude = 0xffff;
	effect.replay.length = 0; // until stopped
	if (ioctl(fd, EVIOCSFF, &effect) < 0)
		return -1;
	return effect.id;
}

bool evdev_read_keys_only(int fd)
{
	// Type 0 is the mask of the event types themselves.
	unsigned long types = (1UL << EV_SYN) | (1UL << EV_KEY);
	struct input_mask mask;
	memset(&mask, 0, sizeof(mask));
	mask.type = 0;
	mask.codes_size = sizeof(types);
	mask.codes_ptr = (uint64_t)(uintptr_t)&types;
	return ioctl(fd, EVIOCSMASK, &mask) == 0;
}

bool evdev_rumble_play(int fd, int id, bool on)
{
	struct input_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.type = EV_FF;
	ev.code = (unsigned short)id;
	ev.value = on ? 1 : 0;
	ssize_t n;
	do
		n = write(fd, &ev, sizeof(ev));
	while (n < 0 && errno == EINTR);
	return n == (ssize_t)sizeof(ev);
}
