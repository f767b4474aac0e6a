// bt-remote: a Wii Remote emulated on the remote side of a Bluetooth link,
// for the VM test against the real BlueZ stack.
//
// The guest has two virtual controllers (btvirt): the host's (hci0), used
// by bluetoothd and wiidrive, and the remote's (hci1).  This program plays
// the remote on hci1, under the kernel's own Bluetooth stack:
//   - it listens on the HID control (PSM 0x11) and interrupt (PSM 0x13)
//     channels at hci1's address; it must do so before bluetoothd starts,
//     whose input plugin takes those PSMs on every adapter it can;
//   - it answers hci1's PIN requests through a management socket with the
//     6 bytes a remote woken with its sync button expects: the address of
//     the host that pairs it;
//   - on the bus (command "bus", once bluetoothd runs) it registers the HID
//     service record through RegisterProfile, and a default agent that
//     never answers, so that bluetoothd leaves hci1's PIN requests to us.
//     The agent logs every request it gets: a request for a device under
//     the host's adapter is one that a person would have been asked;
//   - the interrupt channel carries the same protocol as the uhid emulator
//     (remote_model.h): output reports 0xa2 id..., input reports 0xa1 id...
// It also logs what BlueZ tells about the host's devices (appeared, named,
// paired, trusted, connected, removed), with the guest clock, so that each
// step of the search can be timed.
//
//   bt-remote READY_FILE      (READY_FILE is made once the channels listen)
//
// Commands, one a line on standard input, answered "ok <command>" or
// "error <why>":
//   press NAME... / release NAME... / buttons NAME...   as wiimote-emu
//   bus                register the record and the agent, follow BlueZ
//   legacy             Secure Simple Pairing off in hci1 itself
//   connect HOST       a paired remote reconnecting: opens the control and
//                      interrupt channels to HOST ("aa:bb:cc:dd:ee:ff")
//   drop               the remote goes away: both channels closed
//   reload             the bus daemon reads its configuration again
//                      (ReloadConfig, answered once it has)
//   state              one "device ADDR name=... paired=... trusted=...
//                      connected=..." line per device under hci0, then
//                      "devices N"
//   quit               ends the program
// Every line on standard output starts with the guest's uptime in seconds,
// "[12.345] ".
#include "remote_commands.h"
#include "remote_model.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace wiiemu;

namespace {

// The kernel's Bluetooth socket interface, as far as we use it.
const int kAfBluetooth = 31;
const int kProtoL2cap = 0;
const int kProtoHci = 1;
const unsigned short kHciChannelControl = 3;
const unsigned short kHciDevNone = 0xffff;
const uint16_t kPsmControl = 0x11;
const uint16_t kPsmInterrupt = 0x13;

struct SockaddrL2 {
	sa_family_t family;
	uint16_t psm;
	uint8_t bdaddr[6];
	uint16_t cid;
	uint8_t bdaddr_type;
};

struct SockaddrHci {
	sa_family_t family;
	unsigned short dev;
	unsigned short channel;
};

// Management interface: opcodes, events.
const uint16_t kMgmtReadInfo = 0x0004;
const uint16_t kMgmtPinCodeReply = 0x0016;
const uint16_t kMgmtEvCmdComplete = 0x0001;
const uint16_t kMgmtEvDeviceConnected = 0x000b;
const uint16_t kMgmtEvDeviceDisconnected = 0x000c;
const uint16_t kMgmtEvPinCodeRequest = 0x000e;
const uint16_t kRemoteIndex = 1;

// bluetoothd's input plugin has the HID UUID itself: the record goes in
// under a UUID of our own, and says HID inside.
const char kProfileUuid[] = "5b2c7f0e-8a1d-4c3e-9f60-7d2a1e4b9c01";
const char kAgentPath[] = "/wiiemu/agent";
const char kProfilePath[] = "/wiiemu/hid";

double uptime()
{
	timespec ts;
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	printf("[%.3f] ", uptime());
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
}

std::string addr_text(const uint8_t *b)
{
	char s[18];
	snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
	return s;
}

bool parse_addr(const std::string &s, uint8_t *b)
{
	unsigned v[6];
	if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
		return false;
	for (int i = 0; i < 6; ++i)
		b[5 - i] = (uint8_t)v[i];
	return true;
}

// ---- The management socket ----

int mgmt_open()
{
	int fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kProtoHci);
	if (fd < 0)
		return -1;
	SockaddrHci a = {(sa_family_t)kAfBluetooth, kHciDevNone, kHciChannelControl};
	if (bind(fd, (sockaddr *)&a, sizeof a) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool mgmt_send(int fd, uint16_t op, uint16_t index, const void *data, uint16_t len)
{
	uint8_t buf[6 + 64];
	buf[0] = (uint8_t)op;
	buf[1] = (uint8_t)(op >> 8);
	buf[2] = (uint8_t)index;
	buf[3] = (uint8_t)(index >> 8);
	buf[4] = (uint8_t)len;
	buf[5] = (uint8_t)(len >> 8);
	memcpy(buf + 6, data, len);
	return write(fd, buf, 6u + len) == (ssize_t)(6u + len);
}

// hci1's address, read through the management socket (a few seconds at
// most: the controller may still be setting up).
bool remote_address(int fd, uint8_t *addr)
{
	for (int attempt = 0; attempt < 100; ++attempt) {
		if (!mgmt_send(fd, kMgmtReadInfo, kRemoteIndex, nullptr, 0))
			return false;
		double deadline = uptime() + 1;
		while (uptime() < deadline) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			uint8_t buf[512];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n < 9)
				continue;
			uint16_t ev = buf[0] | buf[1] << 8, index = buf[2] | buf[3] << 8;
			uint16_t op = buf[6] | buf[7] << 8;
			if (ev != kMgmtEvCmdComplete || index != kRemoteIndex || op != kMgmtReadInfo)
				continue;
			if (buf[8] == 0 && n >= 15) {
				memcpy(addr, buf + 9, 6);
				static const uint8_t zero[6] = {};
				if (memcmp(addr, zero, 6) != 0)
					return true;
			}
			break;
		}
		usleep(100000);
	}
	return false;
}

