/*
 * bluez_search.cpp - finding, pairing and connecting remotes through BlueZ's
 * D-Bus API, with sd-bus driven from the caller's poll() loop.
 *
 * Every bus call is asynchronous: the connection is made non-blocking by
 * sd-bus, messages queued before the bus is ready go out once it is, and the
 * replies arrive through bluez_search_process().  sd_bus_call() and
 * sd_bus_flush() are never used: both would wait up to sd-bus's 90 s
 * authentication time-out on a bus that does not answer.
 *
 * The steps, all driven by replies and signals:
 *   1. AddMatch for InterfacesAdded, InterfacesRemoved and PropertiesChanged
 *      from org.bluez, then GetManagedObjects for what BlueZ knows already.
 *   2. Once the objects are in, the first powered adapter (lowest path) gets
 *      SetDiscoveryFilter {Transport: "bredr"} and then StartDiscovery.  An
 *      adapter that appears or powers up later in the window is taken then.
 *   3. A device under that adapter that is in range (it appeared during the
 *      search, or BlueZ reports an RSSI for it), carries a remote's name and,
 *      when its class is known, a remote's class, goes through Pair (when not
 *      paired), Set Trusted (when not trusted) and Connect.  A step that fails
 *      ends that device's turn; the others go on.
 *   4. A device that appeared during the search with a remote's class but no
 *      name yet is asked for its name: a remote sends none in its inquiry
 *      answer, and BlueZ would ask only after its 10-second inquiry.
 *      ConnectProfile for the Device ID service (which no profile serves)
 *      makes BlueZ open a link to it and read its service records, and the
 *      kernel asks every device it links to for its name: no pairing, no
 *      profile connected.  Once named, a remote goes on as in 3; anything
 *      else is disconnected and removed from BlueZ at once, as it was not
 *      known before the search.
 *   5. bluez_search_finish() stops discovery and puts back what this search
 *      did to devices the kernel has not bound.
 */
#include "bluez_search.h"

#include "remote_ids.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char kBluez[] = "org.bluez";
const char kAdapterIface[] = "org.bluez.Adapter1";
const char kDeviceIface[] = "org.bluez.Device1";
const char kPropsIface[] = "org.freedesktop.DBus.Properties";
/* The Device ID (PnP information) service: every remote has its record, and
 * BlueZ connects no profile for it. */
const char kDeviceIdUuid[] = "00001200-0000-1000-8000-00805f9b34fb";
const char kObjectManagerIface[] = "org.freedesktop.DBus.ObjectManager";
const char kChangedMatch[] = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
			     "member='PropertiesChanged',path_namespace='/org/bluez'";

/* What bluez_search_finish() may spend waiting for BlueZ's replies. */
const uint64_t kFinishBudgetUsec = 480 * 1000;

/* How many sd_bus_process() steps one bluez_search_process() call takes at
 * most, so that a flood of signals cannot hold the caller's loop. */
const int kProcessStepsPerCall = 256;

enum class Step { Idle, Pairing, Trusting, Connecting, Done, Failed };

enum class Discovery { None, Filtering, Starting, On, Failed };

struct Device {
	struct bluez_search *search = nullptr;
	std::string path;
	std::string address;
	std::string name;
	uint32_t cls = 0; /* 0: not known */
	bool paired = false;
	bool trusted = false;
	bool connected = false;
	bool in_range = false;
	bool appeared = false; /* BlueZ found it during this search */
	bool gone = false;     /* BlueZ removed it */
	bool probed = false;   /* asked for its name (step 4 above) */
	Step step = Step::Idle;
	/* What this search did to it, and has to undo when it is not bound. */
	bool we_paired = false;
	bool we_trusted = false;
	bool we_connected = false;
	bool we_probed = false; /* linked to it and made BlueZ keep it */
};

struct Adapter {
	std::string path;
	bool powered = false;
	bool gone = false;
};

uint64_t now_usec()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

} // namespace

struct bluez_search {
	sd_bus *bus = nullptr;
	bool have_objects = false; /* the GetManagedObjects reply is in */
	bool finishing = false;    /* no new steps from here on */
	std::string adapter;       /* the adapter in use, "" before one is chosen */
	Discovery discovery = Discovery::None;
	std::vector<Adapter> adapters;
	/* Owned one by one, so that a Device* handed to a pending call stays
	 * valid until the search is freed. */
	std::vector<std::unique_ptr<Device>> devices;
	int finish_replies = 0; /* replies bluez_search_finish() still waits for */
};

