// The device server transport that ccdsim and ccdindi share: a FUSE file
// system holding one file, ccda, that carries the camera's message protocol
// between a program and a camera side given as a record of functions (the
// camera model of ccdsim, the INDI camera of ccdindi).
//
// What every program served this way delivers:
// - Each open of ccda is a fresh session of the camera side.
// - Each write() is handed to the camera side whole, as one message; its
//   result (the count taken, or an error number) is the write's result.
//   Every write is logged (--log) as one line of its bytes in hexadecimal.
// - Each read() gets what the camera side says: one piece of data of at most
//   the read's size, an error, or a wait. A waiting read is kept and the
//   camera side asked again at the time it named, or once wake() is called;
//   a signal to the reading program interrupts it (EINTR), closing the file
//   answers it with EIO.
// - SIGINT, SIGTERM and SIGHUP stop the server: every waiting read is
//   answered with EIO, then the file system is unmounted.
// - Once the mount is live the device path is printed on standard output
//   and written to the ready file (--ready), whole or not at all.
//
// The camera side's functions are called one at a time (under one lock),
// from the FUSE loop and from the thread that answers waiting reads; a
// function may block, which holds up every other session meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace devserver {

using Clock = std::chrono::steady_clock;

enum class ReadKind {
  Data,    // count bytes of the buffer are the piece (0: nothing pending)
  Failed,  // the read fails with error
  Wait,    // nothing yet: ask again at until, or when wake() is called
};
struct ReadResult {
  ReadKind kind;
  std::size_t count = 0;
  int error = 0;
  Clock::time_point until = Clock::time_point::max();
};

inline ReadResult read_data(std::size_t count) { return {ReadKind::Data, count}; }
inline ReadResult read_failed(int error) { return {ReadKind::Failed, 0, error}; }
inline ReadResult read_wait(Clock::time_point until = Clock::time_point::max()) {
  return {ReadKind::Wait, 0, 0, until};
}

// The camera side: a context and the functions the transport calls.
struct CameraSide {
  void* context = nullptr;
  // A new session for an open of ccda, or null to refuse the open with *error.
  void* (*open)(void* context, int* error) = nullptr;
  // The file was closed: the session ends (its waiting reads are answered).
  void (*release)(void* session) = nullptr;
  // One whole message: the count taken, or a negative error number.
  long (*write)(void* session, std::span<const uint8_t> bytes) = nullptr;
  // The next piece into buffer (whose size is the read's).
  ReadResult (*read)(void* session, std::span<uint8_t> buffer) = nullptr;
  // Optional: a stop signal came; a function of the camera side that is
  // waiting should give up soon. Called from the thread that took the signal.
  void (*stop)(void* context) = nullptr;
};

struct Options {
  std::string program;     // messages' prefix; fsname, and subtype (which begins with "ccd")
  std::string mountpoint;
  std::string ready_file;  // empty: none
  std::string log_file;    // empty: none
  bool allow_other = false;
  bool refuse_locks = false;  // every flock() of ccda fails with ENOLCK
};

// Prepares the server before any other thread starts: resolves the mount
// point, opens the log, blocks the stop signals in the calling thread (so
// that threads started after it, such as a client library's, never take
// them) and ignores SIGPIPE. On failure prints why on standard error,
// prefixed by the program's name, and returns false.
bool start(const Options& options);
// Mounts and serves the camera side until a stop signal; the exit status
// (0 after a stop, 1 when it could not mount). Call once, after start().
int serve(const CameraSide& camera);
// Asks the waiting reads again. Any thread may call it, with no lock of the
// camera side held.
void wake();
// Appends one line (a line end is added) to the log, if there is one.
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);
// True once start() opened a log.
bool logging();

}  // namespace devserver
