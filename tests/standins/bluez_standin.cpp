/*
 * Replaces the bluez_search functions with a fake whose readiness is a pipe that the test writes
 * to with poke(). The test sets it up with enable() and on_process(), the code under test calls
 * the bluez_search functions, and record() returns the counts they left. One mutex guards the
 * shared state, so the two sides may run on different threads.
 */
#include "bluez_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "bluez_search.h"

struct bluez_search {
	int rfd;
	int wfd;
	int timeout_ms;
};

namespace bluez_standin {
namespace {

std::mutex g_mutex;
bool g_enabled = false;
int g_timeout_ms = -1;
std::function<void()> g_hook;
Record g_record;
bluez_search *g_live = nullptr;

} // namespace

void reset()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_enabled = false;
	g_timeout_ms = -1;
	// A search still running is left alone: g_live is cleared only by bluez_search_finish().
	g_hook = nullptr;
	g_record = Record();
}

void enable(int timeout_ms)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_enabled = true;
	g_timeout_ms = timeout_ms;
}

void poke()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	char c = 1;
	// Holding the lock keeps finish from closing the pipe between the check and the write.
	if (g_live && write(g_live->wfd, &c, 1) != 1)
		abort();
}

void on_process(std::function<void()> hook)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_hook = std::move(hook);
}

Record record()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	Record r = g_record;
	r.live = g_live != nullptr;
	return r;
}

} // namespace bluez_standin

using namespace bluez_standin;

struct bluez_search *bluez_search_start(void)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Counted before the check, so refused starts show up too.
	g_record.starts++;
	if (!g_enabled)
		return nullptr;
	bluez_search *s = new bluez_search();
	int fds[2];
	if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
		abort();
	s->rfd = fds[0];
	s->wfd = fds[1];
	s->timeout_ms = g_timeout_ms;
	g_live = s;
	return s;
}

int bluez_search_fd(const struct bluez_search *s)
{
	return s ? s->rfd : -1;
}

short bluez_search_events(const struct bluez_search *s)
{
	return s ? POLLIN : 0;
}

int bluez_search_timeout_ms(const struct bluez_search *s)
{
	return s ? s->timeout_ms : -1;
}

void bluez_search_process(struct bluez_search *s)
{
	std::function<void()> hook;
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_record.processes++;
		char buf[64];
		if (s && read(s->rfd, buf, sizeof(buf)) > 0) {
			g_record.processes_readable++;
			// The pipe is emptied, so several pokes before one call count as one readable process.
			while (read(s->rfd, buf, sizeof(buf)) > 0) {
			}
		}
		hook = g_hook;
	}
	// Run after the lock is released, so the hook may itself call poke() or record() without
	// deadlocking.
	if (hook)
		hook();
}

void bluez_search_finish(struct bluez_search *s, const char *const *bound_addrs, int n_bound)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_record.finishes++;
	g_record.bound.assign(bound_addrs, bound_addrs + (n_bound > 0 ? n_bound : 0));
	if (!s)
		return;
	if (g_live == s)
		g_live = nullptr;
	close(s->rfd);
	close(s->wfd);
	delete s;
}