namespace {

/* ---- Reading BlueZ's property dictionaries ---- */

/* Reads the variant at the read position into *out when it holds `sig`,
 * skips it otherwise.  Returns 1 when read, 0 when skipped, <0 on a bad
 * message. */
int read_variant(sd_bus_message *m, const char *sig, void *out)
{
	char type = 0;
	const char *contents = nullptr;
	int r = sd_bus_message_peek_type(m, &type, &contents);
	if (r <= 0)
		return r < 0 ? r : -EBADMSG;
	if (type != SD_BUS_TYPE_VARIANT || !contents || strcmp(contents, sig) != 0) {
		r = sd_bus_message_skip(m, "v");
		return r < 0 ? r : 0;
	}
	r = sd_bus_message_read(m, "v", sig, out);
	return r < 0 ? r : 1;
}

int read_string(sd_bus_message *m, const char *sig, std::string &out)
{
	const char *value = nullptr;
	int r = read_variant(m, sig, &value);
	if (r > 0)
		out = value;
	return r;
}

int read_bool(sd_bus_message *m, bool &out)
{
	int value = 0;
	int r = read_variant(m, "b", &value);
	if (r > 0)
		out = value != 0;
	return r;
}

/* Calls entry(key) for each entry of an array of dict entries, `entry_sig`
 * being the entry's signature ("sv", "sa{sv}", "oa{sa{sv}}": a string or
 * object path key, then the value); entry reads or skips the value.  Stops at
 * the first error. */
template <class F> int for_each_entry(sd_bus_message *m, const char *entry_sig, F entry)
{
	const std::string array_sig = std::string("{") + entry_sig + "}";
	const char key_sig[] = {entry_sig[0], '\0'};
	int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, array_sig.c_str());
	if (r < 0)
		return r;
	while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry_sig)) > 0) {
		const char *key = nullptr;
		r = sd_bus_message_read(m, key_sig, &key);
		if (r < 0)
			return r;
		r = entry(key);
		if (r < 0)
			return r;
		r = sd_bus_message_exit_container(m);
		if (r < 0)
			return r;
	}
	if (r < 0)
		return r;
	return sd_bus_message_exit_container(m);
}

int read_adapter_props(Adapter &a, sd_bus_message *m)
{
	return for_each_entry(m, "sv", [&](const char *key) {
		if (strcmp(key, "Powered") == 0)
			return read_bool(m, a.powered);
		return sd_bus_message_skip(m, "v");
	});
}

int read_device_props(Device &d, sd_bus_message *m)
{
	return for_each_entry(m, "sv", [&](const char *key) -> int {
		if (strcmp(key, "Address") == 0)
			return read_string(m, "s", d.address);
		if (strcmp(key, "Name") == 0)
			return read_string(m, "s", d.name);
		if (strcmp(key, "Class") == 0)
			return read_variant(m, "u", &d.cls);
		if (strcmp(key, "Paired") == 0)
			return read_bool(m, d.paired);
		if (strcmp(key, "Trusted") == 0)
			return read_bool(m, d.trusted);
		if (strcmp(key, "Connected") == 0)
			return read_bool(m, d.connected);
		if (strcmp(key, "RSSI") == 0) {
			/* BlueZ has an RSSI only for a device found by a running
			 * discovery: it is in range. */
			int16_t rssi = 0;
			int r = read_variant(m, "n", &rssi);
			if (r > 0)
				d.in_range = true;
			return r;
		}
		return sd_bus_message_skip(m, "v");
	});
}

/* ---- The search's records ---- */

Adapter &adapter_at(bluez_search *s, const char *path)
{
	for (Adapter &a : s->adapters)
		if (a.path == path)
			return a;
	s->adapters.push_back(Adapter());
	s->adapters.back().path = path;
	return s->adapters.back();
}

Device &device_at(bluez_search *s, const char *path)
{
	for (auto &d : s->devices)
		if (d->path == path)
			return *d;
	s->devices.push_back(std::make_unique<Device>());
	Device &d = *s->devices.back();
	d.search = s;
	d.path = path;
	return d;
}

bool has_remote_class(const Device &d)
{
	return remote_has_class(d.cls);
}

