// The second thread of a compressed TIFF file: the row sink collects the
// rows of a strip and hands the finished strip over; this thread compresses
// and writes it through libtiff while the readout goes on with the next
// rows. A few fixed strip buffers go round between the two, so memory stays
// the same at any frame size, and a readout that outruns the compressor
// waits for a free buffer. The strips are written in the order handed over
// with the same libtiff calls as on one thread, so the file is the same byte
// for byte.
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output/output.h"

bool tiff_compress_on_second_thread = true;

namespace {

struct QueuedStrip {
  uint32_t strip;
  tmsize_t bytes;
  uint8_t* data;
};

// A message libtiff raised on the worker's thread, printed later on the
// writer's own thread.
struct KeptMessage {
  bool error;
  std::string module;
  bool has_module;  // libtiff named no module when false
  std::string text;
};

alignas(64) uint8_t buffers[TIFF_WORKER_BUFFERS][TIFF_STRIP_BUFFER_SIZE];

}  // namespace

// One writer runs at a time, so one record serves every run.
struct TiffStripWorker {
  TIFF* tiff = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // Strips handed over and not yet written, oldest first; the oldest keeps
  // its buffer until it is written.
  std::array<QueuedStrip, TIFF_WORKER_BUFFERS> queue{};
  std::size_t head = 0;
  std::size_t queued = 0;
  // Buffers free to be filled.
  std::array<uint8_t*, TIFF_WORKER_BUFFERS> free_buffers{};
  std::size_t free_count = 0;
  bool closing = false;            // no strip will be handed over any more
  std::atomic<bool> failed{false};  // a strip could not be written; the thread has stopped
  // True from start to finish: the handle is the thread's, and what libtiff
  // says on it is kept. Set before the thread starts and cleared after it
  // has ended, so the thread only ever reads it.
  bool running = false;
  std::vector<KeptMessage> kept;
};

namespace {

TiffStripWorker worker;

void write_strips(TiffStripWorker* w) {
  // Batch work: the thread takes its fair share of the processors but
  // preempts nobody when a strip wakes it, so the reading thread (and the
  // camera's driver) go first when both want a processor. A refusal leaves
  // the thread as it is.
  const sched_param batch{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->changed.wait(lock, [w] { return w->queued > 0 || w->closing; });
    if (w->queued == 0) return;
    const QueuedStrip strip = w->queue[w->head];
    lock.unlock();
    const bool written = write_tiff_strip(w->tiff, strip.strip, strip.data, strip.bytes);
    lock.lock();
    w->head = (w->head + 1) % TIFF_WORKER_BUFFERS;
    --w->queued;
    w->free_buffers[w->free_count++] = strip.data;
    // After a failure nothing more is written: the file stays as it was
    // when the strip failed, as on one thread.
    if (!written) w->failed.store(true, std::memory_order_release);
    w->changed.notify_all();
    if (!written) return;
  }
}

int keep_message(bool error, void* data, const char* module, const char* format, va_list args) {
  auto* w = static_cast<TiffStripWorker*>(data);
  if (!w->running) return 0;  // libtiff's usual handlers print it
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  w->kept.push_back({error, module != nullptr ? module : "", module != nullptr, std::move(text)});
  return 1;
}

int keep_error(TIFF*, void* data, const char* module, const char* format, va_list args) {
  return keep_message(true, data, module, format, args);
}

int keep_warning(TIFF*, void* data, const char* module, const char* format, va_list args) {
  return keep_message(false, data, module, format, args);
}

}  // namespace

void set_strip_worker_handlers(TIFFOpenOptions* options) {
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &worker);
  TIFFOpenOptionsSetWarningHandlerExtR(options, keep_warning, &worker);
}

TiffStripWorker* start_strip_worker(TIFF* tiff, std::span<uint8_t>* first_buffer) {
  // On one processor the thread could only take turns with the readout,
  // at the cost of a switch each way per strip.
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) == 0 && CPU_COUNT(&processors) < 2) return nullptr;
  TiffStripWorker& w = worker;
  w.tiff = tiff;
  w.head = 0;
  w.queued = 0;
  w.free_count = 0;
  for (std::size_t i = 1; i < TIFF_WORKER_BUFFERS; ++i) w.free_buffers[w.free_count++] = buffers[i];
  w.closing = false;
  w.failed.store(false);
  w.kept.clear();
  w.running = true;
  try {
    w.thread = std::thread(write_strips, &w);
  } catch (const std::system_error&) {
    w.running = false;
    return nullptr;
  }
  *first_buffer = std::span<uint8_t>(buffers[0], TIFF_STRIP_BUFFER_SIZE);
  return &w;
}

std::span<uint8_t> hand_over_strip(TiffStripWorker* w, uint32_t strip, std::span<uint8_t> buffer, tmsize_t bytes) {
  std::unique_lock<std::mutex> lock(w->mutex);
  if (w->failed.load(std::memory_order_relaxed)) return {};
  w->queue[(w->head + w->queued) % TIFF_WORKER_BUFFERS] = {strip, bytes, buffer.data()};
  ++w->queued;
  w->changed.notify_all();
  // Every buffer queued: the readout waits for the thread to write one.
  w->changed.wait(lock, [w] { return w->free_count > 0 || w->failed.load(std::memory_order_relaxed); });
  if (w->failed.load(std::memory_order_relaxed)) return {};
  return {w->free_buffers[--w->free_count], TIFF_STRIP_BUFFER_SIZE};
}

bool strip_worker_failed(const TiffStripWorker* w) { return w->failed.load(std::memory_order_acquire); }

bool finish_strip_worker(TiffStripWorker* w) {
  {
    const std::lock_guard<std::mutex> lock(w->mutex);
    w->closing = true;
    w->changed.notify_all();
  }
  w->thread.join();
  w->running = false;
  // Through libtiff's usual handlers, in the order raised, as one thread
  // would have printed them.
  for (const KeptMessage& m : w->kept) {
    const char* module = m.has_module ? m.module.c_str() : nullptr;
    if (m.error) {
      TIFFError(module, "%s", m.text.c_str());
    } else {
      TIFFWarning(module, "%s", m.text.c_str());
    }
  }
  w->kept.clear();
  return !w->failed.load();
}
