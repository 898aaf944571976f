// The sink against a PULL peer in this process: the header, both flows, the
// run markers, a stop or a cancellation ending a blocked send, the kernel's
// buffer of ipc connections, and builders that are not there yet or go away
// and come back.
#include <quarn/RunManager.h>
#include <quarn/Thread.h>
#include <quarn/zmq/ZmqSink.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../support/UnixPeers.h"
#include "TestSupport.h"

using namespace Quarn;
using quarn_test::eventually;
using quarn_test::TempDir;

namespace {

// A PULL peer with a context of its own: the test's side of the wire.
class Peer {
 public:
  explicit Peer(const std::string& endpoint) : _ctx(zmq_ctx_new()) {
    _sock = zmq_socket(_ctx, ZMQ_PULL);
    const int linger = 0;
    zmq_setsockopt(_sock, ZMQ_LINGER, &linger, sizeof linger);
    EXPECT_EQ(zmq_bind(_sock, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
  }
  ~Peer() {
    close();
    zmq_ctx_term(_ctx);
  }
  // Goes away at once: what is queued here is lost, as with a builder that ends.
  void close() {
    if (_sock) zmq_close(_sock);
    _sock = nullptr;
  }
  // One message within ms: header and block (empty for a marker).
  bool next(ZmqBlockHeader& h, std::string& block, int ms = 20000) {
    zmq_pollitem_t item = {_sock, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, ms) <= 0) return false;
    unsigned char head[64];
    const int n = zmq_recv(_sock, head, sizeof head, 0);
    EXPECT_TRUE(ZmqBlockHeader::decode(head, static_cast<size_t>(n), h));
    int more = 0;
    size_t ml = sizeof more;
    zmq_getsockopt(_sock, ZMQ_RCVMORE, &more, &ml);
    block.clear();
    if (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      zmq_msg_recv(&m, _sock, 0);
      block.assign(static_cast<char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
      zmq_msg_close(&m);
    }
    return true;
  }

 private:
  void* _ctx;
  void* _sock = nullptr;
};

std::string blockOf(uint32_t event, size_t size) {
  std::string b(size, '\0');
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>(event * 31 + i);
  return b;
}

ZmqSink::Options options(const std::string& endpoint, ZmqSink::Flow flow = ZmqSink::Block, int hwm = 1000) {
  ZmqSink::Options o;
  o.endpoints = {endpoint};
  o.source = 42;
  o.flow = flow;
  o.hwm = hwm;
  o.linger_ms = 0;
  return o;
}

// ---- the header -------------------------------------------------------------

TEST(ZmqBlockHeader, EncodesLittleEndianAndRefusesWhatIsNotOne) {
  ZmqBlockHeader h;
  h.kind = ZmqBlockHeader::EndOfRun;
  h.source = 0x01020304;
  h.run = 5;
  h.event = 0xA0B0C0D0;
  h.length = 7;
  unsigned char b[ZmqBlockHeader::kBytes];
  h.encode(b);
  const unsigned char want[] = {0x51, 0x5A, 1, 2, 4, 3, 2, 1, 5, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0, 7, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, want, sizeof want), 0);
  ZmqBlockHeader back;
  ASSERT_TRUE(ZmqBlockHeader::decode(b, sizeof b, back));
  EXPECT_EQ(back.kind, h.kind);
  EXPECT_EQ(back.source, h.source);
  EXPECT_EQ(back.run, h.run);
  EXPECT_EQ(back.event, h.event);
  EXPECT_EQ(back.length, h.length);

  struct Bad {
    const char* what;
    size_t at;
    unsigned char value;
  } bad[] = {{"magic", 0, 0x52}, {"version", 2, 2}, {"kind", 3, 3}};
  for (const Bad& c : bad) {
    unsigned char x[sizeof b];
    std::memcpy(x, b, sizeof b);
    x[c.at] = c.value;
    EXPECT_FALSE(ZmqBlockHeader::decode(x, sizeof x, back)) << c.what;
  }
  EXPECT_FALSE(ZmqBlockHeader::decode(b, sizeof b - 1, back)) << "short";
  EXPECT_FALSE(ZmqBlockHeader::decode(nullptr, sizeof b, back)) << "null";
}

// ---- flows and markers ----------------------------------------------------------

TEST(ZmqSink, BlockFlowSendsEveryBlockBetweenTheMarkers) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("b");
  Peer peer(ep);
  ZmqSink sink("sink", options(ep));
  ASSERT_TRUE(sink.beginRun(3));
  for (uint32_t e = 0; e < 300; ++e) {
    const std::string b = blockOf(e, e % 2 ? 64 : 65536);
    ASSERT_TRUE(sink.send(e, b.data(), b.size()));
  }
  ASSERT_TRUE(sink.endRun());
  ZmqBlockHeader h;
  std::string block;
  ASSERT_TRUE(peer.next(h, block));
  EXPECT_EQ(h.kind, ZmqBlockHeader::BeginOfRun);
  EXPECT_EQ(h.run, 3u);
  EXPECT_EQ(h.source, 42u);
  for (uint32_t e = 0; e < 300; ++e) {
    ASSERT_TRUE(peer.next(h, block));
    ASSERT_EQ(h.kind, ZmqBlockHeader::Data);
    EXPECT_EQ(h.event, e);
    EXPECT_EQ(h.run, 3u);
    EXPECT_EQ(h.length, block.size());
    EXPECT_EQ(block, blockOf(e, e % 2 ? 64 : 65536));
  }
  ASSERT_TRUE(peer.next(h, block));
  EXPECT_EQ(h.kind, ZmqBlockHeader::EndOfRun);
  EXPECT_EQ(h.event, 300u);  // the count of blocks sent
  EXPECT_EQ(sink.sent(), 300u);
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(sink.get_status().n_trigger(), 300u);
  EXPECT_EQ(sink.get_status().n_written(), 300u);
}

// Without a builder only the queue's worth goes; the rest is counted, and
// exactly what was counted as sent arrives once one is there.
TEST(ZmqSink, DropFlowCountsWhatFindsNoRoom) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("d");
  ZmqSink sink("sink", options(ep, ZmqSink::Drop, 20));
  sink.beginRun(1);
  const std::string b = blockOf(1, 64);
  for (uint32_t e = 0; e < 500; ++e) sink.send(e, b.data(), b.size());
  EXPECT_EQ(sink.sent() + sink.dropped(), 500u);
  EXPECT_GT(sink.dropped(), 0u);
  EXPECT_GE(sink.sent(), 1u);
  EXPECT_EQ(sink.get_status().n_trigger(), 500u);
  EXPECT_EQ(sink.get_status().n_written(), sink.sent());
  Peer peer(ep);
  ZmqBlockHeader h;
  std::string block;
  uint64_t data = 0;
  while (data < sink.sent() && peer.next(h, block))
    if (h.kind == ZmqBlockHeader::Data) ++data;
  while (peer.next(h, block, 300))
    if (h.kind == ZmqBlockHeader::Data) ++data;
  EXPECT_EQ(data, sink.sent());
}