bool is_remote(const Device &d)
{
	if (!remote_has_name(d.name.c_str(), d.name.size() + 1))
		return false;
	return d.cls == 0 || has_remote_class(d);
}

bool under_adapter(const bluez_search *s, const Device &d)
{
	const std::string &a = s->adapter;
	return !a.empty() && d.path.size() > a.size() + 1 && d.path.compare(0, a.size(), a) == 0 &&
	       d.path[a.size()] == '/';
}

/* ---- Calls ---- */

/* Queues a method call to BlueZ (`types` and the arguments after it as for
 * sd_bus_message_append(), or NULL for none); `reply` gets the answer.
 * Returns <0 when it could not be queued. */
int call_bluez_v(bluez_search *s, const char *path, const char *iface, const char *member,
                 sd_bus_message_handler_t reply, void *userdata, const char *types, va_list ap)
{
	sd_bus_message *call = nullptr;
	int r = sd_bus_message_new_method_call(s->bus, &call, kBluez, path, iface, member);
	if (r >= 0 && types)
		r = sd_bus_message_appendv(call, types, ap);
	if (r >= 0)
		r = sd_bus_call_async(s->bus, nullptr, call, reply, userdata, 0);
	sd_bus_message_unref(call);
	return r;
}

int call_bluez(bluez_search *s, const char *path, const char *iface, const char *member, sd_bus_message_handler_t reply,
               void *userdata, const char *types, ...)
{
	va_list ap;
	va_start(ap, types);
	int r = call_bluez_v(s, path, iface, member, reply, userdata, types, ap);
	va_end(ap);
	return r;
}

/* ---- The steps ---- */

/* Sends the call of one step of d's turn.  `we_did` records that this search
 * did what the step does, to be undone at the end; it stays unset when the
 * call could not be sent, and returns false then. */
bool send_step(Device &d, Step step, bool Device::*we_did, const char *iface, const char *member,
               sd_bus_message_handler_t reply, const char *types, ...)
{
	d.step = step;
	d.*we_did = true;
	va_list ap;
	va_start(ap, types);
	int r = call_bluez_v(d.search, d.path.c_str(), iface, member, reply, &d, types, ap);
	va_end(ap);
	if (r < 0)
		d.*we_did = false;
	return r >= 0;
}

/* Reads the reply to a step's call: true when what the step asks for holds
 * now, done by the call or, as the error `already` (NULL: none) says, so
 * before it.  An error means the call did not do it: `we_did` is withdrawn. */
bool step_holds(Device &d, sd_bus_message *m, bool Device::*we_did, const char *already)
{
	if (!sd_bus_message_is_method_error(m, nullptr))
		return true;
	d.*we_did = false;
	return already && sd_bus_message_is_method_error(m, already);
}

void pair_device(Device &d);

int on_connect_reply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	Device &d = *static_cast<Device *>(userdata);
	/* Already connected: connected by BlueZ itself, e.g. right after
	 * pairing; not by this call. */
	bool holds = step_holds(d, m, &Device::we_connected, "org.bluez.Error.AlreadyConnected");
	if (holds)
		d.connected = true;
	d.step = holds ? Step::Done : Step::Failed;
	return 0;
}

void connect_device(Device &d)
{
	if (!send_step(d, Step::Connecting, &Device::we_connected, kDeviceIface, "Connect", on_connect_reply, nullptr))
		d.step = Step::Failed;
}

int on_trust_reply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	Device &d = *static_cast<Device *>(userdata);
	if (step_holds(d, m, &Device::we_trusted, nullptr))
		d.trusted = true;
	/* An untrusted remote still connects when we ask it to; it just could
	 * not reconnect by itself later. */
	if (!d.search->finishing && d.step == Step::Trusting)
		connect_device(d);
	return 0;
}

void trust_device(Device &d)
{
	if (!send_step(d, Step::Trusting, &Device::we_trusted, kPropsIface, "Set", on_trust_reply, "ssv", kDeviceIface,
	               "Trusted", "b", 1))
		connect_device(d);
}

/* Goes on with d's turn from step `from` (Pairing, Trusting or Connecting):
 * pairing unless it is paired, trusting unless it is trusted, connecting. */
void take_turn(Device &d, Step from)
{
	if (from == Step::Pairing && !d.paired)
		pair_device(d);
	else if (from != Step::Connecting && !d.trusted)
		trust_device(d);
	else
		connect_device(d);
}

