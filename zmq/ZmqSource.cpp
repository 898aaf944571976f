// A source's stream: its PULL socket, bounded reads of one message, and the
// connection events that tell a paused sender from one that went away.
#include <quarn/zmq/ZmqSource.h>

#include <quarn/DAQmanager.h>

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "Context.h"
#include "LittleEndian.h"
#include "detail/Locks.h"

namespace Quarn {

using detail::get16;
using detail::get32;

namespace {
std::atomic<unsigned> g_sourceMonitors{0};

// Reads and lets go of the rest of a message.
void drain(void* sock) {
  int more = 0;
  size_t ml = sizeof more;
  zmq_getsockopt(sock, ZMQ_RCVMORE, &more, &ml);
  while (more) {
    zmq_msg_t rest;
    zmq_msg_init(&rest);
    zmq_msg_recv(&rest, sock, 0);
    more = zmq_msg_more(&rest);
    zmq_msg_close(&rest);
  }
}
}  // namespace

ZmqSource::ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm, int rcvbuf,
                     size_t max_block)
    : PassiveModule(id), _source(source) {
  detail::NoCancel nc;
  void* ctx = detail::zmqContext();
  _sock = zmq_socket(ctx, ZMQ_PULL);
  if (!_sock) throw std::runtime_error(std::string("cannot make a PULL socket: ") + zmq_strerror(zmq_errno()));
  zmq_setsockopt(_sock, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
  if (rcvbuf > 0) zmq_setsockopt(_sock, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int linger = 0;  // what is queued here at the end is not waited for
  zmq_setsockopt(_sock, ZMQ_LINGER, &linger, sizeof linger);
  // ZeroMQ allocates a frame as its peer announces it: the bound keeps a
  // peer from choosing the size.
  const int64_t maxmsg = static_cast<int64_t>(std::max<size_t>(max_block, ZmqBlockHeader::kBytes));
  zmq_setsockopt(_sock, ZMQ_MAXMSGSIZE, &maxmsg, sizeof maxmsg);
  // Whether a sender is still there tells a paused front-end (connected,
  // waited for) from one that went away.
  const std::string addr = "inproc://quarn-source-monitor-" + std::to_string(g_sourceMonitors.fetch_add(1));
  if (zmq_socket_monitor(_sock, addr.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) == 0) {
    _monitor = zmq_socket(ctx, ZMQ_PAIR);
    // Room for many events between two looks: ZeroMQ's I/O thread waits to
    // hand each one over.
    const int room = 100000;
    if (_monitor) zmq_setsockopt(_monitor, ZMQ_RCVHWM, &room, sizeof room);
    if (_monitor && zmq_connect(_monitor, addr.c_str()) != 0) {
      zmq_close(_monitor);
      _monitor = nullptr;
    }
  }
  for (const std::string& ep : binds) {
    if (zmq_bind(_sock, ep.c_str()) != 0) {
      const std::string why = zmq_strerror(zmq_errno());
      if (_monitor) {
        zmq_socket_monitor(_sock, nullptr, 0);
        zmq_close(_monitor);
      }
      zmq_close(_sock);
      _sock = nullptr;
      throw std::runtime_error("cannot bind " + ep + ": " + why);
    }
    char last[512];
    size_t n = sizeof last;
    if (zmq_getsockopt(_sock, ZMQ_LAST_ENDPOINT, last, &n) == 0)
      _bound.push_back(last);
    else
      _bound.push_back(ep);
  }
}

ZmqSource::~ZmqSource() {
  DAQmanager::theDAQmanager()->deleteModule(this);
  detail::NoCancel nc;
  // The events end before their reader goes (see the sink).
  if (_monitor && _sock) zmq_socket_monitor(_sock, nullptr, 0);
  if (_monitor) zmq_close(_monitor);
  if (_sock) zmq_close(_sock);
}

size_t ZmqSource::peers() {
  if (!_monitor) return 1;  // without events, never judged gone by them
  detail::NoCancel nc;
  for (;;) {
    zmq_msg_t ev;
    zmq_msg_init(&ev);
    if (zmq_msg_recv(&ev, _monitor, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&ev);
      break;
    }
    // The event frame: code u16, value u32 (the connection's descriptor).
    const unsigned char* p = static_cast<unsigned char*>(zmq_msg_data(&ev));
    const bool whole = zmq_msg_size(&ev) >= 6;
    const unsigned code = whole ? get16(p) : 0;
    const int fd = whole ? static_cast<int>(get32(p + 2)) : -1;
    const bool more = zmq_msg_more(&ev);
    zmq_msg_close(&ev);
    if (more) {
      zmq_msg_t ep;
      zmq_msg_init(&ep);
      zmq_msg_recv(&ep, _monitor, 0);
      zmq_msg_close(&ep);
    }
    if (code == ZMQ_EVENT_ACCEPTED) _peers.insert(fd);
    if (code == ZMQ_EVENT_DISCONNECTED) _peers.erase(fd);
  }
  return _peers.size();
}

int ZmqSource::receive(ZmqBlockHeader& h, std::vector<char>& payload) {
  detail::NoCancel nc;
  unsigned char head[ZmqBlockHeader::kBytes + 1];
  const int n = zmq_recv(_sock, head, sizeof head, ZMQ_DONTWAIT);
  if (n < 0) return 0;
  int more = 0;
  size_t ml = sizeof more;
  zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
  // A header of another source on this one's socket would be filed under
  // the wrong source.
  const bool ok = ZmqBlockHeader::decode(head, static_cast<size_t>(n), h) &&
                  (h.kind == ZmqBlockHeader::Data) == (more != 0) && h.source == _source;
  if (!ok || !more) {
    // Whatever else belongs to a malformed message goes with it.
    drain(_sock);
    return ok ? 1 : -1;
  }
  // The frame as ZeroMQ received it (bounded by the socket's largest
  // message): its size, not the header's word, says what is allocated.
  zmq_msg_t body;
  zmq_msg_init(&body);
  const int got = zmq_msg_recv(&body, _sock, 0);
  const bool bad = got < 0 || zmq_msg_size(&body) != h.length || zmq_msg_more(&body);
  if (!bad) {
    const char* d = static_cast<const char*>(zmq_msg_data(&body));
    payload.assign(d, d + zmq_msg_size(&body));
  }
  zmq_msg_close(&body);
  if (got >= 0) drain(_sock);
  return bad ? -1 : 1;
}

}  // namespace Quarn
