// The stream's header frame and the sink: a PUSH socket that waits for
// room or drops, keeps what a reconnection may have lost, and lingers at
// the end until the kernel has sent what it holds.
#include <quarn/zmq/ZmqSink.h>

#include <quarn/DAQmanager.h>
#include <quarn/RunManager.h>
#include <quarn/logger.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "Context.h"
#include "LittleEndian.h"
#include "detail/Locks.h"

namespace Quarn {

using detail::get16;
using detail::get32;
using detail::put16;
using detail::put32;

void ZmqBlockHeader::encode(unsigned char out[kBytes]) const {
  put16(out, kMagic);
  out[2] = kVersion;
  out[3] = kind;
  put32(out + 4, source);
  put32(out + 8, run);
  put32(out + 12, event);
  put32(out + 16, length);
}

bool ZmqBlockHeader::decode(const void* data, size_t size, ZmqBlockHeader& h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (!p || size != kBytes || get16(p) != kMagic || p[2] != kVersion || p[3] > EndOfRun) return false;
  h.kind = p[3];
  h.source = get32(p + 4);
  h.run = get32(p + 8);
  h.event = get32(p + 12);
  h.length = get32(p + 16);
  return true;
}

namespace {

// How often a send looks at the connection events when it need not wait.
const unsigned kWatchEvery = 256;
// A blocked send's poll step: the bound on noticing a stop request.
const int kPollStepMs = 100;

std::atomic<unsigned> g_monitors{0};

bool isIpc(const std::string& endpoint) { return endpoint.compare(0, 6, "ipc://") == 0; }

// ZeroMQ sizes the kernel's send buffer of a tcp connection only; an ipc
// connection keeps the system's (about 200 KiB, writable again only below a
// quarter of it), and two I/O threads, the sink's and the builder's, then
// wake each other for every 64 KiB block: half the rate of a buffer of the
// sink's size. The monitor reports the connection's descriptor only after
// the fact, so it may have been closed and reused since: it is sized only
// while it is still a stream socket connected to the endpoint's path.
void sizeIpcSendBuffer(int fd, const std::string& endpoint, int bytes) {
  if (fd < 0 || bytes <= 0 || !isIpc(endpoint)) return;
  std::string path = endpoint.substr(6);
  if (!path.empty() && path[0] == '@') path[0] = '\0';  // the abstract namespace
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return;
  sockaddr_un peer;
  socklen_t pl = sizeof peer;
  std::memset(&peer, 0, sizeof peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sun_family != AF_UNIX) return;
  const size_t off = offsetof(sockaddr_un, sun_path);
  if (pl <= off) return;
  size_t len = pl - off;
  if (path[0] != '\0') len = strnlen(peer.sun_path, len);  // a path's length may count its terminator
  if (len != path.size() || std::memcmp(peer.sun_path, path.data(), len) != 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

// A message kept for sending again: its header and its block (none for a
// marker), the block shared with ZeroMQ's own copy.
struct ZmqSink::Impl {
  struct Kept {
    unsigned char head[ZmqBlockHeader::kBytes];
    zmq_msg_t body;
    bool hasBody;
  };
  void* sock = nullptr;
  void* monitor = nullptr;  // connection events of sock
  std::deque<Kept> kept;
  size_t keptBytes = 0;
  bool lostConnection = false;  // a builder went away since the last resend
  bool sizeIpc = false;         // ipc connections get the sink's send buffer
  std::set<int> connections;    // descriptors of the connections made, as the monitor told them

  // Lets the oldest kept messages go down to the limits. With cancellation off.
  void trim(size_t messages, size_t bytes) {
    while (!kept.empty() && (kept.size() > messages || keptBytes > bytes)) {
      Kept& k = kept.front();
      if (k.hasBody) {
        keptBytes -= zmq_msg_size(&k.body);
        zmq_msg_close(&k.body);
      }
      kept.pop_front();
    }
  }

  ~Impl() {
    detail::NoCancel nc;
    for (Kept& k : kept)
      if (k.hasBody) zmq_msg_close(&k.body);
    // ZeroMQ's I/O thread waits to hand over each connection event: the
    // events end before their reader goes, or the closing socket's last
    // event would stop that thread for every socket of the process.
    if (monitor && sock) zmq_socket_monitor(sock, nullptr, 0);
    if (monitor) zmq_close(monitor);
    if (sock) zmq_close(sock);
  }
};

ZmqSink::ZmqSink(const DAQid& id, const Options& o)
    : PassiveModule(id),
      _opt(o),
      _impl(new Impl),
      _droppedFigure(DAQid(id.str() + "-dropped"), "blocks_dropped",
                     "Blocks a sink dropped for want of room, or stopped while waiting for it."),
      _markersFigure(DAQid(id.str() + "-markers-lost"), "markers_lost",
                     "Begin- and end-of-run markers a sink could not queue.") {
  detail::NoCancel nc;
  void* ctx = detail::zmqContext();
  Impl& im = *_impl;
  im.sock = zmq_socket(ctx, ZMQ_PUSH);
  if (!im.sock) throw std::runtime_error(std::string("cannot make a PUSH socket: ") + zmq_strerror(zmq_errno()));
  // Queued blocks wait for a builder that is not there yet and stay queued
  // across its reconnections: ZeroMQ drops a pipe's messages on a
  // reconnection only with ZMQ_IMMEDIATE set.
  const int immediate = 0;
  zmq_setsockopt(im.sock, ZMQ_IMMEDIATE, &immediate, sizeof immediate);
  zmq_setsockopt(im.sock, ZMQ_SNDHWM, &_opt.hwm, sizeof _opt.hwm);
  if (_opt.sndbuf > 0) zmq_setsockopt(im.sock, ZMQ_SNDBUF, &_opt.sndbuf, sizeof _opt.sndbuf);
  zmq_setsockopt(im.sock, ZMQ_LINGER, &_opt.linger_ms, sizeof _opt.linger_ms);
  const int reconnect_ms = 100, reconnect_max_ms = 1000;
  zmq_setsockopt(im.sock, ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof reconnect_ms);
  zmq_setsockopt(im.sock, ZMQ_RECONNECT_IVL_MAX, &reconnect_max_ms, sizeof reconnect_max_ms);
  // Connections are followed whatever else is: closing waits for them.
  int events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED;
  if (_opt.resend_messages > 0) events |= ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
  if (_opt.sndbuf > 0)
    for (const std::string& ep : _opt.endpoints)
      if (isIpc(ep)) im.sizeIpc = true;
  {
    const std::string addr = "inproc://quarn-sink-monitor-" + std::to_string(g_monitors.fetch_add(1));
    if (zmq_socket_monitor(im.sock, addr.c_str(), events) == 0) {
      im.monitor = zmq_socket(ctx, ZMQ_PAIR);
      // Room for many events between two looks: a full queue would stop
      // ZeroMQ's I/O thread, which waits to hand each one over.
      const int room = 100000;
      if (im.monitor) zmq_setsockopt(im.monitor, ZMQ_RCVHWM, &room, sizeof room);
      if (im.monitor && zmq_connect(im.monitor, addr.c_str()) != 0) {
        zmq_close(im.monitor);
        im.monitor = nullptr;
      }
    }
  }
  for (const std::string& ep : _opt.endpoints)
    if (zmq_connect(im.sock, ep.c_str()) != 0)
      throw std::runtime_error("cannot connect to " + ep + ": " + zmq_strerror(zmq_errno()));
}

ZmqSink::~ZmqSink() {
  // The hooks use this object's members: out of reach of the loop and of
  // remote requests before they go.
  DAQmanager::theDAQmanager()->deleteModule(this);
  drain();
}

// ZeroMQ's linger keeps a closing socket's queue, but not what its engine
// holds once the builder pushes back (a full kernel buffer): that is
// dropped when the connection ends. So the socket stays open, up to its
// linger, until every connection's kernel send queue has been empty for a
// while: the engine then has nothing left, or it would be writing. A
// descriptor the monitor named may have been closed and reused since: only
// stream sockets are asked, and a reused one costs at most the linger.
void ZmqSink::drain() {
  Impl& im = *_impl;
  if (!im.monitor || _opt.linger_ms == 0) return;
  detail::NoCancel nc;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_opt.linger_ms);
  int quiet = 0;
  while (quiet < 5 && (_opt.linger_ms < 0 || std::chrono::steady_clock::now() < until)) {
    watchConnections();
    bool queued = false;
    for (int fd : im.connections) {
      int type = 0, pending = 0;
      socklen_t tl = sizeof type;
      if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
          ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0)
        queued = true;
    }
    quiet = queued ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ZmqSink::follow(RunManager* rm) {
  _rm = rm;
  if (!rm) return;
  rm->addModule(this);
  rm->addModule(&_droppedFigure);
  rm->addModule(&_markersFigure);
}

int ZmqSink::Start(int) {
  beginRun(_rm ? _rm->get_run_number() : _run + 1);
  return 0;
}

int ZmqSink::Stop(int) {
  if (_inRun) endRun();
  return 0;
}

bool ZmqSink::stopRequested() const {
  return _interrupted.load(std::memory_order_acquire) || (_rm && _rm->HaveToStop());
}

bool ZmqSink::beginRun(uint32_t run) {
  _interrupted.store(false, std::memory_order_release);
  {
    // A run's messages sent again after the next run's begin marker would
    // bind the source to the old run there, and its blocks would take the
    // new run's event numbers: what is kept is of this run only.
    detail::NoCancel nc;
    _impl->trim(0, 0);
  }
  _run = run;
  _inRun = true;
  _runSent = 0;
  ZmqBlockHeader h;
  h.kind = ZmqBlockHeader::BeginOfRun;
  h.source = _opt.source;
  h.run = run;
  const bool ok = sendMessage(h, nullptr, 0, _opt.flow == Block, _opt.marker_timeout_ms);
  if (!ok) {
    _markersFigure.set(_markersLost.fetch_add(1, std::memory_order_relaxed) + 1);
    Quarn::ostream log;
    log << loglevel(Log::error) << "sink " << get_id() << ": the begin-of-run marker of run " << run << " found no room"
        << std::endl;
  }
  return ok;
}

bool ZmqSink::endRun() {
  ZmqBlockHeader h;
  h.kind = ZmqBlockHeader::EndOfRun;
  h.source = _opt.source;
  h.run = _run;
  h.event = _runSent;
  _inRun = false;
  const bool ok = sendMessage(h, nullptr, 0, _opt.flow == Block, _opt.marker_timeout_ms);
  if (!ok) {
    _markersFigure.set(_markersLost.fetch_add(1, std::memory_order_relaxed) + 1);
    Quarn::ostream log;
    log << loglevel(Log::error) << "sink " << get_id() << ": the end-of-run marker of run " << _run << " found no room"
        << std::endl;
  }
  return ok;
}

bool ZmqSink::send(uint32_t event, const void* data, size_t size) {
  status.new_trigger();
  ZmqBlockHeader h;
  h.kind = ZmqBlockHeader::Data;
  h.source = _opt.source;
  h.run = _run;
  h.event = event;
  h.length = static_cast<uint32_t>(size);
  // The header's length is 32 bits: a larger block would reach the builder
  // under a length that is not its own, so it is refused here, and counted.
  if (size > UINT32_MAX || !sendMessage(h, data, size, _opt.flow == Block, -1)) {
    _droppedFigure.set(_dropped.fetch_add(1, std::memory_order_relaxed) + 1);
    return false;
  }
  ++_runSent;
  _sent.fetch_add(1, std::memory_order_relaxed);
  _bytes.fetch_add(size, std::memory_order_relaxed);
  status.new_written();
  status.add_throughput(static_cast<int64_t>(size));
  return true;
}

// One message, header then block; with wait, polls for room in steps of
// kPollStepMs until bound_ms (negative: no bound), a stop request or a
// cancellation, looked for between two steps. A message that finds room
// costs one switch of the cancellation state either way: each switch is an
// atomic exchange, as dear as the rest of a small block's send.
bool ZmqSink::sendMessage(const ZmqBlockHeader& h, const void* data, size_t size, bool wait, int bound_ms) {
  Impl& im = *_impl;
  if (im.monitor && (++_sinceWatch >= kWatchEvery || im.lostConnection)) watchConnections();
  unsigned char head[ZmqBlockHeader::kBytes];
  h.encode(head);
  const bool hasBody = h.kind == ZmqBlockHeader::Data;
  std::chrono::steady_clock::time_point start;
  bool waited = false;
  for (;;) {
    {
      detail::NoCancel nc;
      // Room is judged on the first frame; the rest of a message always fits.
      int rc;
      while ((rc = zmq_send(im.sock, head, sizeof head, ZMQ_DONTWAIT | (hasBody ? ZMQ_SNDMORE : 0))) < 0 &&
             zmq_errno() == EINTR) {
      }
      if (rc >= 0) {
        queueRest(head, data, size, hasBody);
        break;
      }
      if (zmq_errno() != EAGAIN || !wait || stopRequested()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (!waited) start = now;
      waited = true;
      if (bound_ms >= 0 && now - start >= std::chrono::milliseconds(bound_ms)) return false;
      zmq_pollitem_t item = {im.sock, 0, ZMQ_POLLOUT, 0};
      zmq_poll(&item, 1, kPollStepMs);
      if (im.monitor) watchConnections();
    }
    pthread_testcancel();
  }
  if (wait) pthread_testcancel();
  return true;
}

// After the header frame: the block (a marker has none), then the message
// kept for sending again, the oldest kept ones going beyond the limits.
// With cancellation off.
void ZmqSink::queueRest(const unsigned char* head, const void* data, size_t size, bool hasBody) {
  Impl& im = *_impl;
  const bool keep = _opt.resend_messages > 0;
  if (hasBody) {
    zmq_msg_t body;
    zmq_msg_init_size(&body, size);
    if (size) std::memcpy(zmq_msg_data(&body), data, size);
    if (keep) {
      Impl::Kept& k = im.kept.emplace_back();
      std::memcpy(k.head, head, sizeof k.head);
      zmq_msg_init(&k.body);
      zmq_msg_copy(&k.body, &body);
      k.hasBody = true;
      im.keptBytes += size;
    }
    while (zmq_msg_send(&body, im.sock, 0) < 0 && zmq_errno() == EINTR) {
    }
  } else if (keep) {
    Impl::Kept& k = im.kept.emplace_back();
    std::memcpy(k.head, head, sizeof k.head);
    k.hasBody = false;
  }
  im.trim(_opt.resend_messages, _opt.resend_bytes);
}

// Reads the connection events: a builder that went away may have lost what
// was on its way to it; once one is back, the kept messages go again. A new
// ipc connection gets the sink's send buffer.
void ZmqSink::watchConnections() {
  Impl& im = *_impl;
  _sinceWatch = 0;
  detail::NoCancel nc;
  for (;;) {
    zmq_msg_t ev;
    zmq_msg_init(&ev);
    if (zmq_msg_recv(&ev, im.monitor, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&ev);
      break;
    }
    // The event frame: code u16, value u32 (for a connection, its descriptor).
    uint16_t code = 0;
    int value = -1;
    const unsigned char* p = static_cast<unsigned char*>(zmq_msg_data(&ev));
    if (zmq_msg_size(&ev) >= 2) code = static_cast<uint16_t>(get16(p));
    if (zmq_msg_size(&ev) >= 6) value = static_cast<int>(get32(p + 2));
    const bool more = zmq_msg_more(&ev);
    zmq_msg_close(&ev);
    std::string endpoint;
    if (more) {
      zmq_msg_t ep;
      zmq_msg_init(&ep);
      if (zmq_msg_recv(&ep, im.monitor, 0) >= 0)
        endpoint.assign(static_cast<char*>(zmq_msg_data(&ep)), zmq_msg_size(&ep));
      zmq_msg_close(&ep);
    }
    if (code == ZMQ_EVENT_CONNECTED && im.sizeIpc) sizeIpcSendBuffer(value, endpoint, _opt.sndbuf);
    if (code == ZMQ_EVENT_CONNECTED) im.connections.insert(value);
    if (code == ZMQ_EVENT_DISCONNECTED) {
      im.connections.erase(value);
      if (_opt.resend_messages > 0) im.lostConnection = true;
    }
    if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && im.lostConnection && !_resending) resend();
  }
}

// Sends the current run's begin marker, then every kept message, oldest
// first, waiting for room as a marker does; the builder drops the blocks it
// has already.
void ZmqSink::resend() {
  Impl& im = *_impl;
  im.lostConnection = false;
  _resending = true;
  _resends.fetch_add(1, std::memory_order_relaxed);
  std::deque<Impl::Kept> again;
  again.swap(im.kept);
  im.keptBytes = 0;
  const size_t limit = _opt.resend_messages;
  _opt.resend_messages = 0;  // nothing is kept twice while sending again
  if (_inRun) {
    ZmqBlockHeader h;
    h.kind = ZmqBlockHeader::BeginOfRun;
    h.source = _opt.source;
    h.run = _run;
    sendMessage(h, nullptr, 0, true, _opt.marker_timeout_ms);
  }
  for (Impl::Kept& k : again) {
    ZmqBlockHeader h;
    ZmqBlockHeader::decode(k.head, sizeof k.head, h);
    if (k.hasBody)
      sendMessage(h, zmq_msg_data(&k.body), zmq_msg_size(&k.body), _opt.flow == Block, _opt.marker_timeout_ms);
    else
      sendMessage(h, nullptr, 0, true, _opt.marker_timeout_ms);
  }
  _opt.resend_messages = limit;
  _resending = false;
  // Kept again, as sent: another reconnection sends them once more.
  detail::NoCancel nc;
  for (Impl::Kept& k : again) {
    im.kept.push_back(k);
    if (k.hasBody) im.keptBytes += zmq_msg_size(&k.body);
  }
  im.trim(_opt.resend_messages, _opt.resend_bytes);
}

}  // namespace Quarn