int on_pair_reply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	Device &d = *static_cast<Device *>(userdata);
	if (!step_holds(d, m, &Device::we_paired, "org.bluez.Error.AlreadyExists")) {
		d.step = Step::Failed;
		return 0;
	}
	d.paired = true;
	if (!d.search->finishing && d.step == Step::Pairing)
		take_turn(d, Step::Trusting);
	return 0;
}

void pair_device(Device &d)
{
	/* No agent: BlueZ answers a remote's PIN request itself when it was
	 * woken with its sync button. */
	if (!send_step(d, Step::Pairing, &Device::we_paired, kDeviceIface, "Pair", on_pair_reply, nullptr))
		d.step = Step::Failed;
}

int on_probe_reply(sd_bus_message *, void *, sd_bus_error *)
{
	/* Whatever BlueZ answers (it has no profile to connect), what counts
	 * is the name the link brought, which comes as a property change. */
	return 0;
}

int on_finish_reply(sd_bus_message *, void *userdata, sd_bus_error *);

/* Step 4: a nameless device of a remote's class that BlueZ did not know
 * before the search. */
void probe_device(bluez_search *s, Device &d)
{
	if (d.probed || !d.name.empty() || !d.appeared || !has_remote_class(d) || d.paired || d.connected)
		return;
	d.probed = true;
	d.we_probed = call_bluez(s, d.path.c_str(), kDeviceIface, "ConnectProfile", on_probe_reply, &d, "s",
	                         kDeviceIdUuid) >= 0;
}

/* A probed device whose name is no remote's: disconnected and removed now.
 * bluez_search_finish() waits for these replies as for its own, so that an
 * end of the search right after cannot drop them. */
void put_back_probed(bluez_search *s, Device &d)
{
	d.we_probed = false;
	d.step = Step::Done;
	if (call_bluez(s, d.path.c_str(), kDeviceIface, "Disconnect", on_finish_reply, s, nullptr) >= 0)
		s->finish_replies++;
	if (call_bluez(s, s->adapter.c_str(), kAdapterIface, "RemoveDevice", on_finish_reply, s, "o", d.path.c_str()) >=
	    0)
		s->finish_replies++;
}

void advance_device(bluez_search *s, Device &d)
{
	if (d.step != Step::Idle || d.gone || !under_adapter(s, d) || !d.in_range)
		return;
	if (d.name.empty()) {
		probe_device(s, d);
		return;
	}
	if (!is_remote(d)) {
		if (d.we_probed)
			put_back_probed(s, d);
		return;
	}
	if (d.connected && !d.we_probed) {
		/* Connected already (a paired remote that reconnected by
		 * itself): the kernel has it; nothing for us to do.  The link
		 * of our own probe is no such connection. */
		d.step = Step::Done;
		return;
	}
	take_turn(d, Step::Pairing);
}

int on_start_reply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	if (s->discovery == Discovery::Starting)
		s->discovery = sd_bus_message_is_method_error(m, nullptr) ? Discovery::Failed : Discovery::On;
	return 0;
}

int on_filter_reply(sd_bus_message *, void *userdata, sd_bus_error *)
{
	/* A BlueZ that refuses the filter still discovers, only more widely. */
	bluez_search *s = static_cast<bluez_search *>(userdata);
	if (s->finishing || s->discovery != Discovery::Filtering)
		return 0;
	s->discovery = Discovery::Starting;
	if (sd_bus_call_method_async(s->bus, nullptr, kBluez, s->adapter.c_str(), kAdapterIface, "StartDiscovery",
	                             on_start_reply, s, "") < 0)
		s->discovery = Discovery::Failed;
	return 0;
}

void choose_adapter(bluez_search *s)
{
	if (!s->adapter.empty() || !s->have_objects)
		return;
	const Adapter *best = nullptr;
	for (const Adapter &a : s->adapters)
		if (a.powered && !a.gone && (!best || a.path < best->path))
			best = &a;
	if (!best)
		return;
	s->adapter = best->path;
	s->discovery = Discovery::Filtering;
	if (sd_bus_call_method_async(s->bus, nullptr, kBluez, s->adapter.c_str(), kAdapterIface, "SetDiscoveryFilter",
	                             on_filter_reply, s, "a{sv}", 1, "Transport", "s", "bredr") < 0)
		s->discovery = Discovery::Failed;
}

