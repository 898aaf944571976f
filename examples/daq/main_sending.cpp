// quarn_daq_serve where the ZeroMQ transport is: the served demo (see
// main_served.cpp) that can also send its records to event builders.
//
//   quarn_daq_serve --serve ... --send ENDPOINT [--send ...] [--source ID]
//                   [--drop] [--no-files]
//
// --send sends each served run's records through a sink, module "sink", to
// the event builders at the endpoints given (tcp://HOST:PORT, ipc://PATH),
// each with the event number of its record, from source ID (default 1), as
// well as writing the files; --no-files only sends. The sink waits for room
// unless --drop, which counts and drops what finds none (the sink's
// triggered minus written, and with --no-files the run manager's too).
// Without --send it serves, runs and checks as main_served.cpp says.
#include <quarn/zmq/ZmqSink.h>

#include <exception>
#include <iostream>
#include <memory>

#include "DaqRunManager.h"
#include "Files.h"
#include "Options.h"
#include "PlainRun.h"
#include "Record.h"
#include "Serve.h"
#include "Verify.h"

using namespace quarn_daq;

namespace {

// Hands each record to the sink under the event number its header gives.
class SinkOutput : public RecordOutput {
 public:
  explicit SinkOutput(std::unique_ptr<Quarn::ZmqSink> sink) : _sink(std::move(sink)) {}
  bool send(const char* data, int size) override {
    return _sink->send(header_of(data).number, data, static_cast<size_t>(size));
  }

 private:
  std::unique_ptr<Quarn::ZmqSink> _sink;
};

// The sink to send's endpoints, following rm; null when it cannot be made.
std::unique_ptr<RecordOutput> make_sink(const SendOptions& send, DaqRunManager& rm) {
  Quarn::ZmqSink::Options so;
  so.endpoints = send.endpoints;
  so.source = send.source;
  so.flow = send.drop ? Quarn::ZmqSink::Drop : Quarn::ZmqSink::Block;
  std::unique_ptr<Quarn::ZmqSink> sink;
  try {
    sink = std::make_unique<Quarn::ZmqSink>(Quarn::DAQid("sink"), so);
  } catch (const std::exception& e) {
    std::cerr << "quarn_daq: " << e.what() << "\n";
    return nullptr;
  }
  sink->follow(&rm);
  return std::make_unique<SinkOutput>(std::move(sink));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int status = read_command_line(argc, argv, Build::sending, o);
  if (status >= 0) return status;
  if (o.check_only) return check_directory(o.dir, o.bytes_given ? o.record_bytes : 0, o.run);
  if (!make_directory(o.dir)) return 1;
  if (o.serve_at.empty()) return run_plain(o);
  if (o.send.endpoints.empty()) return serve(o);
  return serve(o, [&o](DaqRunManager& rm) { return make_sink(o.send, rm); });
}
