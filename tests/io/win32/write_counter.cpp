/*
 * Passes a wrapped write(2) on to the real one and, on the watched descriptor, sorts its result
 * into atomic counters that write_counts() reads.
 */
#include "write_counter.h"

#include <errno.h>
#include <sys/types.h>

#include <atomic>

extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count);

namespace {

std::atomic<int> g_fd{-1};
std::atomic<int> g_calls{0};
std::atomic<int> g_short{0};
std::atomic<int> g_eintr{0};
std::atomic<int> g_eagain{0};

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
	ssize_t n = __real_write(fd, buf, count);
	if (fd != g_fd.load())
		return n;
	// Kept across the counting, because the caller reads errno after a failed write.
	int err = errno;
	++g_calls;
	if (n > 0 && (size_t)n < count)
		++g_short;
	else if (n < 0 && err == EINTR)
		++g_eintr;
	else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
		++g_eagain;
	errno = err;
	return n;
}

void watch_writes(int fd)
{
	g_calls = 0;
	g_short = 0;
	g_eintr = 0;
	g_eagain = 0;
	// Set last, so a newly named descriptor is not counted before the counters are zero.
	g_fd = fd;
}

WriteCounts write_counts()
{
	return WriteCounts{g_calls.load(), g_short.load(), g_eintr.load(), g_eagain.load()};
}