void advance(bluez_search *s)
{
	if (s->finishing)
		return;
	choose_adapter(s);
	if (s->adapter.empty())
		return;
	for (auto &d : s->devices)
		advance_device(s, *d);
}

/* ---- Objects and signals ---- */

/* Reads the a{sa{sv}} of one object; `appeared` when it came with
 * InterfacesAdded during the search. */
int read_object(bluez_search *s, sd_bus_message *m, const char *path, bool appeared)
{
	return for_each_entry(m, "sa{sv}", [&](const char *iface) -> int {
		if (strcmp(iface, kAdapterIface) == 0) {
			Adapter &a = adapter_at(s, path);
			a.gone = false;
			return read_adapter_props(a, m);
		}
		if (strcmp(iface, kDeviceIface) == 0) {
			Device &d = device_at(s, path);
			d.gone = false;
			if (appeared)
				d.in_range = d.appeared = true;
			return read_device_props(d, m);
		}
		return sd_bus_message_skip(m, "a{sv}");
	});
}

int on_managed_objects(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	if (sd_bus_message_is_method_error(m, nullptr))
		return 0; /* no BlueZ on this bus */
	/* Whatever was read before a bad entry stands. */
	for_each_entry(m, "oa{sa{sv}}", [&](const char *path) { return read_object(s, m, path, false); });
	s->have_objects = true;
	advance(s);
	return 0;
}

int on_interfaces_added(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	const char *path = nullptr;
	if (sd_bus_message_read(m, "o", &path) < 0)
		return 0;
	read_object(s, m, path, true);
	advance(s);
	return 0;
}

int on_interfaces_removed(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	const char *path = nullptr;
	if (sd_bus_message_read(m, "o", &path) < 0)
		return 0;
	if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") < 0)
		return 0;
	const char *iface = nullptr;
	while (sd_bus_message_read(m, "s", &iface) > 0) {
		if (strcmp(iface, kDeviceIface) == 0)
			device_at(s, path).gone = true;
		else if (strcmp(iface, kAdapterIface) == 0)
			adapter_at(s, path).gone = true;
	}
	return 0;
}

int on_properties_changed(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	const char *path = sd_bus_message_get_path(m);
	const char *iface = nullptr;
	if (!path || sd_bus_message_read(m, "s", &iface) < 0)
		return 0;
	if (strcmp(iface, kAdapterIface) == 0)
		read_adapter_props(adapter_at(s, path), m);
	else if (strcmp(iface, kDeviceIface) == 0)
		read_device_props(device_at(s, path), m);
	else
		return 0;
	advance(s);
	return 0;
}

/* ---- Finishing ---- */

int on_finish_reply(sd_bus_message *, void *userdata, sd_bus_error *)
{
	bluez_search *s = static_cast<bluez_search *>(userdata);
	s->finish_replies--;
	return 0;
}

void finish_call(bluez_search *s, const char *path, const char *iface, const char *member, const char *types, ...)
{
	va_list ap;
	va_start(ap, types);
	int r = call_bluez_v(s, path, iface, member, on_finish_reply, s, types, ap);
	va_end(ap);
	if (r >= 0)
		s->finish_replies++;
}

bool is_bound(const Device &d, const char *const *bound_addrs, int n_bound)
{
	for (int i = 0; i < n_bound; i++)
		if (bound_addrs && bound_addrs[i] && strcasecmp(bound_addrs[i], d.address.c_str()) == 0)
			return true;
	return false;
}

/* Drives the bus until the replies are in or the deadline passes. */
void wait_replies(bluez_search *s, uint64_t deadline)
{
	while (s->finish_replies > 0) {
		uint64_t now = now_usec();
		if (now >= deadline)
			return;
		uint64_t wake = deadline;
		uint64_t bus_wake = 0;
		if (sd_bus_get_timeout(s->bus, &bus_wake) >= 0 && bus_wake < wake)
			wake = bus_wake;
		struct pollfd pfd;
		pfd.fd = sd_bus_get_fd(s->bus);
		int events = sd_bus_get_events(s->bus);
		if (pfd.fd < 0 || events < 0)
			return;
		pfd.events = (short)events;
		pfd.revents = 0;
		int timeout_ms = wake > now ? (int)((wake - now + 999) / 1000) : 0;
		if (poll(&pfd, 1, timeout_ms) < 0 && errno != EINTR)
			return;
		int r;
		while ((r = sd_bus_process(s->bus, nullptr)) > 0) {
		}
		if (r < 0)
			return;
	}
}

