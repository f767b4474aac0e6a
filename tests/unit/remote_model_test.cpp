// The emulated remote's protocol, checked byte for byte against what the
// kernel's hid-wiimote driver sends and expects.
#include "remote_model.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

using namespace wiiemu;

namespace {

// Read by fake_now, so a test moves time by assigning it. It is shared by the whole test program
// and keeps its last value, so a test that depends on elapsed time has to set it before the event
// that starts the interval.
long long g_now = 0;
long long fake_now()
{
	return g_now;
}

// Wraps a model so that one call makes one step and returns just that step's effects. Model state
// such as LEDs, buttons, expansion and report mode carries over from call to call, so the order of
// calls within a test matters.
struct Remote {
	RemoteModel model;
	Effects fx;

	// The battery value comes back unchanged as the last byte of a status report, which is why
	// tests using the default expect 0xcc there.
	explicit Remote(uint8_t battery = 0xcc) : model(battery) { model.set_clock(fake_now); }

	// Sends one output report and returns what came back.
	Effects out(std::vector<uint8_t> report)
	{
		// Starting from empty effects keeps replies and log lines of an earlier step out of the
		// returned copy.
		fx = Effects();
		model.on_output(report.data(), report.size(), fx);
		return fx;
	}
	Effects buttons(uint16_t b)
	{
		fx = Effects();
		model.set_buttons(b, fx);
		return fx;
	}
	Effects plug(Expansion e)
	{
		fx = Effects();
		model.plug(e, fx);
		return fx;
	}
};

Report bytes(std::initializer_list<int> list)
{
	Report r;
	for (int v : list)
		r.push_back((uint8_t)v);
	return r;
}

// A read reply: buttons, size and error, address, then 16 data bytes.
Report read_reply(uint16_t buttons, uint8_t size_error, uint16_t addr, std::vector<uint8_t> data)
{
	// The high half of size_error is the byte count minus one and the low half the error code:
	// 0x50 is six bytes without error, 0xf0 sixteen bytes, and 0x07 error 7.
	Report r{0x21, (uint8_t)(buttons >> 8), (uint8_t)buttons, size_error, (uint8_t)(addr >> 8), (uint8_t)addr};
	// Short data is padded with zeros, so an empty list stands for an error reply. The result is
	// 22 bytes long: the id and the 21 payload bytes that report 0x21 declares.
	data.resize(16, 0);
	r.insert(r.end(), data.begin(), data.end());
	return r;
}

const Report kNunchukId = bytes({0x00, 0x00, 0xa4, 0x20, 0x00, 0x00});

} // namespace