// A send blocked for want of room ends on interrupt() and on the run
// manager's stop request, as StopRun raises it.
TEST(ZmqSink, StopEndsABlockedSend) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("s");
  struct Case {
    const char* what;
    bool byRunManager;
  } cases[] = {{"interrupt", false}, {"stop request", true}};
  for (const Case& c : cases) {
    RunManager rm(DAQid(std::string("rm-") + (c.byRunManager ? "stop" : "int")));
    ZmqSink sink("sink", options(ep, ZmqSink::Block, 5));
    sink.follow(&rm);
    sink.beginRun(1);
    const std::string b = blockOf(2, 64);
    std::atomic<bool> done{false};
    std::thread t([&] {
      while (sink.send(0, b.data(), b.size())) {
      }
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << c.what;
    if (c.byRunManager)
      rm.PrepareToStop(true);
    else
      sink.interrupt();
    EXPECT_TRUE(eventually([&] { return done.load(); })) << c.what;
    t.join();
    EXPECT_EQ(sink.dropped(), 1u) << c.what;
    rm.deleteModule(&sink);
  }
}

// The loop's thread is stopped by cancellation: a send waiting for a
// builder that never comes ends with it. Should it not, the watchdog ends
// the send by interrupt() and the test fails instead of hanging.
TEST(ZmqSink, CancellationEndsABlockedSend) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("c");
  ZmqSink sink("sink", options(ep, ZmqSink::Block, 5));
  sink.beginRun(1);
  // run() has no local with a destructor: under the address sanitizer its
  // clean-up would meet the red zones of the unwound frames before Thread's
  // own catch clears them.
  struct Sender : Thread {
    explicit Sender(ZmqSink& s) : sink(s) {}
    ZmqSink& sink;
    const std::string block = blockOf(4, 64);
    std::atomic<bool> returned{false};
    void run() override {
      while (sink.send(0, block.data(), block.size())) {
      }
      returned = true;
    }
  } sender(sink);
  sender.start();
  ASSERT_TRUE(eventually([&] { return sink.sent() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(sender.returned);  // waiting for room
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return stopped.load(); })) sink.interrupt();
  });
  sender.stop();
  stopped = true;
  watchdog.join();
  EXPECT_FALSE(sender.returned) << "the send ended by interrupt(), not by the cancellation";
  EXPECT_EQ(sink.dropped(), 0u);
}

