/* The Bluetooth search where the build has no sd-bus: there is nothing to
 * search with, so the search finds only the remotes the system connects by
 * itself. */
#include <stddef.h>

#include "bluez_search.h"

struct bluez_search *bluez_search_start(void)
{
	return NULL;
}

int bluez_search_fd(const struct bluez_search *s)
{
	(void)s;
	return -1;
}

short bluez_search_events(const struct bluez_search *s)
{
	(void)s;
	return 0;
}

int bluez_search_timeout_ms(const struct bluez_search *s)
{
	(void)s;
	return -1;
}

void bluez_search_process(struct bluez_search *s)
{
	(void)s;
}

void bluez_search_finish(struct bluez_search *s, const char *const *bound_addrs, int n_bound)
{
	(void)s;
	(void)bound_addrs;
	(void)n_bound;
}
