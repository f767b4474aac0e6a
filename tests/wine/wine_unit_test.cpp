// The Windows builds of the library's own tests (wiiuse/tests/windows), each
// run under wine in a fresh prefix: it must end by itself with status 0 and
// close its output with "N passed, 0 failed".  The build lists them
// apart by '|'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wine/wine_run.h"

#ifndef WIIDRIVE_WINDOWS_UNIT_TESTS
#error "the build names the Windows test programs"
#endif

namespace {

std::vector<std::string> programs()
{
	std::vector<std::string> v;
	std::string list = WIIDRIVE_WINDOWS_UNIT_TESTS;
	size_t at = 0;
	while (at <= list.size()) {
		size_t end = list.find('|', at);
		if (end == std::string::npos)
			end = list.size();
		if (end > at)
			v.push_back(list.substr(at, end - at));
		at = end + 1;
	}
	return v;
}

class WineUnit : public testing::TestWithParam<std::string> {};

TEST_P(WineUnit, PassesUnderWine)
{
	WineRun how;
	how.exe = GetParam();
	how.port = WinePort::Unmapped;
	RunResult run = run_wine(how);
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.signal, 0);
	EXPECT_EQ(run.exit_code, 0) << run.out;
	// The last line counts the cases: none failed, and some ran.
	std::string out = run.out;
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
	EXPECT_NE(last.find(" passed, 0 failed"), std::string::npos) << run.out;
	EXPECT_NE(last.rfind("0 passed", 0), 0u) << "no case ran:\n" << run.out;
}

std::string name_of(const testing::TestParamInfo<std::string> &info)
{
	std::string base = info.param.substr(info.param.rfind('/') + 1);
	std::string name;
	for (char c : base.substr(0, base.rfind('.')))
		name += isalnum((unsigned char)c) ? c : '_';
	return name;
}

INSTANTIATE_TEST_SUITE_P(Library, WineUnit, testing::ValuesIn(programs()), name_of);

} // namespace
