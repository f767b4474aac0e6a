// The fuzz target's checks where libFuzzer is not there (the Windows build,
// run under wine): the files named on the command line, then a fixed series
// of pseudo-random inputs.  Exits 0 when every input passed; a failed check
// aborts.
#include <stdint.h>
#include <stdio.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const int kInputs = 20000;
const size_t kMaxLen = 1024;

uint32_t g_state = 0x2545f491;

uint32_t next_random()
{
	g_state ^= g_state << 13;
	g_state ^= g_state >> 17;
	g_state ^= g_state << 5;
	return g_state;
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		FILE *f = fopen(argv[i], "rb");
		if (!f) {
			fprintf(stderr, "cannot open %s\n", argv[i]);
			return 1;
		}
		std::vector<uint8_t> data;
		int c;
		while ((c = fgetc(f)) != EOF)
			data.push_back((uint8_t)c);
		fclose(f);
		LLVMFuzzerTestOneInput(data.data(), data.size());
	}
	std::vector<uint8_t> data(kMaxLen);
	for (int i = 0; i < kInputs; ++i) {
		size_t len = next_random() % kMaxLen;
		for (size_t j = 0; j < len; ++j) {
			// Report ids and the engine's own answers come often enough to
			// get past the connect.
			uint32_t r = next_random();
			const uint8_t kCommon[] = {0x20, 0x21, 0x22, 0x30, 0x04, 0xfa, 0xa4, 0x00, 0x15};
			data[j] = (r & 0x300) == 0 ? kCommon[(r >> 10) % sizeof(kCommon)] : (uint8_t)r;
		}
		LLVMFuzzerTestOneInput(data.data(), len);
	}
	printf("%d inputs passed\n", kInputs + argc - 1);
	return 0;
}