// Follows hci1's links and answers its PIN requests with the requesting
// host's address.
void mgmt_event(int fd)
{
	uint8_t buf[512];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n < 6)
		return;
	uint16_t ev = buf[0] | buf[1] << 8, index = buf[2] | buf[3] << 8;
	if (index != kRemoteIndex)
		return;
	if ((ev == kMgmtEvDeviceConnected || ev == kMgmtEvDeviceDisconnected) && n >= 6 + 6) {
		bool up = ev == kMgmtEvDeviceConnected;
		say("link %s %s", up ? "up" : "down", addr_text(buf + 6).c_str());
		return;
	}
	if (ev != kMgmtEvPinCodeRequest || n < 6 + 8)
		return;
	const uint8_t *host = buf + 6;
	uint8_t reply[6 + 1 + 1 + 16] = {};
	memcpy(reply, host, 6); // the address and its type, as asked
	reply[6] = buf[6 + 6];
	reply[7] = 6;
	memcpy(reply + 8, host, 6);
	say("pin request from %s", addr_text(host).c_str());
	if (!mgmt_send(fd, kMgmtPinCodeReply, kRemoteIndex, reply, sizeof reply))
		say("pin reply failed: %s", strerror(errno));
}

// A first-generation remote has no Secure Simple Pairing: it pairs with a
// PIN.  bluetoothd turns Secure Simple Pairing on for every controller, and
// the kernel never turns it off in a controller once on, so the command
// goes to hci1 directly, on a raw HCI socket.
bool legacy_pairing_only()
{
	int fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kProtoHci);
	if (fd < 0)
		return false;
	SockaddrHci a = {(sa_family_t)kAfBluetooth, kRemoteIndex, 0 /* raw */};
	// Write Simple Pairing Mode (OGF 0x03, OCF 0x0056): disabled.
	const uint8_t cmd[] = {0x01, 0x56, 0x0c, 0x01, 0x00};
	bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0 && write(fd, cmd, sizeof cmd) == (ssize_t)sizeof cmd;
	close(fd);
	return ok;
}

// ---- L2CAP ----

