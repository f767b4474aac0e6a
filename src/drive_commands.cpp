#include "drive_commands.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "serial_link.h"

char Output[DRIVE_COMMAND_SIZE] = "";
char LastOut[DRIVE_COMMAND_SIZE] = "";

namespace {

struct ButtonEcho {
	uint16_t wMask;
	std::string_view line;
};

// Echoed in this order, every button that is down.
// clang-format off
constexpr ButtonEcho kEchoes[] = {
	{WIIMOTE_BUTTON_A, "A pressed\n"},
	{WIIMOTE_BUTTON_B, "B pressed\n"},
	{WIIMOTE_BUTTON_UP, "UP pressed\n"},
	{WIIMOTE_BUTTON_DOWN, "DOWN pressed\n"},
	{WIIMOTE_BUTTON_LEFT, "LEFT pressed\n"},
	{WIIMOTE_BUTTON_RIGHT, "RIGHT pressed\n"},
	{WIIMOTE_BUTTON_MINUS, "MINUS pressed\n"},
	{WIIMOTE_BUTTON_PLUS, "PLUS pressed\n"},
	{WIIMOTE_BUTTON_ONE, "ONE pressed\n"},
	{WIIMOTE_BUTTON_TWO, "TWO pressed\n"},
	{WIIMOTE_BUTTON_HOME, "HOME pressed\n"},
};
// clang-format on

// Speed tiers, the columns of the command table.
enum SpeedTier { TIER_FAST, TIER_MEDIUM, TIER_SLOW, TIER_COUNT };

struct DirectionPattern {
	uint16_t wButtons; // all of these down; 0 matches always
	const char *szCommand[TIER_COUNT];
};

// Tried top to bottom; the first pattern whose buttons are all down wins.
const DirectionPattern kPatterns[] = {
	//  buttons down                                     fast               medium             slow
	{WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_UP, {"h11751350000000", "h11251250000000", "h10751150000000"}},
	{WIIMOTE_BUTTON_RIGHT | WIIMOTE_BUTTON_DOWN, {"h13501175000000", "h12501125000000", "h11501075000000"}},
	{WIIMOTE_BUTTON_LEFT | WIIMOTE_BUTTON_UP, {"h01750350000000", "h01250250000000", "h00750150000000"}},
	{WIIMOTE_BUTTON_LEFT | WIIMOTE_BUTTON_DOWN, {"h03500175000000", "h02500125000000", "h01500075000000"}},
	{WIIMOTE_BUTTON_RIGHT, {"h13501350000000", "h12501250000000", "h11501150000000"}},
	{WIIMOTE_BUTTON_LEFT, {"h03500350000000", "h02500250000000", "h01500150000000"}},
	{WIIMOTE_BUTTON_DOWN, {"h11750175000000", "h11250125000000", "h10750075000000"}},
	{WIIMOTE_BUTTON_UP, {"h01751175000000", "h01251125000000", "h00751075000000"}},
	{0, {"h00000000000000", "h00000000000000", "h00000000000000"}},
};

const char kHomeCommand[] = "p00000000000000";

bool is_down(uint16_t wButtons, uint16_t wMask)
{
	return (wButtons & wMask) == wMask;
}

SpeedTier speed_tier(uint16_t wButtons)
{
	if (!is_down(wButtons, WIIMOTE_BUTTON_ONE))
		return TIER_SLOW;
	return is_down(wButtons, WIIMOTE_BUTTON_TWO) ? TIER_FAST : TIER_MEDIUM;
}

const char *select_command(const struct wiimote_t *wm)
{
	if (is_down(wm->btns, WIIMOTE_BUTTON_HOME) && !is_down(wm->btns_held, WIIMOTE_BUTTON_HOME))
		return kHomeCommand;

	SpeedTier tier = speed_tier(wm->btns);
	for (const DirectionPattern &pattern : kPatterns) {
		if (is_down(wm->btns, pattern.wButtons))
			return pattern.szCommand[tier];
	}
	return nullptr; // not reached: the last pattern matches always
}

// Room for the event header with any id and every echo line.
const size_t EVENT_BLOCK_SIZE = 256;

// Appends text to the len bytes in szBlock (EVENT_BLOCK_SIZE of them), as
// far as it fits; the new length.
size_t append(char *szBlock, size_t len, std::string_view text)
{
	size_t add = text.size();
	if (add > EVENT_BLOCK_SIZE - len)
		add = EVENT_BLOCK_SIZE - len;
	memcpy(szBlock + len, text.data(), add);
	return len + add;
}

// Appends iValue in decimal, as %i prints it, when it fits; the new length.
size_t append_int(char *szBlock, size_t len, int32_t iValue)
{
	std::to_chars_result r = std::to_chars(szBlock + len, szBlock + EVENT_BLOCK_SIZE, iValue);
	if (r.ec != std::errc())
		return len;
	return (size_t)(r.ptr - szBlock);
}

// The event block: "\n\n--- EVENT [id %i] ---\n" with the record's id, then
// the echo line of every button down.  Put together by hand, since it is
// printed for every report: printf's machinery would be most of a report's
// cost.  Its length.
size_t event_block(const struct wiimote_t *wm, char *szBlock)
{
	size_t len = append(szBlock, 0, "\n\n--- EVENT [id ");
	len = append_int(szBlock, len, wm->unid);
	len = append(szBlock, len, "] ---\n");
	for (const ButtonEcho &echo : kEchoes) {
		if (is_down(wm->btns, echo.wMask))
			len = append(szBlock, len, echo.line);
	}
	return len;
}

} // namespace

void handle_event(struct wiimote_t *wm)
{
	char szBufferToTransfer[DRIVE_COMMAND_SIZE];
	DWORD dwErr = 0;
	COMSTAT commStat;
	DWORD dwBytesWritten = 0;

	// Printed in one call: standard output is unbuffered, so the block
	// leaves the process in one write, whole.
	char szBlock[EVENT_BLOCK_SIZE];
	size_t len = event_block(wm, szBlock);
	fwrite(szBlock, 1, len, stdout);

	strcpy(szBufferToTransfer, select_command(wm));

	strcpy(LastOut, Output);
	strcpy(Output, szBufferToTransfer);
	if (strcmp(Output, LastOut) != 0) {
		ClearCommError(hFile, &dwErr, &commStat);
		WriteFile(hFile, szBufferToTransfer, (DWORD)strlen(szBufferToTransfer), &dwBytesWritten, NULL);
	}
}
