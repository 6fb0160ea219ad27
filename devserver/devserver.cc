// The FUSE side of a device server: one file, ccda, whose sessions, writes
// and reads go to the camera side; reads that cannot be answered at once are
// kept and answered later from a second thread.
#define FUSE_USE_VERSION 34
#include "devserver/devserver.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace devserver {
namespace {

constexpr fuse_ino_t DEVICE_INO = 2;
constexpr const char* DEVICE_NAME = "ccda";

struct PendingRead {
  fuse_req_t req;
  std::size_t size;
  bool interrupted = false;
};

// One open of ccda.
struct Session {
  void* camera;                   // the camera side's session
  std::deque<PendingRead> reads;  // in the order they came
};

// An answer to send once no lock is held.
struct Answer {
  fuse_req_t req;
  int error;  // 0: send data
  std::vector<uint8_t> data;
};

struct Server {
  Options options;
  CameraSide camera;
  std::string device_path;
  fuse_session* se = nullptr;
  // Held while the camera side is called and while sessions change.
  std::mutex mutex;
  bool stopping = false;
  std::list<Session*> sessions;
  // wake(): the answer thread sleeps on wake_cv until the generation moves
  // (or the next time a read named); wake_mutex is never held while mutex
  // is taken, so the camera side may call wake() whatever it is waiting for.
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  uint64_t wake_generation = 0;
  FILE* log = nullptr;
  std::mutex log_mutex;
};

Server server;

void send_answers(std::vector<Answer>& answers) {
  for (Answer& a : answers) {
    if (a.error != 0) {
      fuse_reply_err(a.req, a.error);
    } else {
      fuse_reply_buf(a.req, reinterpret_cast<const char*>(a.data.data()), a.data.size());
    }
  }
  answers.clear();
}

// Answers the session's reads that can be answered now; the earliest time a
// waiting read named goes to next. Called with the lock held.
void serve_reads(Session& session, std::vector<Answer>& answers, Clock::time_point* next) {
  for (auto it = session.reads.begin(); it != session.reads.end();) {
    if (it->interrupted) {
      answers.push_back({it->req, EINTR, {}});
      it = session.reads.erase(it);
    } else {
      ++it;
    }
  }
  while (!session.reads.empty()) {
    const PendingRead read = session.reads.front();
    Answer answer{read.req, 0, std::vector<uint8_t>(read.size)};
    const ReadResult result = server.camera.read(session.camera, answer.data);
    if (result.kind == ReadKind::Wait) {
      if (next != nullptr && result.until < *next) *next = result.until;
      return;
    }
    session.reads.pop_front();
    if (result.kind == ReadKind::Failed) {
      answer.error = result.error != 0 ? result.error : EIO;
      answer.data.clear();
    } else {
      answer.data.resize(std::min(result.count, read.size));
    }
    answers.push_back(std::move(answer));
  }
}

uint64_t wake_generation() {
  const std::lock_guard<std::mutex> lock(server.wake_mutex);
  return server.wake_generation;
}

// The thread that answers the reads kept waiting.
void answer_waiting_reads() {
  std::vector<Answer> answers;
  for (;;) {
    // Taken before the reads are asked, so a wake() while they are is seen.
    const uint64_t generation = wake_generation();
    Clock::time_point next = Clock::time_point::max();
    {
      const std::lock_guard<std::mutex> lock(server.mutex);
      if (server.stopping) return;
      for (Session* session : server.sessions) serve_reads(*session, answers, &next);
    }
    if (!answers.empty()) {
      send_answers(answers);
      continue;
    }
    std::unique_lock<std::mutex> lock(server.wake_mutex);
    const auto woken = [&] { return server.wake_generation != generation; };
    if (next == Clock::time_point::max()) {
      server.wake_cv.wait(lock, woken);
    } else {
      server.wake_cv.wait_until(lock, next, woken);
    }
  }
}

void on_interrupt(fuse_req_t req, void*) {
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    for (Session* session : server.sessions) {
      for (PendingRead& read : session->reads) {
        if (read.req == req) read.interrupted = true;
      }
    }
  }
  wake();
}