// ---- the kernel's buffer of ipc connections ----------------------------------------

int procInt(const char* path) {
  std::ifstream in(path);
  int v = -1;
  in >> v;
  return v;
}

// This process's connected stream socket whose peer is endpoint's path (the
// sink's side; the peer's accepted socket has no peer name), other than the
// socket with inode other: its send buffer as the kernel reports it.
struct Connection {
  ino_t inode = 0;
  int sndbuf = -1;
};
Connection connectionTo(const std::string& endpoint, ino_t other = 0) {
  for (const int fd : quarn_test::socketsConnectedTo(endpoint)) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_ino == other) continue;
    Connection c;
    c.inode = st.st_ino;
    socklen_t l = sizeof c.sndbuf;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &c.sndbuf, &l);
    return c;
  }
  return {};
}

// ZeroMQ sizes the kernel's buffers of tcp connections only: the sink gives
// its ipc connections its send buffer itself, the first one and the one
// after a reconnection alike, with or without kept messages; with sndbuf 0
// they keep the system's. (The kernel reports twice the size asked for.)
TEST(ZmqSink, IpcConnectionsGetTheSendBuffer) {
  const int systems = procInt("/proc/sys/net/core/wmem_default");
  ASSERT_GT(systems, 0);
  struct Case {
    const char* what;
    bool abstract;
    int sndbuf;
    size_t resend;
    int want;
  } cases[] = {
      {"a path, messages kept", false, 150000, 65536, 300000},
      {"a path, nothing kept", false, 150000, 0, 300000},
      {"the abstract namespace", true, 150000, 65536, 300000},
      {"sndbuf 0", false, 0, 65536, systems},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ep = c.abstract ? "ipc://@quarn-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n)
                                      : "ipc://" + dir.file("sb");
    ZmqSink::Options o = options(ep, ZmqSink::Drop);
    o.sndbuf = c.sndbuf;
    o.resend_messages = c.resend;
    ZmqSink sink("sink", o);
    sink.beginRun(1);
    const std::string b = blockOf(5, 64);
    Connection now;
    auto sized = [&](ino_t other) {
      return eventually([&] {
        for (int i = 0; i < 64; ++i) sink.send(0, b.data(), b.size());
        now = connectionTo(ep, other);
        return now.inode != 0 && now.sndbuf == c.want;
      });
    };
    auto peer = std::make_unique<Peer>(ep);
    ASSERT_TRUE(sized(0)) << c.what << ": " << now.sndbuf;
    const ino_t first = now.inode;
    peer.reset();
    peer = std::make_unique<Peer>(ep);
    ASSERT_TRUE(sized(first)) << c.what << ", reconnected: " << now.sndbuf;
    for (int i = 0; i < 1000; ++i) sink.send(0, b.data(), b.size());
    EXPECT_EQ(connectionTo(ep, first).sndbuf, c.want) << c.what << ", later";
  }
}

// ---- builders that come and go ------------------------------------------------------