void close_bus(bluez_search *s)
{
	/* Closing drops whatever is still queued; it never waits. */
	s->bus = sd_bus_close_unref(s->bus);
}

} // namespace

extern "C" struct bluez_search *bluez_search_start(void)
{
	sd_bus *bus = nullptr;
	/* Connects without waiting: the socket is non-blocking, and the
	 * authentication and Hello go on in bluez_search_process(). */
	if (sd_bus_open_system_with_description(&bus, "wiidrive-search") < 0)
		return nullptr;

	bluez_search *s = new bluez_search;
	s->bus = bus;
	int r = sd_bus_match_signal_async(bus, nullptr, kBluez, nullptr, kObjectManagerIface, "InterfacesAdded",
	                                  on_interfaces_added, nullptr, s);
	if (r >= 0)
		r = sd_bus_match_signal_async(bus, nullptr, kBluez, nullptr, kObjectManagerIface, "InterfacesRemoved",
		                              on_interfaces_removed, nullptr, s);
	if (r >= 0)
		r = sd_bus_add_match_async(bus, nullptr, kChangedMatch, on_properties_changed, nullptr, s);
	if (r >= 0)
		r = sd_bus_call_method_async(bus, nullptr, kBluez, "/", kObjectManagerIface, "GetManagedObjects",
		                             on_managed_objects, s, "");
	if (r < 0) {
		close_bus(s);
		delete s;
		return nullptr;
	}
	return s;
}

extern "C" int bluez_search_fd(const struct bluez_search *s)
{
	if (!s || !s->bus)
		return -1;
	int fd = sd_bus_get_fd(s->bus);
	return fd < 0 ? -1 : fd;
}

extern "C" short bluez_search_events(const struct bluez_search *s)
{
	if (!s || !s->bus)
		return 0;
	int events = sd_bus_get_events(s->bus);
	return events < 0 ? 0 : (short)events;
}

extern "C" int bluez_search_timeout_ms(const struct bluez_search *s)
{
	if (!s || !s->bus)
		return -1;
	uint64_t when = 0;
	if (sd_bus_get_timeout(s->bus, &when) < 0 || when == UINT64_MAX)
		return -1;
	uint64_t now = now_usec();
	if (when <= now)
		return 0;
	uint64_t ms = (when - now + 999) / 1000;
	return ms > (uint64_t)INT_MAX ? INT_MAX : (int)ms;
}

extern "C" void bluez_search_process(struct bluez_search *s)
{
	if (!s || !s->bus)
		return;
	for (int i = 0; i < kProcessStepsPerCall; i++) {
		int r = sd_bus_process(s->bus, nullptr);
		if (r < 0 || sd_bus_is_open(s->bus) <= 0) {
			/* The bus went away: the kernel driver carries on alone. */
			close_bus(s);
			return;
		}
		if (r == 0)
			return;
	}
}

extern "C" void bluez_search_finish(struct bluez_search *s, const char *const *bound_addrs, int n_bound)
{
	if (!s)
		return;
	uint64_t deadline = now_usec() + kFinishBudgetUsec;
	s->finishing = true;
	/* A bus that never became ready has sent nothing, and waiting on it
	 * would only run into sd-bus's own time-outs: just close it. */
	if (s->bus && sd_bus_is_ready(s->bus) > 0) {
		if (s->discovery == Discovery::Starting || s->discovery == Discovery::On)
			finish_call(s, s->adapter.c_str(), kAdapterIface, "StopDiscovery", nullptr);
		for (auto &dp : s->devices) {
			Device &d = *dp;
			if (d.gone || is_bound(d, bound_addrs, n_bound))
				continue;
			if (d.we_connected || d.we_probed)
				finish_call(s, d.path.c_str(), kDeviceIface, "Disconnect", nullptr);
			if (d.we_paired || d.we_probed)
				finish_call(s, s->adapter.c_str(), kAdapterIface, "RemoveDevice", "o", d.path.c_str());
			else if (d.we_trusted)
				finish_call(s, d.path.c_str(), kPropsIface, "Set", "ssv", kDeviceIface, "Trusted", "b",
				            0);
		}
		wait_replies(s, deadline);
	}
	close_bus(s);
	delete s;
}
