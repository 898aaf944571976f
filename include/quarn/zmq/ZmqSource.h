// One source of an event builder: the module that owns the PULL socket a
// front-end's sink sends to, and reads its messages one at a time. Used from
// the loop's thread only; its run state is read as any module's. Nothing to
// override: the builder reads the socket itself.
#pragma once

#include <quarn/DAQid.h>
#include <quarn/Export.h>
#include <quarn/zmq/PassiveModule.h>
#include <quarn/zmq/ZmqSink.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Quarn {

// One source's stream: a PULL socket bound to the endpoints given. Its run
// state counts the messages received (triggered), the blocks placed in
// events (written) and, as expected, the events seen from any source, so
// the lag is expected minus written; TimeOut while the source is missing.
class QUARN_EXPORT ZmqSource : public PassiveModule {
 public:
  // The largest block a source takes by default: 64 of them and their
  // headers still fit the 32-bit length of a built event.
  static constexpr size_t kMaxBlock = 16u << 20;

  // Binds every endpoint ("tcp://127.0.0.1:*" picks a free port); throws
  // std::runtime_error when one cannot be bound. rcvhwm bounds the messages
  // queued (and so what pushes back to the senders), rcvbuf the kernel's
  // buffer (0: the system's); a frame beyond max_block bytes ends its
  // connection before anything is allocated for it.
  ZmqSource(const DAQid& id, uint32_t source, const std::vector<std::string>& binds, int rcvhwm = 256,
            int rcvbuf = 256 << 10, size_t max_block = kMaxBlock);
  ~ZmqSource() override;

  uint32_t source() const { return _source; }
  // The endpoints as bound, ports filled in.
  const std::vector<std::string>& endpoints() const { return _bound; }
  void* socket() { return _sock; }
  // One message without waiting: 1 read, 0 none there, -1 malformed (read
  // and discarded: not a header of this version, a header of another
  // source, a block whose frame is not the length its header says, or
  // frames beyond). Loop thread only.
  int receive(ZmqBlockHeader& h, std::vector<char>& payload);
  // Senders connected now, from the socket's connection events read
  // without waiting. Loop thread only.
  size_t peers();

  // No hooks of its own, and no blocks handed out: the builder reads the
  // socket itself, in batches.

 private:
  uint32_t _source;
  void* _sock = nullptr;
  void* _monitor = nullptr;  // connection events of _sock
  std::set<int> _peers;      // descriptors of the connections accepted
  std::vector<std::string> _bound;
};

}  // namespace Quarn
