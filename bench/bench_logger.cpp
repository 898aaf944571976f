// Cost of one log line from stream creation to the sinks, with the standard
// output sink replaced by one that discards.
#include <quarn/logger.h>

#include <benchmark/benchmark.h>

namespace {

class Discard : public Quarn::StreamItem {
 public:
  int write(const char*, size_t sz) override { return static_cast<int>(sz); }
  int flush() override { return 0; }
  int close() override { return 0; }
};

void useDiscardingSink() {
  static bool done = false;
  if (done) return;
  done = true;
  Quarn::StreamList* l = Quarn::Logger::instance().streams();
  l->acquire();
  for (Quarn::StreamItem* s : *l) delete s;  // the standard-output sink; not closed
  l->clear();
  l->push_back(new Discard);
  l->release();
}

void BM_LogOneLine(benchmark::State& state) {
  useDiscardingSink();
  for (auto _ : state) {
    Quarn::ostream os;
    os << Quarn::loglevel(Quarn::Log::error) << "event " << 12345 << " lost" << std::endl;
  }
}
BENCHMARK(BM_LogOneLine)->Threads(1)->Threads(4);

void BM_LogThreeLines(benchmark::State& state) {
  useDiscardingSink();
  for (auto _ : state) {
    Quarn::ostream os;
    os << Quarn::loglevel(Quarn::Log::warning) << "first\nsecond\nthird\n" << std::flush;
  }
}
BENCHMARK(BM_LogThreeLines);

}  // namespace
