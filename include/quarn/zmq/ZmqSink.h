// Event data over ZeroMQ: the stream format (a versioned little-endian header
// frame ahead of each block) and the sink that sends a run manager's blocks
// over a PUSH socket to one or more event builders.
// A sink is used by one thread at a time; interrupt() and the counters may be
// used from any thread. Nothing to derive: attach the sink to a run manager.
#pragma once

#include <quarn/Export.h>
#include <quarn/Figure.h>
#include <quarn/Module.h>
#include <quarn/zmq/PassiveModule.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quarn {

class RunManager;

// The header frame of every message of the stream, 20 bytes, little-endian:
// magic "QZ" (0x5A51) u16, version u8, kind u8, source u32, run u32,
// event u32, length u32. A data message has the block as a second frame of
// length bytes; the markers have no second frame. In an end-of-run marker
// the event field holds the number of blocks the source sent in the run.
struct QUARN_EXPORT ZmqBlockHeader {
  enum Kind : uint8_t { Data = 0, BeginOfRun = 1, EndOfRun = 2 };
  static constexpr uint16_t kMagic = 0x5A51;
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kBytes = 20;

  uint8_t kind = Data;
  uint32_t source = 0;
  uint32_t run = 0;
  uint32_t event = 0;
  uint32_t length = 0;

  void encode(unsigned char out[kBytes]) const;
  // False (h untouched) when the bytes are not a header of this version.
  static bool decode(const void* data, size_t size, ZmqBlockHeader& h);
};

// Sends blocks to event builders. As a module attached to a run manager
// (follow) it sends the begin-of-run marker when the run starts and the
// end-of-run marker when it stops, and its run state counts the blocks
// offered (triggered), sent (written) and their bytes; what it loses has
// figures of its own on the run manager, named after the sink:
// "<id>-dropped" (blocks dropped or stopped while waiting) and
// "<id>-markers-lost" (markers that found no room).
class QUARN_EXPORT ZmqSink : public PassiveModule {
 public:
  enum Flow {
    Block,  // wait for room: nothing accepted is lost
    Drop    // never wait: a block without room is counted and dropped
  };
  struct Options {
    std::vector<std::string> endpoints;  // tcp://host:port, ipc://path
    uint32_t source = 0;
    Flow flow = Block;
    int hwm = 1000;                 // messages queued per builder
    int sndbuf = 256 << 10;         // kernel send buffer, tcp and ipc, bytes (0: the system's)
    int linger_ms = 10000;          // how long close waits for queued messages
    int marker_timeout_ms = 10000;  // bound of a marker's wait for room
    // Messages kept after sending and sent again after a reconnection
    // (the builder drops what it already has); 0 keeps none.
    size_t resend_messages = 65536;
    size_t resend_bytes = 64u << 20;
  };

  // Connects to every endpoint (the builder need not be there yet). Throws
  // std::runtime_error for an endpoint ZeroMQ refuses. Registers as a module
  // under id: before a remote-control service starts, or in its Exclusive.
  ZmqSink(const DAQid& id, const Options& o);
  // Leaves the registry first, then closes the socket: blocks up to
  // linger_ms while queued messages go out, and until the builders have
  // taken what the kernel holds for them.
  ~ZmqSink() override;

  // Adds the sink and its figures to rm's modules: its run number goes
  // into the markers, its stop request ends a blocked send. Once only.
  void follow(RunManager* rm);

  // Begin-of-run marker; the blocks that follow belong to run. Block flow:
  // blocks up to marker_timeout_ms for room; Drop flow: never waits. False
  // (logged) when it could not be queued.
  bool beginRun(uint32_t run);
  // Sends one block (copied). Block flow: blocks until queued, polling every
  // 100 ms for a stop (the run manager's stop request or interrupt()); false
  // when stopped first; a cancellation point between two polls. Drop flow:
  // never blocks; false (counted) without room. A block of 4 GiB or more
  // is refused (false, counted): the stream's length field is 32 bits. Not re-entrant.
  bool send(uint32_t event, const void* data, size_t size);
  // End-of-run marker with the count of blocks sent; blocks as beginRun.
  bool endRun();
  // Ends a send blocked now or later until the next beginRun. Any thread.
  void interrupt() { _interrupted.store(true, std::memory_order_release); }

  uint64_t sent() const { return _sent.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return _dropped.load(std::memory_order_relaxed); }
  uint64_t markersLost() const { return _markersLost.load(std::memory_order_relaxed); }
  uint64_t sentBytes() const { return _bytes.load(std::memory_order_relaxed); }
  // Reconnections after which the kept messages were sent again.
  uint64_t resends() const { return _resends.load(std::memory_order_relaxed); }
  const Options& options() const { return _opt; }

  // The run's hooks that do something: the markers travel with the run.
  int Start(int) override;
  int Stop(int) override;

 private:
  struct Impl;
  bool sendMessage(const ZmqBlockHeader& h, const void* data, size_t size, bool wait, int bound_ms);
  void queueRest(const unsigned char* head, const void* data, size_t size, bool hasBody);
  bool stopRequested() const;
  void watchConnections();
  void resend();
  void drain();

  Options _opt;
  std::unique_ptr<Impl> _impl;
  RunManager* _rm = nullptr;
  uint32_t _run = 0;
  bool _inRun = false;
  uint32_t _runSent = 0;
  unsigned _sinceWatch = 0;
  bool _resending = false;
  std::atomic<bool> _interrupted{false};
  std::atomic<uint64_t> _sent{0}, _dropped{0}, _bytes{0}, _resends{0}, _markersLost{0};
  Figure _droppedFigure, _markersFigure;
};

}  // namespace Quarn
