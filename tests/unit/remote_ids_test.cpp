// How a remote is told apart (remote_ids.h), as the Linux and Windows
// searches and the Windows library ask it: names in both character types,
// names in a fixed field that need not end, classes of device, HID ids.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "remote_ids.h"

namespace {

struct NameCase {
	const char *name;
	bool remote;
};

const NameCase kNames[] = {
	{"Nintendo RVL-CNT-01", true},
	{"Nintendo RVL-CNT-01-TR", true},
	{"Nintendo RVL-CNT-01-UC", false}, // longer
	{"Nintendo RVL-CNT-01 ", false},   // a trailing space
	{"nintendo rvl-cnt-01", false},    // another case
	{"Nintendo RVL-CNT-0", false},     // shorter
	{"Nintendo RVL-CNT-01-T", false},  // between the two names
	{"Nintendo RVL-WBC-01", false},    // a balance board
	{"", false},
};

// The name as the Linux search has it: ended, its end within the limit.
TEST(RemoteIds, NamesAreTakenExactly)
{
	for (const NameCase &c : kNames) {
		std::string narrow(c.name);
		std::wstring wide(narrow.begin(), narrow.end());
		EXPECT_EQ(remote_has_name(narrow.c_str(), narrow.size() + 1), c.remote) << '"' << c.name << '"';
		EXPECT_EQ(remote_has_name(wide.c_str(), wide.size() + 1), c.remote) << "wide \"" << c.name << '"';
	}
}

// Windows' names are fixed fields: a remote's name followed by anything to
// the field's end is no remote's, and a field that is exactly a remote's
// name, with no end, is read no further than its size (AddressSanitizer
// sees a read past it).
TEST(RemoteIds, FixedFieldsAreReadNoFurtherThanTheirSize)
{
	const size_t kField = 32;
	std::vector<wchar_t> filled(kField, L'x');
	const wchar_t kName[] = L"Nintendo RVL-CNT-01";
	const size_t len = wcslen(kName);
	wmemcpy(filled.data(), kName, len);
	EXPECT_FALSE(remote_has_name(filled.data(), filled.size()));

	std::vector<wchar_t> exact(kName, kName + len); // no end
	EXPECT_TRUE(remote_has_name(exact.data(), exact.size()));
	std::vector<char> narrow(kRemoteNames[1], kRemoteNames[1] + strlen(kRemoteNames[1]));
	EXPECT_TRUE(remote_has_name(narrow.data(), narrow.size()));

	// A field too short for the name holds only its start: no remote's.
	EXPECT_FALSE(remote_has_name(exact.data(), exact.size() - 1));
	EXPECT_FALSE(remote_has_name(narrow.data(), 8));
}

TEST(RemoteIds, ClassesOfDevice)
{
	const struct {
		uint32_t cod;
		bool remote;
	} cases[] = {
		{0x002504, true},  // the original remote: peripheral, joystick
		{0x000508, true},  // the -TR remote: peripheral, gamepad
		{0x002584, true},  // a joystick with the pointing bit
		{0x0025c8, true},  // a gamepad with the keyboard and pointing bits
		{0x002540, false}, // a keyboard
		{0x00250c, false}, // a peripheral's other minor class
		{0x240404, false}, // a headset
		{0x000104, false}, // a computer whose minor class is a joystick's
		{0, false},        // not known: each search decides
	};
	for (const auto &c : cases)
		EXPECT_EQ(remote_has_class(c.cod), c.remote) << std::hex << "0x" << c.cod;
}

TEST(RemoteIds, HidIds)
{
	const struct {
		uint16_t vendor, product;
		bool remote;
	} cases[] = {
		{0x057e, 0x0306, true},  {0x057e, 0x0330, true},  {0x057e, 0x2009, false},
		{0x054c, 0x0306, false}, {0x057e, 0x0000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(remote_has_hid_ids(c.vendor, c.product), c.remote)
			<< std::hex << c.vendor << ':' << c.product;
}

} // namespace