int l2cap_socket(const uint8_t *local, uint16_t psm)
{
	int fd = socket(kAfBluetooth, SOCK_SEQPACKET | SOCK_CLOEXEC, kProtoL2cap);
	if (fd < 0)
		return -1;
	SockaddrL2 a = {};
	a.family = kAfBluetooth;
	a.psm = psm; // little endian on the machines we run on
	memcpy(a.bdaddr, local, 6);
	if (bind(fd, (sockaddr *)&a, sizeof a) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int l2cap_connect(const uint8_t *local, const uint8_t *peer, uint16_t psm)
{
	int fd = l2cap_socket(local, 0);
	if (fd < 0)
		return -1;
	SockaddrL2 a = {};
	a.family = kAfBluetooth;
	a.psm = psm;
	memcpy(a.bdaddr, peer, 6);
	if (connect(fd, (sockaddr *)&a, sizeof a) < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

// ---- The remote ----

struct Remote {
	uint8_t addr[6] = {};
	int listen_ctrl = -1, listen_intr = -1;
	int ctrl = -1, intr = -1;
	std::unique_ptr<RemoteModel> model;

	void send(const Report &r)
	{
		if (intr < 0)
			return;
		std::vector<uint8_t> b;
		b.push_back(0xa1);
		b.insert(b.end(), r.begin(), r.end());
		if (write(intr, b.data(), b.size()) < 0)
			say("interrupt channel write: %s", strerror(errno));
	}
	void apply(Effects &fx)
	{
		for (const std::string &l : fx.log)
			say("%s", l.c_str());
		for (const Report &r : fx.reports)
			send(r);
		fx = Effects();
	}
	void drop()
	{
		if (intr >= 0)
			close(intr);
		if (ctrl >= 0)
			close(ctrl);
		if (intr >= 0 || ctrl >= 0)
			say("channels closed");
		intr = ctrl = -1;
		model.reset();
	}
	void both_up()
	{
		model.reset(new RemoteModel());
		say("channels open");
	}
};

void on_ctrl(Remote &r)
{
	uint8_t buf[64];
	ssize_t n = read(r.ctrl, buf, sizeof buf);
	if (n <= 0) {
		say("control channel closed by the host");
		r.drop();
		return;
	}
	uint8_t type = buf[0] >> 4;
	if (type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7) {
		// GET/SET_REPORT, GET/SET_PROTOCOL: the remote has nothing of the
		// kind; handshake "unsupported request".
		uint8_t hs = 0x03;
		if (write(r.ctrl, &hs, 1) < 0)
			say("control channel write: %s", strerror(errno));
	} else if (buf[0] == 0x15) {
		say("virtual cable unplug");
	}
}

void on_intr(Remote &r)
{
	uint8_t buf[64];
	ssize_t n = read(r.intr, buf, sizeof buf);
	if (n <= 0) {
		say("interrupt channel closed by the host");
		r.drop();
		return;
	}
	if (buf[0] != 0xa2 || n < 2 || !r.model)
		return;
	Effects fx;
	r.model->on_output(buf + 1, (size_t)n - 1, fx);
	r.apply(fx);
}

void on_accept(Remote &r, bool control)
{
	int fd = accept4(control ? r.listen_ctrl : r.listen_intr, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0)
		return;
	int &slot = control ? r.ctrl : r.intr;
	if (slot >= 0)
		close(slot);
	slot = fd;
	say("%s channel accepted", control ? "control" : "interrupt");
	if (r.ctrl >= 0 && r.intr >= 0)
		r.both_up();
}

// ---- The bus ----

std::string hex(const std::vector<uint8_t> &b)
{
	std::string s;
	char c[3];
	for (uint8_t v : b) {
		snprintf(c, sizeof c, "%02x", v);
		s += c;
	}
	return s;
}

// The HID service record of a first-generation remote, with our report
// descriptor.
std::string hid_record()
{
	std::ostringstream x;
	x << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><record>"
	  << "<attribute id=\"0x0001\"><sequence><uuid value=\"0x1124\" /></sequence></attribute>"
	  << "<attribute id=\"0x0004\"><sequence><sequence><uuid value=\"0x0100\" /><uint16 value=\"0x0011\" />"
	     "</sequence><sequence><uuid value=\"0x0011\" /></sequence></sequence></attribute>"
	  << "<attribute id=\"0x0005\"><sequence><uuid value=\"0x1002\" /></sequence></attribute>"
	  << "<attribute id=\"0x0009\"><sequence><sequence><uuid value=\"0x1124\" /><uint16 value=\"0x0100\" />"
	     "</sequence></sequence></attribute>"
	  << "<attribute id=\"0x000d\"><sequence><sequence><sequence><uuid value=\"0x0100\" />"
	     "<uint16 value=\"0x0013\" /></sequence><sequence><uuid value=\"0x0011\" /></sequence></sequence>"
	     "</sequence></attribute>"
	  << "<attribute id=\"0x0100\"><text value=\"Nintendo RVL-CNT-01\" /></attribute>"
	  << "<attribute id=\"0x0201\"><uint16 value=\"0x0111\" /></attribute>"
	  << "<attribute id=\"0x0202\"><uint8 value=\"0x04\" /></attribute>"
	  << "<attribute id=\"0x0203\"><uint8 value=\"0x33\" /></attribute>"
	  << "<attribute id=\"0x0204\"><boolean value=\"false\" /></attribute>"
	  << "<attribute id=\"0x0205\"><boolean value=\"true\" /></attribute>"
	  << "<attribute id=\"0x0206\"><sequence><sequence><uint8 value=\"0x22\" /><text encoding=\"hex\" value=\""
	  << hex(report_descriptor()) << "\" /></sequence></sequence></attribute>"
	  << "<attribute id=\"0x0207\"><sequence><sequence><uint16 value=\"0x0409\" /><uint16 value=\"0x0100\" />"
	     "</sequence></sequence></attribute>"
	  << "<attribute id=\"0x020c\"><uint16 value=\"0x0c80\" /></attribute>"
	  << "<attribute id=\"0x020d\"><boolean value=\"false\" /></attribute>"
	  << "<attribute id=\"0x020e\"><boolean value=\"false\" /></attribute>"
	  << "</record>";
	return x.str();
}

// The agent: logs the request and never answers it.
int on_agent(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *member = sd_bus_message_get_member(m);
	const char *dev = nullptr;
	char type = 0;
	if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == 'o')
		sd_bus_message_read(m, "o", &dev);
	say("agent %s %s", member ? member : "?", dev ? dev : "-");
	return 1;
}

int on_profile(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *member = sd_bus_message_get_member(m);
	say("profile %s", member ? member : "?");
	return 1;
}

// Logs the properties of a Device1 dictionary that matter for the search.
void log_props(const char *path, sd_bus_message *m, const char *how)
{
	if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
		return;
	std::string line;
	while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
		const char *key = nullptr;
		sd_bus_message_read(m, "s", &key);
		const char *contents = nullptr;
		sd_bus_message_peek_type(m, nullptr, &contents);
		std::string k = key ? key : "";
		if ((k == "Name" || k == "Address") && contents && strcmp(contents, "s") == 0) {
			const char *v = nullptr;
			sd_bus_message_read(m, "v", "s", &v);
			line += " " + k + "=\"" + (v ? v : "") + "\"";
		} else if ((k == "Paired" || k == "Trusted" || k == "Connected" || k == "ServicesResolved") &&
		           contents && strcmp(contents, "b") == 0) {
			int v = 0;
			sd_bus_message_read(m, "v", "b", &v);
			line += " " + k + "=" + (v ? "1" : "0");
		} else if (k == "Class" && contents && strcmp(contents, "u") == 0) {
			uint32_t v = 0;
			sd_bus_message_read(m, "v", "u", &v);
			char c[16];
			snprintf(c, sizeof c, "0x%06x", v);
			line += " Class=" + std::string(c);
		} else {
			sd_bus_message_skip(m, "v");
		}
		sd_bus_message_exit_container(m);
	}
	sd_bus_message_exit_container(m);
	if (!line.empty())
		say("bluez %s %s%s", how, path, line.c_str());
}

bool host_device(const char *path)
{
	return path && strncmp(path, "/org/bluez/hci0/dev_", 20) == 0;
}

int on_added(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *path = nullptr;
	if (sd_bus_message_read(m, "o", &path) < 0 || !host_device(path))
		return 0;
	if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0)
		return 0;
	while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
		const char *iface = nullptr;
		sd_bus_message_read(m, "s", &iface);
		if (iface && strcmp(iface, "org.bluez.Device1") == 0)
			log_props(path, m, "added");
		else
			sd_bus_message_skip(m, "a{sv}");
		sd_bus_message_exit_container(m);
	}
	return 0;
}

