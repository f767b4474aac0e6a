// Small POSIX helpers the runners share.
#ifndef WIIDRIVE_TESTS_FD_H
#define WIIDRIVE_TESTS_FD_H

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

// Ends the run being set up: `what` failed, with errno's reason.
[[noreturn]] inline void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + strerror(errno));
}

// A descriptor closed when it goes out of scope.
struct Fd {
	int fd = -1;
	Fd() = default;
	explicit Fd(int f) : fd(f) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }
	void reset()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
};

// Appends what one read of fd gives to text; closes fd at end of file or on
// an error other than an interruption or "nothing yet".
inline void pump(Fd &fd, std::string *text)
{
	char buf[4096];
	ssize_t n = read(fd.fd, buf, sizeof buf);
	if (n > 0)
		text->append(buf, (size_t)n);
	else if (n == 0 || (errno != EINTR && errno != EAGAIN))
		fd.reset();
}

// Appends everything a non-blocking fd has ready to text.
inline void drain(int fd, std::string *text)
{
	char buf[4096];
	ssize_t n;
	while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
		text->append(buf, (size_t)n);
}

#endif
