// The link to an INDI camera. The one place that subclasses libindi's
// client: its callbacks, on the library's thread, copy what the server
// sends into the link under its lock; the device server's threads send
// settings and wait on the link's condition for the answers.
#include "indi/link.h"

#include <libindi/basedevice.h>
#include <libindi/baseclient.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ccdindi {
namespace {

// Properties of a camera that the mapping uses.
constexpr const char* CONNECTION = "CONNECTION";
constexpr const char* CCD_INFO = "CCD_INFO";
constexpr const char* CCD_EXPOSURE = "CCD_EXPOSURE";
constexpr const char* CCD_ABORT = "CCD_ABORT_EXPOSURE";
constexpr const char* CCD_BINNING = "CCD_BINNING";
constexpr const char* CCD_FRAME = "CCD_FRAME";
constexpr const char* CCD_FRAME_TYPE = "CCD_FRAME_TYPE";
constexpr const char* CCD_COMPRESSION = "CCD_COMPRESSION";
constexpr const char* CCD_TRANSFER_FORMAT = "CCD_TRANSFER_FORMAT";
constexpr const char* UPLOAD_MODE = "UPLOAD_MODE";
constexpr const char* BLOB_NAME = "CCD1";

// How long the server is given to list its devices once it has said nothing
// more for a while: after the first camera, and when no camera came yet.
constexpr auto QUIET_AFTER_CAMERA = std::chrono::milliseconds(500);
constexpr auto QUIET_WITHOUT_CAMERA = std::chrono::seconds(2);

struct NumberValue {
  std::string name;
  double value;
  double min;
  double max;
};
struct SwitchValue {
  std::string name;
  bool on;
};

// A copy of one property as the server last sent it.
struct Cached {
  INDI_PROPERTY_TYPE type = INDI_UNKNOWN;
  IPState state = IPS_IDLE;
  unsigned updates = 0;  // definitions and updates received
  std::string group;
  IPerm permission = IP_RW;
  ISRule rule = ISR_1OFMANY;
  std::vector<NumberValue> numbers;
  std::vector<SwitchValue> switches;
  std::vector<std::pair<std::string, std::string>> texts;

  const NumberValue* number(const char* name) const {
    for (const NumberValue& n : numbers) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }
  // 1 when the switch is on, 0 when off, -1 when there is no such switch.
  int on(const char* name) const {
    for (const SwitchValue& s : switches) {
      if (s.name == name) return s.on ? 1 : 0;
    }
    return -1;
  }
};

struct DeviceCache {
  std::string name;
  bool removed = false;
  std::map<std::string, Cached> properties;
  std::string last_message;
  unsigned messages = 0;  // messages received

  const Cached* find(const char* property) const {
    const auto it = properties.find(property);
    return it == properties.end() ? nullptr : &it->second;
  }
  bool is_camera() const {
    if (find(CCD_EXPOSURE) != nullptr) return true;
    const Cached* info = find("DRIVER_INFO");
    if (info == nullptr) return false;
    for (const auto& [name, text] : info->texts) {
      if (name == "DRIVER_INTERFACE") return (std::atoi(text.c_str()) & INDI::BaseDevice::CCD_INTERFACE) != 0;
    }
    return false;
  }
  bool connected() const {
    const Cached* c = find(CONNECTION);
    return c != nullptr && c->on("CONNECT") == 1;
  }
};

class Client;

// The exposure in progress, or the last one.
struct Exposure {
  unsigned id = 0;
  FrameState state = FrameState::Failed;
  bool taken = false;  // its frame went to a reader
  FrameShape shape;
  Clock::time_point deadline;
  unsigned exposure_updates = 0;  // CCD_EXPOSURE updates when it was sent
  bool started = false;           // the camera has answered it Busy
  unsigned messages = 0;          // the camera's messages when it was sent
  double seconds = 0;             // the exposure time asked for
  Frame frame;
  // A frame that came after the exposure was sent but before the camera
  // answered it Busy: served if the camera finishes (Ok) with no later
  // frame, dropped when the Busy answer comes (it was an earlier frame).
  bool held = false;
  unsigned held_number = 0;
  std::string held_path;  // where it was kept, or empty
};

}  // namespace

struct Link {
  LinkOptions options;
  std::unique_ptr<Client> client;
  std::mutex mutex;
  std::condition_variable cv;
  // Under mutex:
  bool connected = false;
  Clock::time_point last_definition;
  std::deque<DeviceCache> devices;  // in the order the server named them
  std::string camera;               // the chosen device
  Exposure exposure;
  unsigned exposures_sent = 0;
  unsigned blobs = 0;
  bool stopping = false;       // link_stop() was called
  bool abort_pending = false;  // an abort was sent; the next exposure waits for the camera to settle