int on_removed(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *path = nullptr;
	if (sd_bus_message_read(m, "o", &path) < 0 || !host_device(path))
		return 0;
	if (sd_bus_message_enter_container(m, 'a', "s") < 0)
		return 0;
	const char *iface = nullptr;
	while (sd_bus_message_read(m, "s", &iface) > 0)
		if (strcmp(iface, "org.bluez.Device1") == 0)
			say("bluez removed %s", path);
	return 0;
}

int on_changed(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *path = sd_bus_message_get_path(m);
	const char *iface = nullptr;
	if (!host_device(path) || sd_bus_message_read(m, "s", &iface) < 0 || strcmp(iface, "org.bluez.Device1"))
		return 0;
	log_props(path, m, "changed");
	return 0;
}

bool bus_setup(sd_bus *bus)
{
	sd_bus_error err = SD_BUS_ERROR_NULL;
	sd_bus_message *reply = nullptr;
	bool ok = sd_bus_add_object(bus, nullptr, kAgentPath, on_agent, nullptr) >= 0 &&
	          sd_bus_add_object(bus, nullptr, kProfilePath, on_profile, nullptr) >= 0 &&
	          sd_bus_match_signal(bus, nullptr, "org.bluez", nullptr, "org.freedesktop.DBus.ObjectManager",
	                              "InterfacesAdded", on_added, nullptr) >= 0 &&
	          sd_bus_match_signal(bus, nullptr, "org.bluez", nullptr, "org.freedesktop.DBus.ObjectManager",
	                              "InterfacesRemoved", on_removed, nullptr) >= 0 &&
	          sd_bus_match_signal(bus, nullptr, "org.bluez", nullptr, "org.freedesktop.DBus.Properties",
	                              "PropertiesChanged", on_changed, nullptr) >= 0;
	if (!ok)
		return false;
	int r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", &err,
	                           nullptr, "os", kAgentPath, "KeyboardDisplay");
	if (r >= 0)
		r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent",
		                       &err, nullptr, "o", kAgentPath);
	if (r >= 0) {
		std::string rec = hid_record();
		r = sd_bus_call_method(bus, "org.bluez", "/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile",
		                       &err, &reply, "osa{sv}", kProfilePath, kProfileUuid, 3, "ServiceRecord", "s",
		                       rec.c_str(), "Role", "s", "server", "AutoConnect", "b", 0);
	}
	if (r < 0)
		say("bus error: %s", err.message ? err.message : strerror(-r));
	sd_bus_error_free(&err);
	sd_bus_message_unref(reply);
	return r >= 0;
}

