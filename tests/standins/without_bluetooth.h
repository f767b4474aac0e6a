// Bluetooth missing or mute, for the tests of the search that need none:
// each case sets up a sandbox (bluez_mock.h) in one of the ways a machine
// can be without a usable BlueZ.
#ifndef WIIDRIVE_WITHOUT_BLUETOOTH_H
#define WIIDRIVE_WITHOUT_BLUETOOTH_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bluez_mock.h"

namespace bluez_mock {

// What a search may take beyond its window: the BlueZ search's finish (at
// most 500 ms) and some scheduling.
const double kOverrunMs = 600;

enum class Bluetooth {
	NoBus,       // no system bus socket
	SilentBus,   // a socket that accepts and never answers
	NoBlueZ,     // a bus, nobody owning org.bluez
	NoAdapter,   // BlueZ without an adapter
	PoweredOff,  // BlueZ with a powered-off adapter
	NothingNear, // a powered adapter, discovery, and no remote anywhere
};

struct MuteCase {
	const char *title;
	Bluetooth bt;
};

inline void PrintTo(const MuteCase &c, std::ostream *os)
{
	*os << c.title;
}

inline const MuteCase kMuteCases[] = {
	{"NoBus", Bluetooth::NoBus},           {"SilentBus", Bluetooth::SilentBus},
	{"NoBlueZ", Bluetooth::NoBlueZ},       {"NoAdapter", Bluetooth::NoAdapter},
	{"PoweredOff", Bluetooth::PoweredOff}, {"NothingNear", Bluetooth::NothingNear},
};

// Sets the sandbox up as the case says; returns the listening socket of a
// silent bus (the caller accepts on it), or -1.
inline int set_up(Sandbox &sb, Bluetooth bt)
{
	if (bt == Bluetooth::NoBus) {
		sb.use_socket("absent");
		return -1;
	}
	if (bt == Bluetooth::SilentBus) {
		int fd = unix_socket_at(sb.use_socket("silent"), true);
		if (fd < 0)
			ADD_FAILURE() << "cannot make the silent bus";
		return fd;
	}
	EXPECT_EQ(sb.start_bus(), "");
	if (bt == Bluetooth::NoBlueZ)
		return -1;
	EXPECT_EQ(sb.start_mock(), "");
	if (bt != Bluetooth::NoAdapter)
		sb.add_adapter(bt != Bluetooth::PoweredOff);
	return -1;
}

inline bool needs_mock(Bluetooth bt)
{
	return bt != Bluetooth::NoBus && bt != Bluetooth::SilentBus;
}

// Accepts and holds the connections to a silent bus, on a thread of its own.
class SilentPeer {
public:
	explicit SilentPeer(int server) : server_(server), thread_([this] { run(); }) {}
	~SilentPeer()
	{
		stop_ = true;
		thread_.join();
		for (int c : accepted_)
			close(c);
		if (server_ >= 0)
			close(server_);
	}
	size_t accepted() const { return accepted_.size(); }

private:
	void run()
	{
		while (!stop_ && server_ >= 0) {
			struct pollfd pfd = {server_, POLLIN, 0};
			if (poll(&pfd, 1, 10) > 0) {
				int c = accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
				if (c >= 0)
					accepted_.push_back(c);
			}
		}
	}

	int server_;
	std::vector<int> accepted_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// Bluetooth set up as the case says, skipped where it needs the mock and the
// mock cannot run.  server_ is the silent bus's listening socket, or -1.
class WithoutBluetooth : public testing::TestWithParam<MuteCase> {
protected:
	void SetUp() override
	{
		if (needs_mock(GetParam().bt))
			SKIP_WITHOUT_MOCK();
		server_ = set_up(sb_, GetParam().bt);
		ASSERT_FALSE(HasFailure());
	}

	Sandbox sb_;
	int server_ = -1;
};

} // namespace bluez_mock

#endif