// The driver's HID core drops input reports whose id the descriptor does
// not declare, and the driver ignores reports shorter than its handler
// wants: these sizes are the ones the driver works with.
TEST(RemoteDescriptor, DeclaresEveryReportTheDriverUsesWithItsSize)
{
	// Both tables map a report id to its payload size in bytes, not counting the id byte itself.
	const std::map<uint8_t, int> outputs = {{0x10, 1},  {0x11, 1}, {0x12, 2},  {0x13, 1}, {0x14, 1}, {0x15, 1},
	                                        {0x16, 21}, {0x17, 6}, {0x18, 21}, {0x19, 1}, {0x1a, 1}};
	const std::map<uint8_t, int> inputs = {{0x20, 6},  {0x21, 21}, {0x22, 4},  {0x30, 2},  {0x31, 5},
	                                       {0x32, 10}, {0x33, 17}, {0x34, 21}, {0x35, 21}, {0x36, 21},
	                                       {0x37, 21}, {0x3d, 21}, {0x3e, 21}, {0x3f, 21}};

	// Walk the short items of the descriptor, keeping the global state
	// that matters (report id, size, count).
	std::vector<uint8_t> rd = report_descriptor();
	std::map<uint8_t, int> seen_out, seen_in;
	int report_id = -1, report_size = 0, report_count = 0, depth = 0;
	size_t i = 0;
	while (i < rd.size()) {
		uint8_t prefix = rd[i];
		// In a HID short item the low two bits of the prefix give the length of the data, where 3
		// stands for four bytes.
		size_t n = prefix & 0x03;
		if (n == 3)
			n = 4;
		// This has to be an ASSERT: the loop below would otherwise read beyond the vector when the
		// last item is cut short.
		ASSERT_LE(i + 1 + n, rd.size()) << "item at " << i << " runs past the end";
		uint32_t value = 0;
		// Item data is little-endian: bytes 0x34 0x12 give 0x1234.
		for (size_t k = 0; k < n; ++k)
			value |= (uint32_t)rd[i + 1 + k] << (8 * k);
		// Dropping the length bits leaves tag and type, so an item matches whichever data length
		// it was encoded with. The cases are Report ID, Report Size, Report Count, Collection, End
		// Collection, Output and Input, in that order.
		switch (prefix & 0xfc) {
		case 0x84:
			report_id = (int)value;
			break;
		case 0x74:
			report_size = (int)value;
			break;
		case 0x94:
			report_count = (int)value;
			break;
		case 0xa0:
			++depth;
			break;
		case 0xc0:
			--depth;
			break;
		case 0x90:
		case 0x80:
			// The count equals a number of bytes only while fields are 8 bits wide. Counts are
			// added up because one report may be described by several main items under the same
			// id.
			ASSERT_EQ(report_size, 8);
			ASSERT_GE(report_id, 0) << "a main item before any report id";
			((prefix & 0xfc) == 0x90 ? seen_out : seen_in)[(uint8_t)report_id] += report_count;
			break;
		default:
			break;
		}
		i += 1 + n;
	}
	EXPECT_EQ(depth, 0) << "collections left open";
	EXPECT_EQ(seen_out, outputs);
	EXPECT_EQ(seen_in, inputs);
	// The model's own size functions must agree with the same tables, so that a change to the
	// descriptor alone, or to the functions alone, fails here.
	for (const auto &kv : outputs)
		EXPECT_EQ(output_payload_size(kv.first), (size_t)kv.second) << std::hex << (int)kv.first;
	for (const auto &kv : inputs)
		EXPECT_EQ(input_payload_size(kv.first), (size_t)kv.second) << std::hex << (int)kv.first;
}

TEST(RemoteModel, StatusReportCarriesButtonsLedsExpansionAndBattery)
{
	// In the flags byte the high half holds the LEDs: 0x50 is 0x10 for LED 1 plus 0x40 for LED 3.
	// A plugged expansion adds 0x02, giving 0x52, and a low battery adds 0x01.
	Remote r(0x80);
	r.out({0x11, 0x50}); // LEDs 1 and 3
	r.buttons(BTN_HOME | BTN_LEFT);
	EXPECT_EQ(r.out({0x15, 0x00}).reports, std::vector<Report>{bytes({0x20, 0x01, 0x80, 0x50, 0, 0, 0x80})});

	r.plug(Expansion::Classic);
	EXPECT_EQ(r.out({0x15, 0x00}).reports, std::vector<Report>{bytes({0x20, 0x01, 0x80, 0x52, 0, 0, 0x80})});

	// A nearly empty battery raises the low-battery bit.
	Remote low(0x10);
	EXPECT_EQ(low.out({0x15, 0x00}).reports, std::vector<Report>{bytes({0x20, 0, 0, 0x01, 0, 0, 0x10})});
}