// The builder appears only after the sender has filled its queue and
// waits: nothing is lost, and everything arrives in order.
TEST(ZmqSink, BuilderAbsentAtFirstLosesNothing) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("late");
  ZmqSink sink("sink", options(ep, ZmqSink::Block, 50));
  const uint32_t n = 3000;
  std::thread t([&] {
    sink.beginRun(9);
    for (uint32_t e = 0; e < n; ++e) {
      const std::string b = blockOf(e, 100);
      sink.send(e, b.data(), b.size());
    }
    sink.endRun();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(sink.sent(), n);
  Peer peer(ep);
  ZmqBlockHeader h;
  std::string block;
  uint32_t next = 0;
  bool ended = false;
  while (!ended && peer.next(h, block)) {
    if (h.kind == ZmqBlockHeader::EndOfRun) ended = true;
    if (h.kind != ZmqBlockHeader::Data) continue;
    if (h.event != next || block != blockOf(next, 100)) {
      ADD_FAILURE() << "block " << h.event << " where " << next << " was due, or damaged";
      break;
    }
    ++next;
  }
  sink.interrupt();  // a sender still waiting once the peer gave up
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(next, n);
  EXPECT_EQ(sink.dropped(), 0u);
}

// The builder goes away mid-stream, losing what it held, and another one
// comes on the same endpoint: the kept blocks are sent again, so every
// block accepted reaches one of them.
TEST(ZmqSink, BuilderRestartedLosesNoAcceptedBlock) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("restart");
  ZmqSink::Options o = options(ep, ZmqSink::Block, 100);
  ZmqSink sink("sink", o);
  const uint32_t n = 20000;
  std::set<uint32_t> got;
  auto first = std::make_unique<Peer>(ep);
  std::thread t([&] {
    sink.beginRun(2);
    for (uint32_t e = 0; e < n; ++e) {
      const std::string b = blockOf(e, 200);
      sink.send(e, b.data(), b.size());
    }
    sink.endRun();
  });
  ZmqBlockHeader h;
  std::string block;
  while (got.size() < 2000 && first->next(h, block))
    if (h.kind == ZmqBlockHeader::Data) got.insert(h.event);
  first.reset();  // with whatever it had queued
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Peer second(ep);
  bool ended = false;
  while (!ended && second.next(h, block)) {
    if (h.kind == ZmqBlockHeader::EndOfRun) ended = true;
    if (h.kind != ZmqBlockHeader::Data) continue;
    EXPECT_EQ(h.run, 2u);
    EXPECT_EQ(block, blockOf(h.event, 200));
    got.insert(h.event);
  }
  sink.interrupt();
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_GE(sink.resends(), 1u);
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(got.size(), n);
}

// The builder away between two runs and back before the next: what it
// receives again is of the new run only. A run's messages sent again after
// the next run's begin marker would bind the source to the old run there.
TEST(ZmqSink, BuilderBackBetweenRunsGetsNothingOfTheRunBefore) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("between");
  ZmqSink sink("sink", options(ep));
  ZmqBlockHeader h;
  std::string block;
  {
    Peer first(ep);
    sink.beginRun(1);
    for (uint32_t e = 0; e < 10; ++e) {
      const std::string b = blockOf(e, 64);
      ASSERT_TRUE(sink.send(e, b.data(), b.size()));
    }
    sink.endRun();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(first.next(h, block));
    EXPECT_EQ(h.kind, ZmqBlockHeader::EndOfRun);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Peer second(ep);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sink.beginRun(2);
  // Enough sends for the sink to look at its connection events.
  for (uint32_t e = 0; e < 600; ++e) {
    const std::string b = blockOf(e, 64);
    ASSERT_TRUE(sink.send(e, b.data(), b.size()));
  }
  sink.endRun();
  bool ended = false;
  unsigned old = 0;
  while (!ended && second.next(h, block, 5000)) {
    if (h.run != 2) ++old;
    ended = h.kind == ZmqBlockHeader::EndOfRun && h.run == 2;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(old, 0u) << "messages of run 1 sent again in run 2";
  EXPECT_GE(sink.resends(), 1u);
}

// A sink closed right after its run while its builder is still behind:
// closing waits (up to its linger) until the builder has taken everything,
// the end marker included. ZeroMQ alone would drop what its engine still
// held once the kernel's buffer was full.
TEST(ZmqSink, ClosedWhileTheBuilderIsBehindLosesNothing) {
  TempDir dir;
  const std::string ep = "ipc://" + dir.file("behind");
  for (int round = 0; round < 3; ++round) {
    Peer peer(ep);
    const uint32_t n = 20000;
    uint32_t data = 0;
    bool ended = false;
    // A slow builder: a pause every 100 messages.
    std::thread reader([&] {
      ZmqBlockHeader h;
      std::string block;
      for (unsigned k = 0; !ended && peer.next(h, block, 5000); ++k) {
        if (h.kind == ZmqBlockHeader::Data) ++data;
        ended = h.kind == ZmqBlockHeader::EndOfRun;
        if (k % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      ZmqSink::Options o = options(ep);
      o.linger_ms = 30000;
      ZmqSink sink("sink", o);
      sink.beginRun(1);
      for (uint32_t e = 0; e < n; ++e) {
        const std::string b = blockOf(e, 64);
        sink.send(e, b.data(), b.size());
      }
      sink.endRun();
    }  // closed with the peer behind
    reader.join();
    EXPECT_EQ(data, n) << "round " << round;
    EXPECT_TRUE(ended) << "round " << round;
  }
}

}  // namespace
