// The least a frame costs through INDI: a minimal client of the INDI client
// library that asks a camera for an exposure and writes the BLOB it gets to a
// file, nothing else. bench/run times ccdshot through ccdindi against it.
//
//   indi_client HOST:PORT DEVICE
//
// It connects, connects the device when it is not, takes the camera's BLOBs
// and prints "ready". Then each line "expose SECONDS FILE" on standard input
// takes one exposure of the camera's current settings and writes the BLOB's
// bytes to FILE (created or emptied, data synced, closed, its directory
// synced, as ccdshot finishes a file); the client prints the seconds from the
// request to the closed file, or "error: ..." when the exposure fails. The end
// of standard input ends it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <libindi/baseclient.h>
#include <libindi/basedevice.h>

namespace {

using Clock = std::chrono::steady_clock;

class Client : public INDI::BaseClient {
 public:
  explicit Client(std::string device) : device_(std::move(device)) {}

  // Waits until the camera's exposure property is defined, connecting the
  // device on the way; false when that does not happen in `seconds`.
  bool wait_for_camera(int seconds) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!has_exposure_) {
      if (has_connection_ && !connect_sent_) {
        connect_sent_ = true;
        lock.unlock();
        connectDevice(device_.c_str());
        lock.lock();
        continue;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
    return true;
  }

  // One exposure: true with the BLOB's bytes, or false with the reason.
  bool expose(double seconds, std::vector<char>& blob, std::string& error, int timeout) {
    std::unique_lock lock(mutex_);
    ++wanted_;
    state_ = IPS_BUSY;
    lock.unlock();
    sendNewNumber(device_.c_str(), "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", seconds);
    lock.lock();
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>((seconds + timeout) * 1000));
    while (received_ < wanted_) {
      if (state_ == IPS_ALERT) {
        error = "the camera refused or failed the exposure";
        return false;
      }
      if (!connected_) {
        error = "the server is gone";
        return false;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        error = "no frame in time";
        return false;
      }
    }
    blob.swap(blob_);
    return true;
  }

 protected:
  void newProperty(INDI::Property property) override { note(property); }
  void updateProperty(INDI::Property property) override { note(property); }
  void serverConnected() override {
    std::lock_guard lock(mutex_);
    connected_ = true;
    changed_.notify_all();
  }
  void serverDisconnected(int) override {
    std::lock_guard lock(mutex_);
    connected_ = false;
    changed_.notify_all();
  }

 private:
  void note(INDI::Property property) {
    if (device_ != property.getDeviceName()) return;
    const std::string name = property.getName();
    std::lock_guard lock(mutex_);
    if (name == "CONNECTION") {
      has_connection_ = true;
    } else if (name == "CCD_EXPOSURE") {
      has_exposure_ = true;
      state_ = property.getState();
    } else if (name == "CCD1" && property.getType() == INDI_BLOB && received_ < wanted_) {
      auto* element = INDI::PropertyBlob(property).at(0);
      const char* bytes = static_cast<const char*>(element->getBlob());
      if (bytes != nullptr && element->getBlobLen() > 0) {
        blob_.assign(bytes, bytes + element->getBlobLen());
        received_ = wanted_;
      }
    }
    changed_.notify_all();
  }

  std::string device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool has_connection_ = false;
  bool connect_sent_ = false;
  bool has_exposure_ = false;
  IPState state_ = IPS_IDLE;
  unsigned wanted_ = 0;
  unsigned received_ = 0;
  std::vector<char> blob_;
};

// Writes the bytes as ccdshot finishes a file: created or emptied, written,
// data synced, closed, then its directory synced.
bool write_file(const std::string& path, const std::vector<char>& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fdatasync(fd) != 0 && errno != EINVAL) {
    error = path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT DEVICE\n", argv[0]);
    return 2;
  }
  const std::string server = argv[1];
  const std::size_t colon = server.rfind(':');
  const std::string host = colon == std::string::npos ? server : server.substr(0, colon);
  const unsigned port = colon == std::string::npos ? 7624 : static_cast<unsigned>(std::atoi(server.c_str() + colon + 1));

  Client client(argv[2]);
  client.setServer(host.c_str(), port);
  client.watchDevice(argv[2]);
  if (!client.connectServer()) {
    std::fprintf(stderr, "indi_client: no INDI server at %s\n", server.c_str());
    return 1;
  }
  if (!client.wait_for_camera(30)) {
    std::fprintf(stderr, "indi_client: no camera %s at %s\n", argv[2], server.c_str());
    client.disconnectServer();
    return 1;
  }
  client.setBLOBMode(B_ALSO, argv[2], "CCD1");
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, path;
    double seconds = 0;
    if (!(words >> command >> seconds >> path) || command != "expose") {
      std::printf("error: expected \"expose SECONDS FILE\"\n");
      std::fflush(stdout);
      continue;
    }
    const auto start = Clock::now();
    std::vector<char> blob;
    std::string error;
    if (client.expose(seconds, blob, error, 60) && write_file(path, blob, error)) {
      std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
    } else {
      std::printf("error: %s\n", error.c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  client.disconnectServer();
  return status;
}
