// A raw PUSH peer with a ZeroMQ context of its own: the sender's side of the
// wire, for messages no front-end sends. One thread at a time; send asserts
// each frame is queued.
#pragma once

#include <quarn/zmq/ZmqSink.h>

#include <gtest/gtest.h>
#include <zmq.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_test {

class Pusher {
 public:
  // linger_ms bounds how long close waits for what is still queued.
  explicit Pusher(const std::string& endpoint, int linger_ms = 5000) : _ctx(zmq_ctx_new()) {
    _sock = zmq_socket(_ctx, ZMQ_PUSH);
    zmq_setsockopt(_sock, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    EXPECT_EQ(zmq_connect(_sock, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
  }
  ~Pusher() {
    close();
    zmq_ctx_term(_ctx);
  }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;
  void close() {
    if (_sock) zmq_close(_sock);
    _sock = nullptr;
  }
  // The frames of one message, as given.
  void send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_GE(zmq_send(_sock, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0), 0);
  }
  // One message of the stream: its header (length: the block's, unless
  // given) and, for data, the block.
  void send(uint8_t kind, uint32_t source, uint32_t run, uint32_t event, const std::string& block = "",
            uint32_t length = 0) {
    Quarn::ZmqBlockHeader h;
    h.kind = kind;
    h.source = source;
    h.run = run;
    h.event = event;
    h.length = length ? length : static_cast<uint32_t>(block.size());
    unsigned char b[Quarn::ZmqBlockHeader::kBytes];
    h.encode(b);
    std::vector<std::string> frames{std::string(reinterpret_cast<const char*>(b), sizeof b)};
    if (kind == Quarn::ZmqBlockHeader::Data) frames.push_back(block);
    send(frames);
  }

 private:
  void* _ctx;
  void* _sock;
};

}  // namespace quarn_test
