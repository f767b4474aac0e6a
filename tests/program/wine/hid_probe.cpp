// hid_probe - a small Windows program for the VM test under wine.
//
// Lists the HID devices Windows (here: wine's winebus) presents, one line
// each: "hid VVVV:PPPP" (vendor and product, hex), then "hids N".  Then,
// on the first Wii Remote among them (057e:0306 or 057e:0330), asks for a
// status report (output report 0x15) and prints the first input report that
// comes back within 5 s: "reply XX YY ..." (its bytes, hex), or "no reply".
// Ends with status 0 when a remote answered, 1 otherwise.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <string>
#include <vector>

namespace {

std::vector<std::string> hid_paths()
{
	std::vector<std::string> paths;
	GUID guid;
	HidD_GetHidGuid(&guid);
	HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
	if (set == INVALID_HANDLE_VALUE)
		return paths;
	SP_DEVICE_INTERFACE_DATA iface;
	iface.cbSize = sizeof iface;
	for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
		DWORD size = 0;
		SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
		if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
			continue;
		std::vector<char> buf(size);
		auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buf.data());
		detail->cbSize = sizeof *detail;
		if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr))
			paths.push_back(detail->DevicePath);
	}
	SetupDiDestroyDeviceInfoList(set);
	return paths;
}

bool is_remote(const HIDD_ATTRIBUTES &a)
{
	return a.VendorID == 0x057e && (a.ProductID == 0x0306 || a.ProductID == 0x0330);
}

// Sends a status request and prints the first report that comes back.
bool ask_status(const std::string &path)
{
	HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		printf("cannot open the remote: error %lu\n", GetLastError());
		return false;
	}
	OVERLAPPED rd = {}, wr = {};
	rd.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	wr.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	unsigned char in[22] = {};
	DWORD got = 0;
	bool reading = ReadFile(h, in, sizeof in, nullptr, &rd) || GetLastError() == ERROR_IO_PENDING;

	unsigned char request[2] = {0x15, 0x00};
	DWORD sent = 0;
	bool wrote = WriteFile(h, request, sizeof request, nullptr, &wr) || GetLastError() == ERROR_IO_PENDING;
	wrote = wrote && GetOverlappedResult(h, &wr, &sent, TRUE);

	bool answered = false;
	if (!reading || !wrote) {
		printf("cannot %s the remote: error %lu\n", reading ? "write to" : "read from", GetLastError());
	} else if (WaitForSingleObject(rd.hEvent, 5000) == WAIT_OBJECT_0 && GetOverlappedResult(h, &rd, &got, FALSE)) {
		printf("reply");
		for (DWORD i = 0; i < got; ++i)
			printf(" %02x", in[i]);
		printf("\n");
		answered = got > 0;
	} else {
		printf("no reply\n");
	}
	CancelIo(h);
	CloseHandle(rd.hEvent);
	CloseHandle(wr.hEvent);
	CloseHandle(h);
	return answered;
}

} // namespace

int main()
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	std::vector<std::string> paths = hid_paths();
	std::string remote;
	for (const std::string &p : paths) {
		HANDLE h = CreateFileA(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
		                       nullptr);
		if (h == INVALID_HANDLE_VALUE)
			continue;
		HIDD_ATTRIBUTES a;
		a.Size = sizeof a;
		if (HidD_GetAttributes(h, &a)) {
			printf("hid %04x:%04x\n", a.VendorID, a.ProductID);
			if (remote.empty() && is_remote(a))
				remote = p;
		}
		CloseHandle(h);
	}
	printf("hids %zu\n", paths.size());
	if (remote.empty()) {
		printf("no remote\n");
		return 1;
	}
	return ask_status(remote) ? 0 : 1;
}