  DeviceCache* device(const std::string& name) {
    for (DeviceCache& d : devices) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
  DeviceCache& device_entry(const std::string& name) {
    if (DeviceCache* d = device(name)) return *d;
    devices.emplace_back();
    devices.back().name = name;
    return devices.back();
  }
  const Cached* property(const char* name) {
    DeviceCache* d = device(camera);
    return d == nullptr ? nullptr : d->find(name);
  }
  template <typename... Args>
  void log(bool failure, const char* format, Args... args) {
    if (options.log != nullptr) options.log(failure, format, args...);
  }
};

namespace {

std::string state_name(IPState state) {
  switch (state) {
    case IPS_IDLE: return "Idle";
    case IPS_OK: return "Ok";
    case IPS_BUSY: return "Busy";
    case IPS_ALERT: return "Alert";
  }
  return "unknown";
}

void copy_property(INDI::Property property, Cached& cached) {
  cached.type = property.getType();
  cached.state = property.getState();
  ++cached.updates;
  if (property.getGroupName() != nullptr) cached.group = property.getGroupName();
  cached.permission = property.getPermission();
  switch (cached.type) {
    case INDI_NUMBER: {
      INDI::PropertyNumber numbers(property);
      cached.numbers.clear();
      for (const auto& n : numbers) cached.numbers.push_back({n.getName(), n.getValue(), n.getMin(), n.getMax()});
      break;
    }
    case INDI_SWITCH: {
      INDI::PropertySwitch switches(property);
      cached.rule = switches.getRule();
      cached.switches.clear();
      for (const auto& s : switches) cached.switches.push_back({s.getName(), s.getState() == ISS_ON});
      break;
    }
    case INDI_TEXT: {
      INDI::PropertyText texts(property);
      cached.texts.clear();
      for (const auto& t : texts) cached.texts.emplace_back(t.getName(), t.getText() != nullptr ? t.getText() : "");
      break;
    }
    default: break;
  }
}

// Writes a BLOB to the keep-frames directory; the file's path, or empty.
std::string keep_blob(Link& link, const void* data, std::size_t size, const std::string& name) {
  const std::string path = link.options.keep_frames + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool done = fd >= 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (std::size_t at = 0; done && at < size;) {
    const ssize_t n = write(fd, bytes + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    done = n > 0;
    if (done) at += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (fd >= 0 && close(fd) != 0 && done) done = false;
  if (!done) {
    link.log(true, "cannot keep the BLOB as %s: %s", path.c_str(), std::strerror(done ? errno : error));
    return "";
  }
  return path;
}

std::string exposure_file(unsigned id) { return "exposure-" + std::to_string(id) + ".fits"; }
std::string unused_file(unsigned number) { return "unused-" + std::to_string(number) + ".blob"; }

// Moves a kept file to its final name; the new path, or empty.
std::string rename_kept(Link& link, const std::string& from, const std::string& name) {
  if (from.empty()) return "";
  const std::string to = link.options.keep_frames + "/" + name;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    link.log(true, "cannot rename %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno));
    return from;
  }
  return to;
}

// The held frame, if any, was not this exposure's. Lock held.
void drop_held(Link& link) {
  Exposure& e = link.exposure;
  if (!e.held) return;
  e.held = false;
  e.frame = Frame{};
  const std::string kept = rename_kept(link, e.held_path, unused_file(e.held_number));
  link.log(false, "BLOB %u dropped: it came before the camera started exposure %u%s", e.held_number, e.id,
           kept.empty() ? "" : (", kept as " + kept).c_str());
}

// The camera finished the exposure with no frame after its Busy answer:
// the held frame is the exposure's. Lock held; true when served.
bool serve_held(Link& link) {
  Exposure& e = link.exposure;
  if (!e.held) return false;
  e.held = false;
  e.state = FrameState::Ready;
  const std::string kept = rename_kept(link, e.held_path, exposure_file(e.id));
  link.log(false, "BLOB %u: frame of exposure %u, %ux%u (the camera finished it)%s", e.held_number, e.id,
           e.frame.columns, e.frame.rows, kept.empty() ? "" : (", kept as " + kept).c_str());
  return true;
}

// True when a CCD_EXPOSURE update still holds the time just asked for: a
// camera may first echo a request in its previous state (Ok) before it
// answers Busy, and that echo does not mean the exposure is over (a camera
// that finished reports the time left, 0).
bool echoes_request(const Cached& exposure, double seconds) {
  const NumberValue* value = exposure.number("CCD_EXPOSURE_VALUE");
  return value != nullptr && std::fabs(value->value - seconds) < 1e-9;
}

class Client : public INDI::BaseClient {
 public:
  explicit Client(Link& link) : link_(link) {}

  void newDevice(INDI::BaseDevice device) override {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(link_.mutex);
      DeviceCache& d = link_.device_entry(device.getDeviceName());
      d.removed = false;
      link_.last_definition = Clock::now();
      wake = true;
    }
    if (wake) link_.cv.notify_all();
  }

  void removeDevice(INDI::BaseDevice device) override {
    bool failed = false;
    {
      const std::lock_guard<std::mutex> lock(link_.mutex);
      DeviceCache* d = link_.device(device.getDeviceName());
      if (d != nullptr) {
        d->removed = true;
        d->properties.clear();
      }
      if (link_.camera == device.getDeviceName()) failed = fail_exposure("the camera was removed from the server");
    }
    finish(failed);
  }

  void newProperty(INDI::Property property) override { property_changed(property); }
  void updateProperty(INDI::Property property) override { property_changed(property); }

  void removeProperty(INDI::Property property) override {
    const std::lock_guard<std::mutex> lock(link_.mutex);
    DeviceCache* d = link_.device(property.getDeviceName());
    if (d != nullptr) d->properties.erase(property.getName());
  }

  void newMessage(INDI::BaseDevice device, int id) override {
    std::string text = device.messageQueue(id);
    // Without the time stamp the server puts first, and trailing blanks.
    if (text.size() > 21 && text[4] == '-' && text[10] == 'T' && text.compare(19, 2, ": ") == 0) text.erase(0, 21);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    {
      const std::lock_guard<std::mutex> lock(link_.mutex);
      if (link_.camera != device.getDeviceName()) return;
      DeviceCache& d = link_.device_entry(device.getDeviceName());
      d.last_message = text;
      ++d.messages;
    }
    link_.log(false, "camera says: %s", text.c_str());
  }

  void serverConnected() override {}

  void serverDisconnected(int exit_code) override {
    bool failed = false;
    {
      const std::lock_guard<std::mutex> lock(link_.mutex);
      if (!link_.connected) return;
      link_.connected = false;
      failed = fail_exposure("lost the connection to the INDI server");
    }
    link_.log(true, "lost the connection to the INDI server (%d)", exit_code);
    finish(failed);
  }

 private:
  // Fails the exposure in progress; true when there was one. Lock held.
  bool fail_exposure(const char* why) {
    Exposure& e = link_.exposure;
    if (e.id == 0 || e.state != FrameState::Waiting) return false;
    drop_held(link_);
    e.state = FrameState::Failed;
    link_.log(true, "exposure %u failed: %s", e.id, why);
    return true;
  }

  void finish(bool changed) {
    link_.cv.notify_all();
    if (changed && link_.options.changed != nullptr) link_.options.changed();
  }

  void property_changed(INDI::Property property) {
    if (property.getType() == INDI_BLOB) {
      blob_arrived(property);
      return;
    }
    bool failed = false;
    {
      const std::lock_guard<std::mutex> lock(link_.mutex);
      const std::string device = property.getDeviceName();
      DeviceCache& d = link_.device_entry(device);
      Cached& cached = d.properties[property.getName()];
      const bool defined = cached.updates == 0;
      copy_property(property, cached);
      if (defined) link_.last_definition = Clock::now();
      if (device == link_.camera) {
        Exposure& e = link_.exposure;
        const bool answer = property.isNameMatch(CCD_EXPOSURE) && e.state == FrameState::Waiting &&
                            cached.updates > e.exposure_updates;
        if (answer && cached.state == IPS_ALERT) {
          failed = fail_exposure(("the camera reported the exposure failed" +
                                  (d.messages == e.messages ? "" : ": " + d.last_message))
                                     .c_str());
        } else if (answer && cached.state == IPS_BUSY && !e.started) {
          e.started = true;
          drop_held(link_);
        } else if (answer && cached.state == IPS_OK && !echoes_request(cached, e.seconds)) {
          failed = serve_held(link_);
        } else if (property.isNameMatch(CONNECTION) && !d.connected()) {
          failed = fail_exposure("the camera was disconnected");
        }
      }
    }
    finish(failed);
  }

  void blob_arrived(INDI::Property property) {
    INDI::PropertyBlob blobs(property);
    for (const auto& blob : blobs) {
      const auto* data = static_cast<const uint8_t*>(blob.getBlob());
      const std::size_t size = blob.getBlobLen() > 0 ? static_cast<std::size_t>(blob.getBlobLen()) : 0;
      // Enabling BLOBs brings the property's current, empty value: no frame.
      if (data == nullptr || size == 0) continue;
      bool served = false;
      {
        std::unique_lock<std::mutex> lock(link_.mutex);
        if (link_.camera != property.getDeviceName() || std::strcmp(blob.getName(), BLOB_NAME) != 0) continue;
        const unsigned number = ++link_.blobs;
        Exposure& e = link_.exposure;
        std::string why;
        Frame frame;
        const bool fits = e.id != 0 && e.state == FrameState::Waiting && decode_fits({data, size}, e.shape, &frame, &why);
        if (e.id == 0 || e.state != FrameState::Waiting) why = "no exposure is waiting for it";
        served = fits && e.started;
        const bool held = fits && !e.started;
        std::string kept;
        if (!link_.options.keep_frames.empty()) {
          kept = keep_blob(link_, data, size,
                           served ? exposure_file(e.id)
                           : held ? "held-" + std::to_string(number) + ".fits"
                                  : unused_file(number));
        }
        const std::string where = kept.empty() ? "" : ", kept as " + kept;
        const char* format = blob.getFormat() != nullptr ? blob.getFormat() : "";
        if (served) {
          drop_held(link_);
          e.frame = std::move(frame);
          e.state = FrameState::Ready;
          link_.log(false, "BLOB %u (%zu bytes, format '%s'): frame of exposure %u, %ux%u%s", number, size,
                    format, e.id, e.frame.columns, e.frame.rows, where.c_str());
        } else if (held) {
          drop_held(link_);
          e.frame = std::move(frame);
          e.held = true;
          e.held_number = number;
          e.held_path = kept;
          link_.log(false, "BLOB %u (%zu bytes, format '%s') held: it came before the camera started exposure %u%s",
                    number, size, format, e.id, where.c_str());
        } else {
          link_.log(false, "BLOB %u (%zu bytes, format '%s') ignored: %s%s", number, size, format, why.c_str(),
                    where.c_str());
        }
      }
      finish(served);
    }
  }

  Link& link_;
};

// --- Sending; called by the device server's threads only ---

// Waits under the lock until done() or the deadline; false on timeout.
// Gives up early, returning false, once the program is stopping.
template <typename Done>
bool wait_until(Link& link, std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
  return link.cv.wait_until(lock, deadline, [&] { return link.stopping || done(); }) && !link.stopping;
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void send_numbers(Link& link, const char* property, const std::vector<std::pair<const char*, double>>& values) {
  INDI::PropertyNumber numbers(values.size());
  numbers.fill(link.camera.c_str(), property, "", "", IP_RW, 60, IPS_IDLE);
  for (std::size_t i = 0; i < values.size(); ++i) {
    numbers[i].fill(values[i].first, "", "%g", 0, 0, 0, values[i].second);
  }
  link.client->sendNewNumber(numbers);
}

// Turns the switch on, every other switch of the property off (as the
// server last listed them).
void send_switch(Link& link, const Cached& cached, const char* property, const char* on) {
  INDI::PropertySwitch switches(cached.switches.size());
  switches.fill(link.camera.c_str(), property, "", "", IP_RW, cached.rule, 60, IPS_IDLE);
  for (std::size_t i = 0; i < cached.switches.size(); ++i) {
    const std::string& name = cached.switches[i].name;
    switches[i].fill(name.c_str(), "", name == on ? ISS_ON : ISS_OFF);
  }
  link.client->sendNewSwitch(switches);
}

// Sets a switch that should be on, if the property has it and it is off.
void ensure_switch(Link& link, std::unique_lock<std::mutex>& lock, const char* property, const char* on) {
  const Cached* cached = link.property(property);
  if (cached == nullptr || cached->on(on) != 0) return;
  const Cached copy = *cached;
  lock.unlock();
  link.log(false, "setting %s to %s", property, on);
  send_switch(link, copy, property, on);
  lock.lock();
}

// The client library writes each message in many small pieces; with
// Nagle's algorithm the kernel holds all but the first until the server
// acknowledges it, which the server delays (about 40 ms): every setting and
// every exposure would start that much late. The library does not show its
// socket, so the process's one TCP socket connected to the server's port
// gets TCP_NODELAY.
void send_without_delay(Link& link) {
  rlimit limit{};
  const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, 65536)
                          : 1024;
  for (int fd = 3; fd < static_cast<int>(last); ++fd) {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    in_port_t port = 0;
    if (peer.ss_family == AF_INET) {
      port = reinterpret_cast<const sockaddr_in&>(peer).sin_port;
    } else if (peer.ss_family == AF_INET6) {
      port = reinterpret_cast<const sockaddr_in6&>(peer).sin6_port;
    } else {
      continue;
    }
    if (ntohs(port) != link.options.server.port) continue;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      link.log(false, "cannot send without delay to the INDI server: %s", std::strerror(errno));
    }
  }
}

// Frames uncompressed, in FITS, sent to the client (another client may
// have changed any of these): each switch that is not as wanted is set.
void ask_for_fits(Link& link, std::unique_lock<std::mutex>& lock) {
  ensure_switch(link, lock, CCD_COMPRESSION, "INDI_DISABLED");
  ensure_switch(link, lock, CCD_COMPRESSION, "CCD_RAW");
  ensure_switch(link, lock, CCD_TRANSFER_FORMAT, "FORMAT_FITS");
  const Cached* upload = link.property(UPLOAD_MODE);
  if (upload != nullptr && upload->on("UPLOAD_LOCAL") == 1) ensure_switch(link, lock, UPLOAD_MODE, "UPLOAD_CLIENT");
}

// Connects to the server if it is not; false when it cannot.
bool connect_server(Link& link, std::unique_lock<std::mutex>& lock) {
  if (link.connected) return true;
  link.devices.clear();
  link.last_definition = Clock::now();
  lock.unlock();
  // The library keeps a connection it lost until told to drop it.
  if (link.client->isServerConnected()) link.client->disconnectServer();
  const bool connected = link.client->connectServer();
  if (connected) send_without_delay(link);
  lock.lock();
  if (!connected) return false;
  link.connected = true;
  link.last_definition = Clock::now();
  return true;
}

std::string server_name(const Link& link) {
  return link.options.server.host + ":" + std::to_string(link.options.server.port);
}

// Connects the chosen camera and sets up its BLOB, compression, transfer
// format and upload mode; false with the reason.
bool connect_camera(Link& link, std::unique_lock<std::mutex>& lock, std::string* why) {
  const auto deadline = after(link.options.timeout);
  // The camera's CONNECTION property first (the server may list it late).
  if (!wait_until(link, lock, deadline, [&] {
        const DeviceCache* d = link.device(link.camera);
        return !link.connected || (d != nullptr && d->find(CONNECTION) != nullptr);
      })) {
    *why = link.stopping ? "ccdindi is stopping" : "the server does not list the camera's CONNECTION";
    return false;
  }
  if (!link.connected) {
    *why = "lost the connection to the INDI server";
    return false;
  }
  DeviceCache* d = link.device(link.camera);
  const unsigned connection_updates = d->find(CONNECTION)->updates;
  if (!d->connected()) {
    link.log(false, "connecting the camera %s", link.camera.c_str());
    const Cached copy = *d->find(CONNECTION);
    lock.unlock();
    send_switch(link, copy, CONNECTION, "CONNECT");
    lock.lock();
  }
  bool alert = false;
  const bool ready = wait_until(link, lock, deadline, [&] {
    const DeviceCache* c = link.device(link.camera);
    if (!link.connected || c == nullptr) return true;
    const Cached* connection = c->find(CONNECTION);
    if (connection != nullptr && connection->state == IPS_ALERT && connection->updates > connection_updates) {
      return alert = true;
    }
    const Cached* info = c->find(CCD_INFO);
    const NumberValue* width = info == nullptr ? nullptr : info->number("CCD_MAX_X");
    return c->connected() && c->find(CCD_EXPOSURE) != nullptr && width != nullptr && width->value > 0;
  });
  d = link.device(link.camera);
  if (!link.connected || d == nullptr) {
    *why = !link.connected ? "lost the connection to the INDI server" : "the camera was removed from the server";
    return false;
  }
  if (alert || !ready) {
    *why = alert ? "the camera would not connect"
           : link.stopping ? "ccdindi is stopping"
                           : "the camera did not connect in time";
    if (!d->last_message.empty()) *why += " (" + d->last_message + ")";
    return false;
  }
  // A driver may fill CCD_INFO in several updates after it connected (the
  // size first, the pixel size and the bits per pixel a moment later): wait
  // a little for every value, then go on with what the camera gave.
  wait_until(link, lock, std::min(deadline, after(2.0)), [&] {
    const DeviceCache* c = link.device(link.camera);
    const Cached* info = c == nullptr ? nullptr : c->find(CCD_INFO);
    if (!link.connected || info == nullptr) return true;
    for (const char* name : {"CCD_MAX_Y", "CCD_PIXEL_SIZE_X", "CCD_PIXEL_SIZE_Y", "CCD_BITSPERPIXEL"}) {
      const NumberValue* n = info->number(name);
      if (n != nullptr && !(n->value > 0)) return false;
    }
    return true;
  });
  lock.unlock();
  link.client->setBLOBMode(B_ALSO, link.camera.c_str(), BLOB_NAME);
  lock.lock();
  ask_for_fits(link, lock);
  return true;
}

// Makes sure the server and the camera are connected; false (logged) when not.
bool ensure_ready(Link& link, std::unique_lock<std::mutex>& lock) {
  const bool reconnect = !link.connected;
  if (reconnect) {
    link.log(false, "connecting to the INDI server at %s", server_name(link).c_str());
    if (!connect_server(link, lock)) {
      link.log(true, "cannot connect to the INDI server at %s", server_name(link).c_str());
      return false;
    }
  }
  const DeviceCache* d = link.device(link.camera);
  if (!reconnect && d != nullptr && d->connected() && !d->removed) return true;
  std::string why;
  if (!connect_camera(link, lock, &why)) {
    link.log(true, "camera %s: %s", link.camera.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Sends the abort of the exposure in progress. Lock held.
void abort_exposure(Link& link, std::unique_lock<std::mutex>& lock, const char* reason) {
  Exposure& e = link.exposure;
  if (e.id == 0 || e.state != FrameState::Waiting) return;
  drop_held(link);
  e.state = FrameState::Failed;
  link.log(true, "exposure %u aborted: %s", e.id, reason);
  const Cached* abort = link.property(CCD_ABORT);
  if (!link.connected || abort == nullptr) return;
  const Cached copy = *abort;
  link.abort_pending = true;
  lock.unlock();
  send_switch(link, copy, CCD_ABORT, copy.switches.empty() ? "ABORT" : copy.switches.front().name.c_str());
  lock.lock();
}

}  // namespace

Link* link_open(const LinkOptions& options, std::string* error, std::string* chosen, std::string* others) {
  auto link = std::make_unique<Link>();
  link->options = options;
  link->client = std::make_unique<Client>(*link);
  link->client->setServer(options.server.host.c_str(), static_cast<unsigned>(options.server.port));
  const double whole = std::floor(std::min(options.timeout, 3600.0));
  link->client->setConnectionTimeout(static_cast<uint32_t>(whole),
                                     static_cast<uint32_t>((std::min(options.timeout, 3600.0) - whole) * 1e6));
  std::unique_lock<std::mutex> lock(link->mutex);
  if (!connect_server(*link, lock)) {
    *error = "cannot connect to the INDI server at " + server_name(*link);
    lock.unlock();
    return nullptr;
  }
  // The devices: the one named, or every camera the server lists once it
  // has been quiet for a while.
  const auto deadline = after(options.timeout);
  const auto named = [&]() -> const DeviceCache* {
    const DeviceCache* d = link->device(options.device);
    return d != nullptr && (d->is_camera() || d->find("DRIVER_INFO") != nullptr) ? d : nullptr;
  };
  std::vector<std::string> cameras;
  for (;;) {
    if (!link->connected) break;
    if (!options.device.empty() && named() != nullptr) break;
    cameras.clear();
    for (const DeviceCache& d : link->devices) {
      if (!d.removed && d.is_camera()) cameras.push_back(d.name);
    }
    const bool found = options.device.empty() && !cameras.empty();
    const auto quiet = link->last_definition + (found ? QUIET_AFTER_CAMERA : QUIET_WITHOUT_CAMERA);
    const auto now = Clock::now();
    if (now >= quiet || now >= deadline) break;
    link->cv.wait_until(lock, std::min(quiet, deadline));
  }
  if (!link->connected) {
    *error = "lost the connection to the INDI server at " + server_name(*link);
    lock.unlock();
    return nullptr;
  }
  std::vector<std::string> names;
  for (const DeviceCache& d : link->devices) {
    if (!d.removed) names.push_back(d.name);
  }
  const auto join = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& name : list) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  if (!options.device.empty()) {
    const DeviceCache* d = link->device(options.device);
    if (d == nullptr || d->removed) {
      *error = "no device '" + options.device + "' on the INDI server at " + server_name(*link) +
               (names.empty() ? " (it has no devices)" : " (devices: " + join(names) + ")");
    } else if (!d->is_camera()) {
      *error = "device '" + options.device + "' is not a camera (it has no CCD_EXPOSURE)";
    }
    link->camera = options.device;
  } else if (cameras.empty()) {
    *error = "no camera on the INDI server at " + server_name(*link) +
             (names.empty() ? " (it has no devices)" : " (devices: " + join(names) + ")");
  } else {
    link->camera = cameras.front();
    if (cameras.size() > 1) *others = join({cameras.begin() + 1, cameras.end()});
  }
  if (error->empty()) {
    std::string why;
    if (!connect_camera(*link, lock, &why)) *error = "camera " + link->camera + ": " + why;
  }
  lock.unlock();
  if (!error->empty()) {
    link->client->disconnectServer();
    return nullptr;
  }
  *chosen = link->camera;
  return link.release();
}

void link_stop(Link& link) {
  {
    const std::lock_guard<std::mutex> lock(link.mutex);
    link.stopping = true;
  }
  link.cv.notify_all();
}

void link_close(Link* link) {
  if (link == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(link->mutex);
    abort_exposure(*link, lock, "ccdindi stops");
    link->connected = false;
  }
  link->client->disconnectServer();
  delete link;
}

int link_describe(Link& link, CcdInfo* info) {
  std::unique_lock<std::mutex> lock(link.mutex);
  if (!ensure_ready(link, lock)) return EIO;
  const Cached* ccd = link.property(CCD_INFO);
  const auto value = [&](const char* name) {
    const NumberValue* n = ccd == nullptr ? nullptr : ccd->number(name);
    return n == nullptr ? 0.0 : n->value;
  };
  info->max_x = value("CCD_MAX_X");
  info->max_y = value("CCD_MAX_Y");
  info->pixel_size_x = value("CCD_PIXEL_SIZE_X");
  info->pixel_size_y = value("CCD_PIXEL_SIZE_Y");
  info->bits_per_pixel = value("CCD_BITSPERPIXEL");
  return 0;
}

void link_abort(Link& link, const char* reason) {
  std::unique_lock<std::mutex> lock(link.mutex);
  abort_exposure(link, lock, reason);
}

namespace {

// Why a number is outside the property's range, or empty.
std::string out_of_range(const Cached* property, const char* name, const char* element, double value,
                         const char* what, const char* unit) {
  const NumberValue* n = property == nullptr ? nullptr : property->number(element);
  if (n == nullptr || n->max < n->min || (value >= n->min && value <= n->max)) return "";
  char text[200];
  std::snprintf(text, sizeof text, "%s: %s %g%s is outside the camera's %g to %g%s", name, what, value, unit, n->min,
                n->max, unit);
  return text;
}

bool same(double a, double b) { return std::fabs(a - b) < 1e-6; }

}  // namespace

int link_expose(Link& link, const ExposureSettings& s, const FrameShape& shape, unsigned* id) {
  std::unique_lock<std::mutex> lock(link.mutex);
  abort_exposure(link, lock, "a new exposure was asked for");
  if (!ensure_ready(link, lock)) return EIO;
  const double timeout = link.options.timeout;
  // After an abort, the camera's exposure state leaves Busy before the next
  // exposure starts, so that the aborted exposure's frame cannot pass for it.
  if (link.abort_pending) {
    link.abort_pending = false;
    wait_until(link, lock, after(std::min(timeout, 5.0)), [&] {
      const Cached* e = link.property(CCD_EXPOSURE);
      return !link.connected || e == nullptr || e->state != IPS_BUSY;
    });
  }
  ask_for_fits(link, lock);
  const Cached* exposure = link.property(CCD_EXPOSURE);
  const Cached* binning = link.property(CCD_BINNING);
  const Cached* frame = link.property(CCD_FRAME);
  const Cached* type = link.property(CCD_FRAME_TYPE);
  const Cached* info = link.property(CCD_INFO);
  std::string refusal;
  char text[200];
  if (exposure == nullptr || exposure->number("CCD_EXPOSURE_VALUE") == nullptr) {
    link.log(true, "exposure refused: CCD_EXPOSURE: the camera has none");
    return EIO;
  }
  if (s.columns == 0 || s.rows == 0) {
    std::snprintf(text, sizeof text, "CCD_FRAME: the window %ux%u binned %ux%u holds no pixel", s.width, s.height,
                  s.x_bin, s.y_bin);
    refusal = text;
  }
  if (refusal.empty()) {
    refusal = out_of_range(exposure, CCD_EXPOSURE, "CCD_EXPOSURE_VALUE", s.seconds, "the exposure time", " s");
  }
  if (refusal.empty() && binning == nullptr && (s.x_bin != 1 || s.y_bin != 1)) {
    refusal = "CCD_BINNING: the camera has none, it cannot bin";
  }
  if (refusal.empty()) refusal = out_of_range(binning, CCD_BINNING, "HOR_BIN", s.x_bin, "the horizontal binning", "");
  if (refusal.empty()) refusal = out_of_range(binning, CCD_BINNING, "VER_BIN", s.y_bin, "the vertical binning", "");
  if (refusal.empty() && frame == nullptr) {
    const NumberValue* w = info == nullptr ? nullptr : info->number("CCD_MAX_X");
    const NumberValue* h = info == nullptr ? nullptr : info->number("CCD_MAX_Y");
    if (s.x != 0 || s.y != 0 || w == nullptr || h == nullptr || !same(w->value, s.width) ||
        !same(h->value, s.height)) {
      refusal = "CCD_FRAME: the camera has none, only the whole sensor can be exposed";
    }
  }
  if (refusal.empty() && s.dark && (type == nullptr || type->on("FRAME_DARK") < 0)) {
    refusal = "CCD_FRAME_TYPE: the camera has no FRAME_DARK, it cannot take a dark frame";
  }
  if (!refusal.empty()) {
    link.log(true, "exposure refused: %s", refusal.c_str());
    return EINVAL;
  }
  // Binning, then the window, then the frame type: the camera answers them
  // in that order, so once the last has its answer every earlier one has.
  // A camera may check a new binning against the window it holds and a new
  // window against the binning it holds (INDI's simulators refuse 3x3 on a
  // 1280-pixel window); when the window held does not divide by the new
  // binning, the binning goes to 1x1 first and to its value after the window,
  // which is always whole binned pixels.
  struct Sent {
    const char* property;
    unsigned updates;
    bool unbinned;  // CCD_BINNING sent as 1x1
  };
  std::vector<Sent> sent;
  const char* frame_type = s.dark ? "FRAME_DARK" : "FRAME_LIGHT";
  const Cached type_copy = type != nullptr ? *type : Cached{};
  bool detour = false;
  if (binning != nullptr && frame != nullptr) {
    const NumberValue* held_width = frame->number("WIDTH");
    const NumberValue* held_height = frame->number("HEIGHT");
    const auto divides = [](const NumberValue* n, uint32_t bin) {
      return n == nullptr || std::fmod(std::floor(n->value + 0.5), bin) == 0;
    };
    detour = !divides(held_width, s.x_bin) || !divides(held_height, s.y_bin);
  }
  if (binning != nullptr) sent.push_back({CCD_BINNING, binning->updates, detour});
  if (frame != nullptr) sent.push_back({CCD_FRAME, frame->updates, false});
  if (detour) sent.push_back({CCD_BINNING, binning->updates, false});
  if (type != nullptr && type->on(frame_type) >= 0) sent.push_back({CCD_FRAME_TYPE, type->updates, false});
  const auto x_bin = static_cast<double>(s.x_bin);
  const auto y_bin = static_cast<double>(s.y_bin);
  const DeviceCache* before = link.device(link.camera);
  const unsigned messages = before != nullptr ? before->messages : 0;
  lock.unlock();
  for (const Sent& one : sent) {
    if (one.property == CCD_BINNING) {
      send_numbers(link, CCD_BINNING, {{"HOR_BIN", one.unbinned ? 1.0 : x_bin}, {"VER_BIN", one.unbinned ? 1.0 : y_bin}});
    } else if (one.property == CCD_FRAME) {
      send_numbers(link, CCD_FRAME, {{"X", s.x}, {"Y", s.y}, {"WIDTH", s.width}, {"HEIGHT", s.height}});
    } else {
      send_switch(link, type_copy, CCD_FRAME_TYPE, frame_type);
    }
  }
  lock.lock();
  if (!sent.empty()) {
    const Sent last = sent.back();
    const bool answered = wait_until(link, lock, after(timeout), [&] {
      const Cached* p = link.property(last.property);
      return !link.connected || p == nullptr || (p->updates > last.updates && p->state != IPS_BUSY);
    });
    if (!link.connected) {
      link.log(true, "exposure not started: lost the connection to the INDI server");
      return EIO;
    }
    if (!answered && link.stopping) {
      link.log(true, "exposure not started: ccdindi is stopping");
      return EIO;
    }
    if (!answered) {
      link.log(true, "exposure not started: the camera did not answer %s in %g s", last.property, timeout);
      return EIO;
    }
  }
  if (!link.connected) {
    link.log(true, "exposure not started: lost the connection to the INDI server");
    return EIO;
  }
  // Every setting as the camera now has it.
  const DeviceCache* d = link.device(link.camera);
  const std::string said =
      d == nullptr || d->messages == messages || d->last_message.empty() ? "" : ": " + d->last_message;
  for (const Sent& one : sent) {
    const Cached* p = link.property(one.property);
    if (p == nullptr || one.unbinned) continue;
    bool taken = p->state != IPS_ALERT;
    if (one.property == CCD_BINNING) {
      const NumberValue* h = p->number("HOR_BIN");
      const NumberValue* v = p->number("VER_BIN");
      taken = taken && h != nullptr && v != nullptr && same(h->value, x_bin) && same(v->value, y_bin);
      std::snprintf(text, sizeof text, "binning %ux%u", s.x_bin, s.y_bin);
    } else if (one.property == CCD_FRAME) {
      const double want[] = {static_cast<double>(s.x), static_cast<double>(s.y), static_cast<double>(s.width),
                             static_cast<double>(s.height)};
      const char* names[] = {"X", "Y", "WIDTH", "HEIGHT"};
      for (int i = 0; i < 4; ++i) {
        const NumberValue* n = p->number(names[i]);
        taken = taken && n != nullptr && same(n->value, want[i]);
      }
      std::snprintf(text, sizeof text, "window %ux%u at (%u, %u)", s.width, s.height, s.x, s.y);
    } else {
      taken = taken && p->on(frame_type) == 1;
      std::snprintf(text, sizeof text, "frame type %s", frame_type);
    }
    if (!taken) {
      link.log(true, "exposure refused: %s: the camera refused the %s (state %s)%s", one.property, text,
               state_name(p->state).c_str(), said.c_str());
      return EINVAL;
    }
  }
  // The exposure.
  Exposure& e = link.exposure;
  e = Exposure{};
  e.id = ++link.exposures_sent;
  e.state = FrameState::Waiting;
  e.shape = shape;
  e.deadline = after(s.seconds + timeout);
  e.seconds = s.seconds;
  const Cached* exposure_now = link.property(CCD_EXPOSURE);
  e.exposure_updates = exposure_now != nullptr ? exposure_now->updates : 0;
  e.messages = d != nullptr ? d->messages : 0;
  *id = e.id;
  link.log(false, "exposure %u: %g s, binning %ux%u, window %ux%u at (%u, %u), %s", e.id, s.seconds, s.x_bin,
           s.y_bin, s.width, s.height, s.x, s.y, frame_type);
  lock.unlock();
  send_numbers(link, CCD_EXPOSURE, {{"CCD_EXPOSURE_VALUE", s.seconds}});
  return 0;
}

FrameState link_frame(Link& link, unsigned id, Frame* frame, Clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(link.mutex);
  Exposure& e = link.exposure;
  if (e.id != id || e.taken) return FrameState::Failed;
  if (e.state == FrameState::Ready) {
    *frame = std::move(e.frame);
    e.frame = Frame{};
    e.taken = true;
    return FrameState::Ready;
  }
  if (e.state == FrameState::Waiting && Clock::now() >= e.deadline) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "no frame came within %g s of the exposure's end", link.options.timeout);
    abort_exposure(link, lock, reason);
    return FrameState::Failed;
  }
  *deadline = e.deadline;
  return e.state;
}

}  // namespace ccdindi

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer: libindiclient keeps its devices and their properties (the
// last BLOB among them) in structures that refer to each other and are never
// freed, about a frame plus a few hundred kilobytes. Only allocations made
// inside that library are passed over; this program's own are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libindiclient.so\n"; }
#endif