TEST(RemoteModel, ReadsAnswerWithDataOrTheErrorOfUnmappedSpace)
{
	struct Case {
		const char *what;
		Expansion plugged;
		Report request;
		std::vector<Report> replies;
	};
	// A request holds the address space, a three-byte address and a two-byte size, high byte
	// first; the reply echoes just the low 16 bits of the address. Twenty bytes from 0x0020
	// therefore split into 16 at 0x0020 and 4 at 0x0030. A range that crosses the EEPROM's end,
	// such as 16 bytes from 0x16f8, gets one error reply and no partial data.
	const Case cases[] = {
		{"expansion id, nunchuk plugged",
	         Expansion::Nunchuk,
	         bytes({0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06}),
	         {read_reply(0, 0x50, 0x00fa, kNunchukId)}},
		{"expansion id, classic plugged",
	         Expansion::Classic,
	         bytes({0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06}),
	         {read_reply(0, 0x50, 0x00fa, {0x00, 0x00, 0xa4, 0x20, 0x01, 0x01})}},
		{"expansion id, guitar plugged",
	         Expansion::Guitar,
	         bytes({0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06}),
	         {read_reply(0, 0x50, 0x00fa, {0x00, 0x00, 0xa4, 0x20, 0x01, 0x03})}},
		{"expansion id, nothing plugged",
	         Expansion::None,
	         bytes({0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06}),
	         {read_reply(0, 0x07, 0x00fa, {})}},
		{"Motion Plus id: this remote has none",
	         Expansion::Nunchuk,
	         bytes({0x17, 0x04, 0xa6, 0x00, 0xfa, 0x00, 0x06}),
	         {read_reply(0, 0x07, 0x00fa, {})}},
		{"unknown register space",
	         Expansion::None,
	         bytes({0x17, 0x04, 0xc0, 0x00, 0x10, 0x00, 0x01}),
	         {read_reply(0, 0x08, 0x0010, {})}},
		{"EEPROM, 20 bytes in two replies",
	         Expansion::None,
	         bytes({0x17, 0x00, 0x00, 0x00, 0x20, 0x00, 0x14}),
	         {read_reply(0, 0xf0, 0x0020, {}), read_reply(0, 0x30, 0x0030, {})}},
		{"EEPROM past its end",
	         Expansion::None,
	         bytes({0x17, 0x00, 0x00, 0x16, 0xf8, 0x00, 0x10}),
	         {read_reply(0, 0x08, 0x16f8, {})}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Remote r;
		// Plugging produces a status report of its own, which out() discards, so the comparison
		// below sees read replies alone.
		r.plug(c.plugged);
		Effects fx = r.out(c.request);
		EXPECT_EQ(fx.reports, c.replies);
	}
}

TEST(RemoteModel, WritesAreAcknowledgedWithTheirErrorCode)
{
	struct Case {
		const char *what;
		Expansion plugged;
		Report request;
		uint8_t error;
	};
	// Builds a full 22-byte write report. A negative size means the length of data, which must be
	// taken before the padding to 16 bytes below.
	auto write = [](uint8_t space, uint32_t addr, std::vector<uint8_t> data, int size = -1) {
		Report r{0x16,
		         space,
		         (uint8_t)(addr >> 16),
		         (uint8_t)(addr >> 8),
		         (uint8_t)addr,
		         (uint8_t)(size < 0 ? data.size() : size)};
		data.resize(16, 0);
		r.insert(r.end(), data.begin(), data.end());
		return r;
	};
	const Case cases[] = {
		{"expansion init, nunchuk plugged", Expansion::Nunchuk, write(0x04, 0xa400f0, {0x55}), 0},
		{"expansion init, nothing plugged", Expansion::None, write(0x04, 0xa400f0, {0x55}), 7},
		{"Motion Plus init", Expansion::None, write(0x04, 0xa600f0, {0x55}), 7},
		{"IR camera", Expansion::None, write(0x04, 0xb00030, {0x08}), 0},
		{"EEPROM", Expansion::None, write(0x00, 0x000100, {1, 2, 3}), 0},
		{"no bytes", Expansion::None, write(0x04, 0xb00030, {}, 0), 8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Remote r;
		r.plug(c.plugged);
		// An acknowledgement carries the two button bytes, the id of the report it answers and the
		// error code.
		EXPECT_EQ(r.out(c.request).reports, std::vector<Report>{bytes({0x22, 0, 0, 0x16, c.error})});
	}

	// A write does not change the expansion's identifier.
	Remote r;
	r.plug(Expansion::Nunchuk);
	r.out(write(0x04, 0xa400fa, {9, 9, 9, 9, 9, 9}));
	EXPECT_EQ(r.out({0x17, 0x04, 0xa4, 0x00, 0xfa, 0x00, 0x06}).reports,
	          std::vector<Report>{read_reply(0, 0x50, 0x00fa, kNunchukId)});
}

TEST(RemoteModel, ButtonsTravelInTheReportModeTheHostChose)
{
	Remote r;
	// Default mode: buttons only, first byte D-pad and PLUS, second the rest.
	EXPECT_EQ(r.buttons(BTN_RIGHT | BTN_ONE).reports, std::vector<Report>{bytes({0x30, 0x02, 0x02})});
	// No change, no report.
	EXPECT_TRUE(r.buttons(BTN_RIGHT | BTN_ONE).reports.empty());

	r.plug(Expansion::Nunchuk);
	// The second byte holds the flags, where 0x02 would ask for an acknowledgement; the third is
	// the mode.
	Effects fx = r.out({0x12, 0x00, 0x32});
	EXPECT_TRUE(fx.reports.empty()) << "no acknowledgement asked for";
	EXPECT_EQ(fx.log, std::vector<std::string>{"mode 0x32"});
	EXPECT_EQ(r.model.report_mode(), 0x32);
	// Mode 0x32 has two button bytes and eight expansion bytes. An idle nunchuk fills six: centred
	// values of 0x80, then 0x03, because its two button bits are set while released. The last two
	// are zero padding. RIGHT and ONE are gone since each call replaces the whole button state.
	EXPECT_EQ(r.buttons(BTN_HOME).reports,
	          std::vector<Report>{bytes({0x32, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x03, 0, 0})});

	// Every mode's report has exactly the size the descriptor declares,
	// and the buttons where the driver reads them.
	for (uint8_t mode : {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x3d, 0x3e, 0x3f}) {
		SCOPED_TRACE(mode);
		Remote m;
		m.out({0x12, 0x00, mode});
		Effects mfx = m.buttons(BTN_UP | BTN_A);
		// Stops the test before reports[0] is read from an empty list.
		ASSERT_EQ(mfx.reports.size(), 1u);
		const Report &rep = mfx.reports[0];
		EXPECT_EQ(rep[0], mode);
		EXPECT_EQ(rep.size(), 1 + input_payload_size(mode));
		if (mode != 0x3d) { // expansion bytes only
			// The whole byte is compared, so bits that other data may share with the buttons must
			// be clear as well.
			EXPECT_EQ(rep[1], 0x08);
			EXPECT_EQ(rep[2], 0x08);
		}
	}

	// An unknown mode is refused and leaves the mode as it was.
	EXPECT_EQ(r.out({0x12, 0x02, 0x25}).reports, std::vector<Report>{bytes({0x22, 0x00, 0x80, 0x12, 0x08})});
	// The refusal above carries error 8 and the HOME button that is still held, 0x0080.
	EXPECT_EQ(r.model.report_mode(), 0x32);
}

TEST(RemoteModel, TracksLedsAndTheRumbleBitOfEveryOutputReport)
{
	Remote r;
	// The clock must be set before rumble starts, as the logged duration is the difference: 1203 -
	// 1000 = 203.
	g_now = 1000;
	EXPECT_EQ(r.out({0x11, 0x10}).log, std::vector<std::string>{"leds 1 0 0 0"});
	EXPECT_TRUE(r.out({0x11, 0x10}).log.empty()) << "the same LEDs again";
	EXPECT_EQ(r.out({0x10, 0x01}).log, std::vector<std::string>{"rumble on"});
	// The driver keeps the rumble bit in every report while it rumbles.
	EXPECT_EQ(r.out({0x11, 0x31}).log, std::vector<std::string>{"leds 1 1 0 0"});
	EXPECT_TRUE(r.model.rumble());
	g_now = 1203;
	// Any report without the bit stops the motor.
	Effects fx = r.out({0x15, 0x00});
	EXPECT_EQ(fx.log, std::vector<std::string>{"rumble off after 203 ms"});
	EXPECT_EQ(fx.reports, std::vector<Report>{bytes({0x20, 0, 0, 0x30, 0, 0, 0xcc})});
	EXPECT_EQ(r.model.leds(), 0x30);
}

// Bit 0x02 of the first payload byte asks for the acknowledgement: 0x06 has it and 0x04 does not.
// In 0x12 it sits next to LED 1, so an LED report can ask too.
TEST(RemoteModel, AcknowledgesWhatAsksForIt)
{
	Remote r;
	EXPECT_EQ(r.out({0x13, 0x06}).reports, std::vector<Report>{bytes({0x22, 0, 0, 0x13, 0})});
	EXPECT_EQ(r.out({0x1a, 0x06}).reports, std::vector<Report>{bytes({0x22, 0, 0, 0x1a, 0})});
	EXPECT_TRUE(r.out({0x13, 0x04}).reports.empty());
	EXPECT_EQ(r.out({0x11, 0x12}).reports, std::vector<Report>{bytes({0x22, 0, 0, 0x11, 0})});
}

// The status report follows a change of expansion, so plugging what is already there sends
// nothing.
TEST(RemoteModel, PluggingAndPullingSendAStatusReportOnce)
{
	Remote r;
	EXPECT_EQ(r.plug(Expansion::Nunchuk).reports, std::vector<Report>{bytes({0x20, 0, 0, 0x02, 0, 0, 0xcc})});
	EXPECT_TRUE(r.plug(Expansion::Nunchuk).reports.empty());
	EXPECT_EQ(r.plug(Expansion::None).reports, std::vector<Report>{bytes({0x20, 0, 0, 0x00, 0, 0, 0xcc})});
	EXPECT_TRUE(r.plug(Expansion::None).reports.empty());
}

TEST(RemoteModel, MalformedOutputReportsAreNotedAndIgnored)
{
	const std::vector<Report> bad = {
		bytes({0x17, 0x04, 0xa4}),                   // read cut short
		bytes({0x16, 0x04, 0xa4, 0x00, 0xf0, 0x01}), // write cut short
		bytes({0x42, 0x00}),                         // no such report
		bytes({0x15}),                               // no payload
	};
	for (const Report &rep : bad) {
		Remote r;
		Effects fx = r.out(rep);
		EXPECT_TRUE(fx.reports.empty());
		ASSERT_EQ(fx.log.size(), 1u);
		// rfind with position 0 can match only at the start, which makes this a prefix test.
		EXPECT_EQ(fx.log[0].rfind("note: ", 0), 0u) << fx.log[0];
	}
}

// Lookup ignores case. An unknown button name gives 0, and "C" counts as unknown because it is not
// among the remote's own buttons; an unknown expansion name returns false.
TEST(RemoteModel, NamesOfButtonsAndExpansions)
{
	EXPECT_EQ(button_by_name("home"), BTN_HOME);
	EXPECT_EQ(button_by_name("LEFT"), BTN_LEFT);
	EXPECT_EQ(button_by_name("C"), 0);
	Expansion e = Expansion::None;
	EXPECT_TRUE(expansion_by_name("Guitar", &e));
	EXPECT_EQ(e, Expansion::Guitar);
	EXPECT_FALSE(expansion_by_name("drums", &e));
	EXPECT_STREQ(expansion_name(Expansion::Nunchuk), "nunchuk");
}

TEST(ButtonStream, EveryWordChangesOnlyCoreButtonsAndRepeatsForItsSeed)
{
	// a and b share a seed and must agree word for word, while c has another seed and must differ
	// at least once.
	ButtonStream a(7), b(7), c(8);
	uint16_t prev = 0, prev_c = 0, seen = 0;
	bool differs = false;
	for (int i = 0; i < 10000; ++i) {
		uint16_t w = a.next(prev);
		// A repeated word would send no report, since the model stays silent when the buttons do
		// not change.
		ASSERT_NE(w, prev) << "report " << i;
		ASSERT_EQ(w & ~kAllButtons, 0) << "report " << i;
		ASSERT_EQ(b.next(prev), w) << "report " << i;
		// c follows its own previous word, so its stream does not depend on a's.
		uint16_t wc = c.next(prev_c);
		differs = differs || wc != w;
		seen |= w;
		prev = w;
		prev_c = wc;
	}
	// Over the 10000 words each core button has to be pressed at least once.
	EXPECT_EQ(seen, kAllButtons);
	EXPECT_TRUE(differs) << "another seed, another stream";
}
