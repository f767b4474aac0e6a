/*
 * evdev_io - the calls on the remote's core input device that libevdev does
 * not make for us: the reads of its events, and the rumble motor through its
 * force feedback.
 *
 * The reads take whole struct input_event records, as many as the device
 * has ready, in one read() each: the report path costs one system call and
 * no library code per frame.  libevdev keeps the part that needs its state,
 * the resynchronisation after SYN_DROPPED.
 *
 * The driver gives the device a memless FF_RUMBLE effect: one effect is
 * uploaded, then played and stopped by writing EV_FF events.  Both need the
 * device open for writing.  Those EV_FF events come back to every reader of
 * the device, with the driver's next frame, and would wake a reader that
 * waits for keys: evdev_read_keys_only() asks evdev to hand this reader only
 * the key and synchronisation events.
 *
 * Kept apart from the rest of the library because a test's stand-in of the
 * event device takes its place at link time.
 */
#ifndef WIIUSE_EVDEV_IO_H
#define WIIUSE_EVDEV_IO_H

#include <linux/input.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to `max` events that the device has ready (its fd does not
 * block).  Returns how many, or -errno: -EAGAIN when none is ready, -ENODEV
 * once the device is gone. */
int evdev_read_events(int fd, struct input_event *ev, int max);

/* Uploads a rumble effect that plays until it is stopped.  Returns its id,
 * or -1 when the device takes none. */
int evdev_rumble_upload(int fd);

/* This reader of the device gets only EV_KEY and EV_SYN events (a mask kept
 * in the kernel, since Linux 4.4).  Returns whether the kernel took it. */
bool evdev_read_keys_only(int fd);

/* Plays (on) or stops the effect `id`.  Returns whether the device took it. */
bool evdev_rumble_play(int fd, int id, bool on);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_EVDEV_IO_H */