Session* session_of(const fuse_file_info* fi) { return reinterpret_cast<Session*>(fi->fh); }

struct stat attributes(fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = getuid();
  st.st_gid = getgid();
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0666;
    st.st_nlink = 1;
  }
  return st;
}

// Writes the device path to the ready file, whole or not at all. Neither
// name is followed if it is a symbolic link: the temporary file is created
// afresh (a link or a file left at its name is removed first) and renamed
// over the final name, which replaces whatever entry is there.
void announce_ready() {
  std::printf("%s\n", server.device_path.c_str());
  std::fflush(stdout);
  const std::string& file = server.options.ready_file;
  if (file.empty()) return;
  const std::string temporary = file + ".tmp";
  const std::string text = server.device_path + "\n";
  bool done = unlink(temporary.c_str()) == 0 || errno == ENOENT;
  const int fd = done ? open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) done = false;
  if (!done || std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", server.options.program.c_str(), file.c_str(),
                 std::strerror(errno));
  }
}

void op_init(void*, fuse_conn_info*) { announce_ready(); }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, DEVICE_NAME) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = DEVICE_INO;
  entry.attr = attributes(DEVICE_INO);
  entry.attr_timeout = 1.0;
  entry.entry_timeout = 1.0;
  fuse_reply_entry(req, &entry);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && ino != DEVICE_INO) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = attributes(ino);
  fuse_reply_attr(req, &st, 1.0);
}

// Truncation (an open with O_TRUNC) has nothing to cut; the attributes stay.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
  op_getattr(req, ino, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  const struct {
    const char* name;
    fuse_ino_t ino;
  } entries[] = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}, {DEVICE_NAME, DEVICE_INO}};
  for (off_t i = off; i < 3; ++i) {
    const struct stat st = attributes(entries[i].ino);
    const std::size_t need =
        fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name, &st, i + 1);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != DEVICE_INO) {
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
    return;
  }
  auto* session = new Session{nullptr, {}};
  int error = EIO;
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    session->camera = server.camera.open(server.camera.context, &error);
    if (session->camera != nullptr) server.sessions.push_back(session);
  }
  if (session->camera == nullptr) {
    delete session;
    fuse_reply_err(req, error != 0 ? error : EIO);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(session);
  fi->direct_io = 1;
  fi->nonseekable = 1;
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) != 0) {
    const std::lock_guard<std::mutex> lock(server.mutex);
    server.sessions.remove(session);
    server.camera.release(session->camera);
    delete session;
  }
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
  Session& session = *session_of(fi);
  // Registered before the read is queued: once queued, the answer thread
  // may answer it and libfuse free the request at any moment. Without the
  // lock, since libfuse may call on_interrupt at once; an interruption that
  // came before the read was queued is taken from the request.
  fuse_req_interrupt_func(req, on_interrupt, nullptr);
  std::vector<Answer> answers;
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    session.reads.push_back({req, size, fuse_req_interrupted(req) != 0});
    serve_reads(session, answers, nullptr);
    waiting = !session.reads.empty();
  }
  if (waiting) wake();  // the answer thread learns the time this read waits for
  send_answers(answers);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf), size);
  if (server.log != nullptr) {
    std::string line;
    char hex[4];
    for (std::size_t i = 0; i < size; ++i) {
      std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
      line += hex;
    }
    log_line("%s", line.c_str());
  }
  long result = 0;
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    result = server.camera.write(session_of(fi)->camera, bytes);
  }
  wake();  // a new message changes what waiting reads wait for
  if (result < 0) {
    fuse_reply_err(req, static_cast<int>(-result));
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(result));
  }
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// Installed only with refuse_locks: the kernel then hands every flock() of
// the device to the server instead of keeping the locks itself.
void op_flock(fuse_req_t req, fuse_ino_t, fuse_file_info*, int) { fuse_reply_err(req, ENOLCK); }

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Session* session = session_of(fi);
  std::vector<Answer> answers;
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    for (const PendingRead& read : session->reads) answers.push_back({read.req, EIO, {}});
    server.sessions.remove(session);
    server.camera.release(session->camera);
  }
  send_answers(answers);
  delete session;
  wake();
  fuse_reply_err(req, 0);
}