// Lists the devices under the host's adapter.
void bus_state(sd_bus *bus)
{
	sd_bus_message *reply = nullptr;
	sd_bus_error err = SD_BUS_ERROR_NULL;
	int n = 0;
	if (sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", &err,
	                       &reply, "") < 0) {
		say("bus error: %s", err.message ? err.message : "?");
		sd_bus_error_free(&err);
		return;
	}
	sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
	while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
		const char *path = nullptr;
		sd_bus_message_read(reply, "o", &path);
		if (host_device(path) && !strchr(path + 20, '/')) {
			sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
			while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
				const char *iface = nullptr;
				sd_bus_message_read(reply, "s", &iface);
				if (iface && strcmp(iface, "org.bluez.Device1") == 0) {
					log_props(path, reply, "device");
					++n;
				} else {
					sd_bus_message_skip(reply, "a{sv}");
				}
				sd_bus_message_exit_container(reply);
			}
			sd_bus_message_exit_container(reply);
		} else {
			sd_bus_message_skip(reply, "a{sa{sv}}");
		}
		sd_bus_message_exit_container(reply);
	}
	sd_bus_message_unref(reply);
	say("devices %d", n);
}

enum class Verdict { Go, Quit };

Verdict command(Remote &r, sd_bus **bus, const std::string &line)
{
	Command cmd;
	if (!parse_command(line, &cmd))
		return Verdict::Go;
	const std::string &verb = cmd.verb;
	const std::vector<std::string> &args = cmd.args;
	uint16_t next = 0;
	std::string why;
	if (button_command(cmd, r.model ? r.model->buttons() : 0, &next, &why)) {
		if (!why.empty()) {
			say("error %s", why.c_str());
			return Verdict::Go;
		}
		if (!r.model) {
			say("error not connected");
			return Verdict::Go;
		}
		Effects fx;
		r.model->set_buttons(next, fx);
		r.apply(fx);
	} else if (verb == "bus") {
		if (!*bus && (sd_bus_open_system(bus) < 0 || !bus_setup(*bus))) {
			*bus = sd_bus_flush_close_unref(*bus);
			say("error bus");
			return Verdict::Go;
		}
	} else if (verb == "legacy") {
		if (!legacy_pairing_only()) {
			say("error legacy: %s", strerror(errno));
			return Verdict::Go;
		}
	} else if (verb == "reload") {
		sd_bus_error err = SD_BUS_ERROR_NULL;
		int rc = *bus ? sd_bus_call_method(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		                                   "org.freedesktop.DBus", "ReloadConfig", &err, nullptr, "")
		              : -ENOTCONN;
		if (rc < 0) {
			say("error reload: %s", err.message ? err.message : strerror(-rc));
			sd_bus_error_free(&err);
			return Verdict::Go;
		}
	} else if (verb == "state") {
		if (!*bus) {
			say("error no bus");
			return Verdict::Go;
		}
		bus_state(*bus);
	} else if (verb == "connect") {
		uint8_t host[6];
		if (args.size() != 1 || !parse_addr(args[0], host)) {
			say("error connect HOST");
			return Verdict::Go;
		}
		r.drop();
		r.ctrl = l2cap_connect(r.addr, host, kPsmControl);
		if (r.ctrl < 0) {
			say("error control channel: %s", strerror(errno));
			return Verdict::Go;
		}
		r.intr = l2cap_connect(r.addr, host, kPsmInterrupt);
		if (r.intr < 0) {
			say("error interrupt channel: %s", strerror(errno));
			r.drop();
			return Verdict::Go;
		}
		r.both_up();
	} else if (verb == "drop") {
		r.drop();
	} else if (verb == "quit") {
		return Verdict::Quit;
	} else {
		say("error unknown command %s", verb.c_str());
		return Verdict::Go;
	}
	say("ok %s", line.c_str());
	return Verdict::Go;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: bt-remote READY_FILE\n");
		return 2;
	}
	Remote r;
	int mgmt = mgmt_open();
	if (mgmt < 0) {
		fprintf(stderr, "bt-remote: no management socket: %s\n", strerror(errno));
		return 1;
	}
	if (!remote_address(mgmt, r.addr)) {
		fprintf(stderr, "bt-remote: cannot read hci1's address\n");
		return 1;
	}
	r.listen_ctrl = l2cap_socket(r.addr, kPsmControl);
	r.listen_intr = l2cap_socket(r.addr, kPsmInterrupt);
	if (r.listen_ctrl < 0 || r.listen_intr < 0 || listen(r.listen_ctrl, 1) < 0 || listen(r.listen_intr, 1) < 0) {
		fprintf(stderr, "bt-remote: cannot listen on the HID channels: %s\n", strerror(errno));
		return 1;
	}
	say("listening %s", addr_text(r.addr).c_str());
	// The guest starts bluetoothd once this file is there.
	int ready = open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (ready >= 0)
		close(ready);

	sd_bus *bus = nullptr;
	LineReader input;
	for (;;) {
		pollfd fds[7];
		int n = 0;
		fds[n++] = {STDIN_FILENO, POLLIN, 0};
		fds[n++] = {mgmt, POLLIN, 0};
		fds[n++] = {r.listen_ctrl, POLLIN, 0};
		fds[n++] = {r.listen_intr, POLLIN, 0};
		fds[n++] = {r.ctrl, POLLIN, 0};
		fds[n++] = {r.intr, POLLIN, 0};
		uint64_t bus_timeout = UINT64_MAX;
		if (bus) {
			fds[n++] = {sd_bus_get_fd(bus), (short)sd_bus_get_events(bus), 0};
			sd_bus_get_timeout(bus, &bus_timeout);
		}
		int timeout = bus_timeout == UINT64_MAX ? -1 : 100;
		if (poll(fds, (nfds_t)n, timeout) < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		if (fds[1].revents & POLLIN)
			mgmt_event(mgmt);
		if (fds[2].revents & POLLIN)
			on_accept(r, true);
		if (fds[3].revents & POLLIN)
			on_accept(r, false);
		if (r.ctrl >= 0 && fds[4].fd == r.ctrl && fds[4].revents)
			on_ctrl(r);
		if (r.intr >= 0 && fds[5].fd == r.intr && fds[5].revents)
			on_intr(r);
		if (bus) {
			while (sd_bus_process(bus, nullptr) > 0) {
			}
		}
		if (fds[0].revents & (POLLIN | POLLHUP)) {
			char buf[256];
			ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
			if (got <= 0)
				break;
			input.add(buf, (size_t)got);
			std::string line;
			bool quit = false;
			while (!quit && input.next(&line)) {
				quit = command(r, &bus, line) == Verdict::Quit;
			}
			if (quit)
				break;
		}
	}
	r.drop();
	sd_bus_flush_close_unref(bus);
	say("gone");
	return 0;
}
