// The ZeroMQ transport's rows of the score. Every side sends the same
// messages (the 20-byte header frame, then the block) over ipc:// to a PULL
// peer that drains them in a thread of its own; the baseline is the bare
// loop of zmq_send calls on a PUSH socket with the sink's socket options.
// The judged baseline's socket shares the peer's context, so one I/O thread
// carries both ends of the connection; the row shown beside it gives the
// loop a context of its own and the kernel send buffer the sink gives its
// ipc connections (ZeroMQ sizes tcp ones only), as the sink has.
#include <quarn/DAQmanager.h>
#include <quarn/zmq/EventBuilder.h>
#include <quarn/zmq/ZmqSink.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/UnixPeers.h"
#include "score.h"

using namespace Quarn;

namespace {

std::string scratch(const char* what) {
  static int n = 0;
  return (std::filesystem::temp_directory_path() /
          ("quarn-score-zmq-" + std::to_string(::getpid()) + "-" + what + std::to_string(++n)))
      .string();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Receives count data messages (and any markers) on endpoint, in a thread.
class Drain {
 public:
  Drain(void* ctx, const std::string& endpoint, unsigned count) {
    _sock = zmq_socket(ctx, ZMQ_PULL);
    zmq_bind(_sock, endpoint.c_str());
    _t = std::thread([this, count] {
      std::vector<char> buf(1 << 17);
      unsigned got = 0;
      while (got < count) {
        zmq_recv(_sock, buf.data(), 64, 0);
        int more = 0;
        size_t ml = sizeof more;
        zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
        if (!more) continue;  // a marker
        zmq_recv(_sock, buf.data(), buf.size(), 0);
        ++got;
      }
    });
  }
  ~Drain() {
    _t.join();
    zmq_close(_sock);
  }

 private:
  void* _sock;
  std::thread _t;
};

// Blocks per second through the sink.
double sinkRate(size_t bytes, unsigned count) {
  void* ctx = zmq_ctx_new();
  const std::string ep = "ipc://" + scratch("sink");
  double rate = 0;
  {
    auto drain = std::make_unique<Drain>(ctx, ep, count);
    ZmqSink::Options o;
    o.endpoints = {ep};
    o.source = 1;
    ZmqSink sink(DAQid("score-sink"), o);
    std::vector<char> block(bytes, 'q');
    const auto t0 = std::chrono::steady_clock::now();
    sink.beginRun(1);
    for (unsigned e = 0; e < count; ++e) sink.send(e, block.data(), block.size());
    sink.endRun();
    // Until the peer has everything: both sides are timed the same way.
    drain.reset();
    rate = count / seconds_since(t0);
  }
  zmq_ctx_term(ctx);
  return rate;
}

// Sizes the kernel send buffer of this process's connection to an ipc://
// endpoint, once ZeroMQ's I/O thread has made it (within a second).
void sizeConnection(const std::string& endpoint, int bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<int> fds = quarn_test::socketsConnectedTo(endpoint);
    if (!fds.empty()) {
      setsockopt(fds.front(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The same messages with zmq_send on a bare PUSH socket: in the peer's
// context, or in one of its own with the sink's kernel send buffer.
double bareRate(size_t bytes, unsigned count, bool ownContext = false) {
  void* ctx = zmq_ctx_new();
  void* pushCtx = ownContext ? zmq_ctx_new() : ctx;
  const std::string ep = "ipc://" + scratch("bare");
  double rate = 0;
  {
    auto drain = std::make_unique<Drain>(ctx, ep, count);
    void* push = zmq_socket(pushCtx, ZMQ_PUSH);
    const int hwm = 1000, sndbuf = 256 << 10, linger = -1;
    zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(push, ZMQ_SNDBUF, &sndbuf, sizeof sndbuf);
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
    zmq_connect(push, ep.c_str());
    if (ownContext) sizeConnection(ep, sndbuf);
    std::vector<char> block(bytes, 'q');
    unsigned char head[ZmqBlockHeader::kBytes] = {};
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned e = 0; e < count; ++e) {
      ZmqBlockHeader h;
      h.event = e;
      h.length = static_cast<uint32_t>(bytes);
      h.encode(head);
      zmq_send(push, head, sizeof head, ZMQ_SNDMORE);
      zmq_send(push, block.data(), block.size(), 0);
    }
    drain.reset();
    rate = count / seconds_since(t0);
    zmq_close(push);
  }
  if (pushCtx != ctx) zmq_ctx_term(pushCtx);
  zmq_ctx_term(ctx);
  return rate;
}

// Built events per second out of the event builder, run by the framework's
// loop, from k sinks sending count blocks each in threads of their own; the
// built events go to raw files, so zlib is not what is measured.
double builderEvents(size_t bytes, unsigned count, unsigned k) {
  const std::string dir = scratch("built");
  std::filesystem::create_directories(dir);
  double rate = 0;
  {
    std::vector<std::unique_ptr<ZmqSource>> sources;
    std::vector<ZmqSource*> raw;
    std::vector<std::string> eps;
    for (uint32_t s = 1; s <= k; ++s) {
      eps.push_back("ipc://" + dir + "/s" + std::to_string(s));
      sources.emplace_back(new ZmqSource(DAQid("score-source" + std::to_string(s)), s, {eps.back()}));
      raw.push_back(sources.back().get());
    }
    EventBuilder::Options o;
    o.dir = dir;
    o.compress = false;
    o.max_file_bytes = 0;
    EventBuilder builder(DAQid("score-builder"), o, raw);
    DAQmanager* mgr = DAQmanager::theDAQmanager();
    mgr->set_trigger(builder.trigger());
    mgr->StartRun(DAQmanager::Loop);
    const auto t0 = std::chrono::steady_clock::now();
    mgr->startRunManager(&builder);
    std::vector<std::thread> senders;
    for (uint32_t s = 1; s <= k; ++s)
      senders.emplace_back([&, s] {
        ZmqSink::Options so;
        so.endpoints = {eps[s - 1]};
        so.source = s;
        ZmqSink sink(DAQid("score-sink" + std::to_string(s)), so);
        std::vector<char> block(bytes, 'q');
        sink.beginRun(1);
        for (unsigned e = 0; e < count; ++e) sink.send(e, block.data(), block.size());
        sink.endRun();
      });
    for (std::thread& t : senders) t.join();
    while (builder.get_status().n_trigger() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    rate = count / seconds_since(t0);
    mgr->stopRunManager(&builder);
    mgr->StopRun();
    mgr->set_trigger(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rate;
}

}  // namespace

void addZmqPairings(std::vector<Pairing>& table) {
  table.push_back({"sink, 64 B blocks", "bare ZeroMQ PUSH loop, same messages", [] { return sinkRate(64, 400000); },
                   [] { return bareRate(64, 400000); }, 0.8, ">= 0.8", "blocks/s"});
  table.push_back({"sink, 64 KiB blocks", "bare ZeroMQ PUSH loop, same messages", [] { return sinkRate(65536, 20000); },
                   [] { return bareRate(65536, 20000); }, 0.8, ">= 0.8", "blocks/s"});
  table.push_back({"sink, 64 KiB blocks", "bare loop, own context, same kernel buffer",
                   [] { return sinkRate(65536, 20000); }, [] { return bareRate(65536, 20000, true); }, none, "-",
                   "blocks/s"});
  // Bytes of blocks in: the builder takes three per event, the bare loop
  // sends one per message.
  table.push_back({"builder, three sources, 4 KiB blocks in, raw files", "bare ZeroMQ PUSH loop, one source",
                   [] { return 3.0 * 4096 * builderEvents(4096, 100000, 3); },
                   [] { return 4096.0 * bareRate(4096, 100000); }, 0.5, ">= 0.5", "B/s"});
  // The cost of a built event as sources grow, at the block sizes the
  // builder meets: built events per second against one bare loop carrying
  // all k blocks of each event (its messages per second over k). Shown,
  // not judged. The 64 KiB rows move 512 MB a side whatever k is.
  for (unsigned k : {1u, 3u, 8u}) {
    const std::string n = std::to_string(k) + (k == 1 ? " source" : " sources");
    table.push_back({"builder, " + n + ", 64 B blocks, built events", "bare ZeroMQ PUSH loop, the same blocks",
                     [k] { return builderEvents(64, 100000, k); }, [k] { return bareRate(64, 100000 * k) / k; }, none,
                     "-", "events/s"});
  }
  for (unsigned k : {1u, 3u, 8u}) {
    const std::string n = std::to_string(k) + (k == 1 ? " source" : " sources");
    const unsigned count = 8000 / k;
    table.push_back({"builder, " + n + ", 64 KiB blocks, built events", "bare ZeroMQ PUSH loop, the same blocks",
                     [k, count] { return builderEvents(65536, count, k); },
                     [k, count] { return bareRate(65536, count * k) / k; }, none, "-", "events/s"});
  }
}