// --- Signals: SIGINT, SIGTERM and SIGHUP stop the server ---

std::atomic<bool> loop_done{false};
pthread_t loop_thread;

void on_wakeup(int) {}

void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  fuse_session_exit(server.se);
  if (server.camera.stop != nullptr) server.camera.stop(server.camera.context);
  // Interrupt the loop's read of the FUSE device until the loop has seen
  // the exit (a signal landing just before that read is not lost).
  while (!loop_done.load()) {
    pthread_kill(loop_thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void stop_answering() {
  {
    const std::lock_guard<std::mutex> lock(server.mutex);
    server.stopping = true;
  }
  wake();
}

}  // namespace

void wake() {
  {
    const std::lock_guard<std::mutex> lock(server.wake_mutex);
    ++server.wake_generation;
  }
  server.wake_cv.notify_all();
}

void log_line(const char* format, ...) {
  const std::lock_guard<std::mutex> lock(server.log_mutex);
  if (server.log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(server.log, format, args);
  std::fputc('\n', server.log);
  std::fflush(server.log);
  va_end(args);
}

bool logging() { return server.log != nullptr; }

bool start(const Options& options) {
  server.options = options;
  const char* program = options.program.c_str();
  char* real = realpath(options.mountpoint.c_str(), nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", program, options.mountpoint.c_str(), std::strerror(errno));
    return false;
  }
  server.device_path = std::string(real) + "/" + DEVICE_NAME;
  std::free(real);

  if (!options.log_file.empty()) {
    server.log = std::fopen(options.log_file.c_str(), "w");
    if (server.log == nullptr) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", program, options.log_file.c_str(), std::strerror(errno));
      return false;
    }
  }

  // The stop signals go to their own thread; SIGUSR1 only wakes the loop.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction wakeup {};
  wakeup.sa_handler = on_wakeup;
  sigemptyset(&wakeup.sa_mask);
  sigaction(SIGUSR1, &wakeup, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

int serve(const CameraSide& camera) {
  server.camera = camera;
  const Options& options = server.options;
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  if (options.refuse_locks) ops.flock = op_flock;

  std::vector<std::string> words = {options.program, "-o",
                                    "fsname=" + options.program + ",subtype=" + options.program +
                                        (options.allow_other ? ",allow_other" : "")};
  std::vector<char*> fuse_argv;
  for (std::string& word : words) fuse_argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());

  server.se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (server.se == nullptr) {
    std::fprintf(stderr, "%s: cannot start the file system\n", options.program.c_str());
    return 1;
  }
  // Stop signals that came before this point are pending and seen now.
  loop_thread = pthread_self();
  std::thread signal_thread(wait_for_stop_signal);
  std::thread answer_thread(answer_waiting_reads);
  sigset_t wake_only;
  sigemptyset(&wake_only);
  sigaddset(&wake_only, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &wake_only, nullptr);

  int status = 1;
  if (fuse_session_mount(server.se, options.mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot mount %s\n", options.program.c_str(), options.mountpoint.c_str());
  } else {
    status = fuse_session_loop(server.se) < 0 ? 1 : 0;
    loop_done = true;
    // Answer every read still waiting, then leave the mount point.
    std::vector<Answer> answers;
    {
      const std::lock_guard<std::mutex> lock(server.mutex);
      server.stopping = true;
      for (Session* session : server.sessions) {
        for (const PendingRead& read : session->reads) answers.push_back({read.req, EIO, {}});
        session->reads.clear();
      }
    }
    wake();
    send_answers(answers);
    fuse_session_unmount(server.se);
  }
  loop_done = true;
  stop_answering();
  answer_thread.join();
  // The signal thread ends once it has a signal; send one if none came.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  fuse_session_destroy(server.se);
  for (Session* session : server.sessions) {
    server.camera.release(session->camera);
    delete session;
  }
  server.sessions.clear();
  const std::lock_guard<std::mutex> lock(server.log_mutex);
  if (server.log != nullptr) {
    std::fclose(server.log);
    server.log = nullptr;
  }
  return status;
}

}  // namespace devserver
