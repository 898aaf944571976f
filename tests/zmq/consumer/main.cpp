// Builds one event from two sources with the installed library: the headers,
// the stream format and the assembler reach a program outside the tree.
#include <quarn/zmq/EventBuilder.h>

#include <iostream>

int main() {
  Quarn::EventAssembler::Options o;
  o.sources = {1, 2};
  size_t built = 0;
  Quarn::EventAssembler a(o, [&built](const char*, size_t, bool complete) { built += complete; });
  a.begin(1);
  for (uint32_t s : {1u, 2u}) {
    Quarn::ZmqBlockHeader h;
    h.kind = Quarn::ZmqBlockHeader::BeginOfRun;
    h.source = s;
    h.run = 3;
    a.add(s - 1, h, {}, 0.0);
    h.kind = Quarn::ZmqBlockHeader::Data;
    h.length = 4;
    a.add(s - 1, h, std::vector<char>(4, 'x'), 0.0);
  }
  std::cout << "zmq consumer built " << built << " event\n";
  return built == 1 ? 0 : 1;
}
