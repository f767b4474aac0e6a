// The program as users build it, with no remote and Bluetooth missing or
// mute (a private bus with python-dbusmock's BlueZ, or no usable bus at all).
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bluez_mock.h"
#include "test_emulator.h"
#include "without_bluetooth.h"

namespace {

using namespace bluez_mock;
using Clock = std::chrono::steady_clock;

// Exactly "No wiimotes found." once its 5 s search is over, status 0.
class ProgramWithoutBluetooth : public WithoutBluetooth {};

TEST_P(ProgramWithoutBluetooth, SaysNoWiimotesFoundOnTime)
{
	const MuteCase &mc = GetParam();
	std::string out = sb_.dir() + "/wiidrive.out";
	SilentPeer peer(server_);
	unsetenv("WIIDRIVE_COM3"); // not the device the user chose
	Child program;
	auto t0 = Clock::now();
	ASSERT_TRUE(program.spawn({WIIDRIVE_EMULATOR_ARGS WIIDRIVE_EXE}, out));
	int status = program.wait(20000);
	double took = ms_since(t0);
	printf("[ timing ] %s: wiidrive ended after %.1f ms\n", mc.title, took);

	std::ifstream f(out);
	std::stringstream text;
	text << f.rdbuf();
	EXPECT_EQ(text.str(), "No wiimotes found.");
	EXPECT_EQ(status, 0);
	EXPECT_GE(took, 5000.0);
	EXPECT_LT(took, 5000.0 + kOverrunMs + 400); // and the program's own start and exit
}

INSTANTIATE_TEST_SUITE_P(BlueZ, ProgramWithoutBluetooth, testing::ValuesIn(kMuteCases), ByTitle());

} // namespace
