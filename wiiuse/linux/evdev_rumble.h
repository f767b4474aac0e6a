/*
 * evdev_rumble - the rumble motor through an event device's force feedback.
 *
 * The driver gives the remote's core input device a memless FF_RUMBLE
 * effect: one effect is uploaded, then played and stopped by writing EV_FF
 * events.  Both need the device open for writing.  Those EV_FF events come
 * back to every reader of the device, with the driver's next frame, and
 * would wake a reader that waits for keys: evdev_read_keys_only() asks evdev
 * to hand this reader only the key and synchronisation events.  Kept apart
 * from the rest of the library because a test's stand-in of the event
 * device cannot take these ioctls.
 */
#ifndef WIIUSE_EVDEV_RUMBLE_H
#define WIIUSE_EVDEV_RUMBLE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#endif /* WIIUSE_EVDEV_RUMBLE_H */
