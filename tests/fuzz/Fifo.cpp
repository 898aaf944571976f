// Sequences of buffer operations (write with and without force, read, reset,
// resize, wait for data, with any counts) against a model: a byte queue and
// a capacity that doubles to the next power of two, up to the ceiling. No
// reader thread: write feeds the buffer, and read is called only when the
// model holds bytes, so nothing blocks. Every operation is followed by a
// check of size, emptiness, free space and bytes held.
#include <quarn/Fifo.h>
#include <quarn/logger.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

using Quarn::Fifo;

namespace {

constexpr uint64_t kCeiling = 524288;
// Initial sizes stay below this, so no successful write needs more source
// bytes than the pattern holds.
constexpr unsigned kMaxInitial = 1u << 20;
constexpr size_t kPatternSize = kMaxInitial + 4096;

uint64_t pow2_at_least(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The bytes held are bytes[head..]: appends and takes are bulk copies.
struct Model {
  uint64_t capacity;
  std::vector<char> bytes;
  size_t head = 0;

  size_t held() const { return bytes.size() - head; }
  bool empty() const { return held() == 0; }
  uint64_t room() const { return capacity - held(); }
  void clear() {
    bytes.clear();
    head = 0;
  }
  void append(const char* p, size_t n) {
    if (head > (1u << 16) && head * 2 > bytes.size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(head));
      head = 0;
    }
    bytes.insert(bytes.end(), p, p + n);
  }
  void grow(uint64_t count) {
    if (count == 0) return;
    uint64_t next = pow2_at_least(capacity + count);
    if (next <= kCeiling) capacity = next;
  }
};

[[noreturn]] void fail(const char* what, long long got, long long want) {
  std::fprintf(stderr, "%s: got %lld, expected %lld\n", what, got, want);
  std::abort();
}

void expect(const char* what, long long got, long long want) {
  if (got != want) fail(what, got, want);
}

void check_state(Fifo& f, const Model& m) {
  expect("size", f.size(), static_cast<long long>(m.capacity));
  expect("empty", f.empty(), m.empty());
  expect("space_left", f.space_left(), static_cast<long long>(m.room()));
  expect("data_available", f.data_available(), static_cast<long long>(m.held()));
}

const std::vector<char>& pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kPatternSize);
    uint32_t x = 2463534242u;
    for (char& c : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return v;
  }();
  return p;
}

// A count of any kind: small, large, any int at all, or near the free space,
// where the off-by-one edges are.
int pick_count(FuzzedDataProvider& in, const Model& m) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<int>(-2, 64);
    case 1: return in.ConsumeIntegralInRange<int>(0, 1 << 20);
    case 2: return in.ConsumeIntegral<int>();
    default: return static_cast<int>(m.room()) + in.ConsumeIntegralInRange<int>(-2, 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Short reads and refused writes are logged: keep the log sinks aside
  // (still reachable) so the run is not slowed by its own messages.
  static std::vector<Quarn::StreamItem*> parked;
  Quarn::StreamList* sinks = Quarn::Logger::instance().streams();
  sinks->acquire();
  parked.assign(sinks->begin(), sinks->end());
  sinks->clear();
  sinks->release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned initial = in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned>(0, 64)
                                            : in.ConsumeIntegralInRange<unsigned>(0, kMaxInitial - 1);
  Fifo f(initial);
  // Kept across runs, so their storage is not paged in again every time.
  static Model m;
  static std::vector<char> out;
  m.capacity = pow2_at_least(initial);
  m.clear();
  check_state(f, m);

  const std::vector<char>& src = pattern();
  size_t offset = 0;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {  // write
        const bool force = in.ConsumeBool();
        const int count = pick_count(in, m);
        offset = (offset + 1) % 4096;
        int want = 0;
        if (count > 0) {
          const uint64_t n = static_cast<uint64_t>(count);
          if (m.room() <= n && force) m.grow(n);
          if (m.room() > n) {
            m.append(src.data() + offset, n);
            want = count;
          }
        }
        expect("write", f.write(src.data() + offset, count, force), want);
        break;
      }
      case 1: {  // read, only when something is held: an empty buffer blocks
        if (m.empty()) break;
        const int count = pick_count(in, m);
        const size_t want = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), m.held());
        out.resize(want > 0 ? want : 1);
        expect("read", f.read(out.data(), count), static_cast<long long>(want));
        if (want && std::memcmp(out.data(), m.bytes.data() + m.head, want) != 0) fail("bytes read", 0, 0);
        m.head += want;
        break;
      }
      case 2:  // reset
        f.reset();
        m.clear();
        break;
      case 3: {  // resize, never shrinking
        unsigned sz;
        if (in.ConsumeBool())
          sz = in.ConsumeIntegral<unsigned>();
        else
          sz = static_cast<unsigned>(m.capacity) + in.ConsumeIntegralInRange<unsigned>(0, 1024) - 512;
        f.resize(sz);
        if (sz > m.capacity) m.grow(std::min<uint64_t>(sz - m.capacity, INT_MAX));
        break;
      }
      default: {  // wait for data: at once when held, else a time-out of 1 us
        expect("wait_for_data", f.wait_for_data(1), static_cast<long long>(m.held()));
        break;
      }
    }
    check_state(f, m);
  }
  return 0;
}
