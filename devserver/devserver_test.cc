// The transport with a camera side whose answers come from elsewhere, as
// ccdindi's do: a waiting read answered once another thread wakes the
// transport, and a stop signal that ends a write waiting on the camera side.
// (What ccdsim's model needs of the transport is covered by ccdsim's tests.)
#include "devserver/devserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace devserver {
namespace {

using testing_support::TempDir;

// The camera side of the child process. A write of "later" makes a one-byte
// piece ready 100 ms afterwards, from a thread of its own that then wakes
// the transport; a write of "block" marks the file `blocked` and waits until
// the transport says a stop signal came.
struct TestCamera {
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool ready = false;
  bool stopped = false;
  std::string blocked_marker;
};
TestCamera camera;

void* open_camera(void*, int*) { return &camera; }
void release_camera(void*) {}

long write_camera(void*, std::span<const uint8_t> bytes) {
  const std::string message(bytes.begin(), bytes.end());
  if (message == "later") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
        const std::lock_guard<std::mutex> lock(camera.mutex);
        camera.ready = true;
      }
      wake();
    }).detach();
    return static_cast<long>(bytes.size());
  }
  std::unique_lock<std::mutex> lock(camera.mutex);
  testing_support::write_file(camera.blocked_marker, "");
  camera.stopped_cv.wait(lock, [] { return camera.stopped; });
  return -EIO;
}

ReadResult read_camera(void*, std::span<uint8_t> buffer) {
  const std::lock_guard<std::mutex> lock(camera.mutex);
  if (!camera.ready) return read_wait();
  camera.ready = false;
  buffer[0] = 'x';
  return read_data(1);
}

void stop_camera(void*) {
  {
    const std::lock_guard<std::mutex> lock(camera.mutex);
    camera.stopped = true;
  }
  camera.stopped_cv.notify_all();
}

// The transport serving TestCamera on a temporary mount point from a child
// process; stopped with SIGTERM (then SIGKILL if it does not end).
class Served {
 public:
  Served() {
    mount_ = dir_.file("mnt");
    mkdir(mount_.c_str(), 0755);
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason_ = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
      return;
    }
    const std::string ready = dir_.file("ready");
    camera.blocked_marker = dir_.file("blocked");
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      Options options;
      options.program = "ccdtest";
      options.mountpoint = mount_;
      options.ready_file = ready;
      if (!start(options)) _exit(3);
      _exit(serve({.open = open_camera,
                   .release = release_camera,
                   .write = write_camera,
                   .read = read_camera,
                   .stop = stop_camera}));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testing_support::file_exists(ready)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        skip_reason_ = "the transport could not mount";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        skip_reason_ = "the transport did not get ready in 10 s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Served() { stop(); }

  // SIGTERM, then the exit status; -1 when it had to be killed (after 20 s).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 2000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& skip_reason() const { return skip_reason_; }
  std::string device() const { return mount_ + "/ccda"; }
  std::string blocked_marker() const { return dir_.file("blocked"); }

 private:
  TempDir dir_;
  std::string mount_;
  std::string skip_reason_;
  pid_t pid_ = -1;
};

TEST(DevserverTest, WaitingReadIsAnsweredWhenTheCameraSideWakesTheTransport) {
  Served served;
  if (!served.skip_reason().empty()) GTEST_SKIP() << served.skip_reason();
  const int fd = open(served.device().c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, "later", 5), 5);
  // Should the wake be lost, the read would wait for ever: after 20 s the
  // server is stopped, which fails the read with EIO.
  std::atomic<bool> answered{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!answered) served.stop();
  });
  char piece[16] = {};
  const ssize_t count = read(fd, piece, sizeof piece);
  const int error = errno;
  answered = true;
  watchdog.join();
  EXPECT_EQ(count, 1) << std::strerror(error);
  EXPECT_EQ(piece[0], 'x');
  close(fd);
  EXPECT_EQ(served.stop(), 0);
}

TEST(DevserverTest, StopSignalEndsAWriteThatWaitsOnTheCameraSide) {
  Served served;
  if (!served.skip_reason().empty()) GTEST_SKIP() << served.skip_reason();
  const int fd = open(served.device().c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ssize_t written = 0;
  std::thread writer([&] { written = write(fd, "block", 5); });
  for (int i = 0; i < 1000 && !testing_support::file_exists(served.blocked_marker()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing_support::file_exists(served.blocked_marker())) << "the write never reached the camera side";
  // The server must end by itself (status 0), not be killed.
  EXPECT_EQ(served.stop(), 0);
  writer.join();
  EXPECT_EQ(written, -1);
  close(fd);
}

}  // namespace
}  // namespace devserver
