/*
 * wiiuse_cleanup - releasing what the Linux library holds.
 *
 * wiidrive never releases the library: its devices and records go with the
 * process.  A program that makes records again and again (the fuzz target
 * of the library's I/O) releases each set here: the remotes' devices are
 * closed and the records freed; the pointers are not to be used again.
 */
#ifndef WIIUSE_CLEANUP_H
#define WIIUSE_CLEANUP_H

#include "wiiuse.h"

#ifdef __cplusplus
extern "C" {
#endif

void wiiuse_cleanup(wiimote **wm, int wiimotes);

#ifdef __cplusplus
}
#endif

#endif /* WIIUSE_CLEANUP_H */
