#include <quarn/Fifo.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "TestSupport.h"

using Quarn::Fifo;
using quarn_test::CaptureFd;
using quarn_test::eventually;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

int put(Fifo& f, const std::string& s, bool force = false) {
  return f.write(s.data(), static_cast<int>(s.size()), force);
}

std::string get(Fifo& f, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  int got = f.read(&s[0], n);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// Reads total bytes in random-sized pieces. An empty buffer is waited for
// with a blocking one-byte read, so a lost wake-up shows as a hang; pieces
// never exceed what is available, so no short-read warning is provoked.
// The largest capacity seen while reading goes to *peak.
std::string consume(Fifo& f, size_t total, unsigned seed, unsigned* peak = nullptr) {
  std::mt19937 gen(seed);
  std::string out;
  out.reserve(total);
  std::string buf(65536, '\0');
  while (out.size() < total) {
    if (peak) *peak = std::max(*peak, f.size());
    int avail = f.data_available();
    int want = 1;
    if (avail > 0) want = std::min(avail, static_cast<int>(gen() % 65536) + 1);
    want = std::min(want, static_cast<int>(total - out.size()));
    int got = f.read(&buf[0], want);
    out.append(buf, 0, static_cast<size_t>(got));
  }
  return out;
}

// Writes s into fd in random-sized pieces.
void produce(int fd, const std::string& s, unsigned seed) {
  std::mt19937 gen(seed);
  size_t done = 0;
  while (done < s.size()) {
    size_t n = std::min<size_t>(s.size() - done, gen() % 20000 + 1);
    ssize_t w = ::write(fd, s.data() + done, n);
    if (w < 0 && errno == EINTR) continue;
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
}

struct Pipe {
  int fds[2];
  Pipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    closeWrite();
    ::close(fds[0]);
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
};

// Reads total bytes with read_available in pieces of 1 to maxPiece bytes
// chosen by a generator seeded with seed, waiting whenever nothing is there.
std::string readInPieces(Quarn::Fifo& f, size_t total, unsigned seed, int maxPiece) {
  std::mt19937 gen(seed);
  std::string got;
  got.reserve(total);
  std::string buf(static_cast<size_t>(maxPiece), '\0');
  while (got.size() < total) {
    const int want =
        std::min(static_cast<int>(gen() % static_cast<unsigned>(maxPiece)) + 1, static_cast<int>(total - got.size()));
    const int n = f.read_available(&buf[0], want);
    if (n == 0) f.wait_for_data(100000);
    got.append(buf, 0, static_cast<size_t>(n));
  }
  return got;
}
}  // namespace

// Runs first, while the process is still small and has no other threads.
TEST(FifoDeathTest, RunningOutOfMemoryWhileGrowingExitsWithStatus1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space and trap failed allocations";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        Fifo f(1024);
        // Large blocks come from fresh mappings, which the limit forbids.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        malloc_trim(0);
        struct rlimit rl;
        getrlimit(RLIMIT_AS, &rl);
        long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::abort();
        std::fclose(statm);
        rl.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        setrlimit(RLIMIT_AS, &rl);
        f.resize(Fifo::max_capacity);
        std::fprintf(stderr, "grew without running out of memory\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "\\*\\*\\*Error \\[void Quarn::Fifo::grow\\(int\\):[0-9]+ .*\\] Ran out of memory");
#endif
}

// A poll that fails (here: more entries than the descriptor limit allows)
// is reported on standard output; the buffer still works through write().
TEST(FifoDeathTest, PollFailureIsReportedAndTheBufferStaysUsable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        std::fflush(stdout);
        ::dup2(out[1], STDOUT_FILENO);
        ::alarm(60);  // a report that never comes fails the test, not hangs it
        Fifo f(16);
        // One ordinary round first, so that nothing but the poll itself
        // needs a descriptor while the limit is 0 (sanitizer run-times
        // open pipes on first use of some checks).
        if (f.attach(out[0]) != 0 || put(f, "warm") != 4 || get(f, 4) != "warm") std::abort();
        f.detach();
        struct rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit rl = saved;
        rl.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &rl);
        if (f.attach(out[0]) != 0) std::abort();
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        setrlimit(RLIMIT_NOFILE, &saved);
        std::fprintf(stderr, "%s\n", line.c_str());
        if (put(f, "still") != 5 || get(f, 5) != "still") std::abort();
        f.detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\*\\*\\*Error \\[virtual void Quarn::FifoThread::run\\(\\):[0-9]+ Invalid argument\\] "
      "error polling for data\n");
}

struct CapacityCase {
  unsigned int requested;
  unsigned int capacity;
};

class FifoCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(FifoCapacity, IsTheNextPowerOfTwoAndEmpty) {
  Fifo f(GetParam().requested);
  EXPECT_EQ(f.size(), GetParam().capacity);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.space_left(), static_cast<int>(GetParam().capacity));
  EXPECT_EQ(f.data_available(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FifoCapacity,
                         ::testing::Values(CapacityCase{0, 1}, CapacityCase{1, 1}, CapacityCase{3, 4},
                                           CapacityCase{1000, 1024}, CapacityCase{1024, 1024}, CapacityCase{1025, 2048},
                                           // Past 2^30 an empty buffer's free space would not
                                           // fit an int, and past 2^31 no power of two fits.
                                           CapacityCase{(1u << 30) + 1, 1u << 30},
                                           CapacityCase{0xFFFFFFFFu, 1u << 30}));

TEST(Fifo, WriteNeedsOneByteToSpareUnlessForced) {
  Fifo f(8);
  EXPECT_EQ(put(f, "12345678"), 0);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(put(f, "1234567"), 7);
  EXPECT_EQ(f.space_left(), 1);
  EXPECT_EQ(put(f, "8"), 0);

  Fifo g(8);
  EXPECT_EQ(put(g, "12345678", true), 8);
  EXPECT_EQ(g.size(), 16u);
  EXPECT_EQ(get(g, 8), "12345678");
}

TEST(Fifo, ForcedWritePastTheCeilingIsRefusedWithAnError) {
  Fifo f(Fifo::max_capacity);
  std::string big(Fifo::max_capacity, 'x');
  CaptureFd out;
  EXPECT_EQ(put(f, big, true), 0);
  std::string text = out.release();
  EXPECT_NE(text.find("ERROR   ] Fifo::write refused to write past the read pointer\n"), std::string::npos) << text;
  EXPECT_EQ(f.size(), Fifo::max_capacity);
  EXPECT_TRUE(f.empty());
  // One byte less fits.
  EXPECT_EQ(f.write(big.data(), static_cast<int>(Fifo::max_capacity) - 1, true),
            static_cast<int>(Fifo::max_capacity) - 1);
}

TEST(Fifo, ResizeOnlyGrowsAndKeepsTheData) {
  Fifo f(1024);
  ASSERT_EQ(put(f, "abc"), 3);
  f.resize(100);
  EXPECT_EQ(f.size(), 1024u);
  f.resize(3000);
  EXPECT_EQ(f.size(), 4096u);
  f.resize(Fifo::max_capacity + 1);
  EXPECT_EQ(f.size(), 4096u);
  EXPECT_EQ(get(f, 3), "abc");
}

// 6 written, 4 read, 5 written into 8 bytes: the data wraps at the end.
class WrappedFifo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(put(f, "ABCDEF"), 6);
    ASSERT_EQ(get(f, 4), "ABCD");
    ASSERT_EQ(put(f, "GHIJK"), 5);
  }
  Fifo f{8};
};

TEST_F(WrappedFifo, ReadsAcrossTheEndInOrder) {
  EXPECT_EQ(f.data_available(), 7);
  EXPECT_EQ(f.space_left(), 1);
  EXPECT_EQ(get(f, 1), "E");
  EXPECT_EQ(get(f, 1), "F");  // exactly the tail: the read position wraps
  EXPECT_EQ(get(f, 5), "GHIJK");
  EXPECT_TRUE(f.empty());
}

TEST_F(WrappedFifo, ReadsAllSevenAtOnce) { EXPECT_EQ(get(f, 7), "EFGHIJK"); }

TEST_F(WrappedFifo, GrowthUnrollsTheDataInOrder) {
  ASSERT_EQ(put(f, "LMNOPQRSTU", true), 10);
  EXPECT_EQ(f.size(), 32u);
  EXPECT_EQ(f.data_available(), 17);
  EXPECT_EQ(get(f, 17), "EFGHIJKLMNOPQRSTU");
  // The storage is usable after the move: fill it to the last free byte.
  std::string fill(31, 'z');
  EXPECT_EQ(put(f, fill), 31);
  EXPECT_EQ(get(f, 31), fill);
}

// A non-blocking read takes what is there, up to count, across the end of
// the storage, and a short result is not worth a warning.
TEST_F(WrappedFifo, ReadAvailableTakesWhatIsHeldSilently) {
  struct Case {
    int count;
    const char* expected;
  };
  CaptureFd out;
  std::string buf(16, '\0');
  for (const Case& c :
       {Case{0, ""}, Case{-1, ""}, Case{1, "E"}, Case{1, "F"}, Case{4, "GHIJ"}, Case{10, "K"}, Case{10, ""}}) {
    int got = f.read_available(&buf[0], c.count);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(std::max(got, 0))), c.expected) << "count " << c.count;
  }
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(out.release(), "");
}

struct ShortReadCase {
  const char* name;
  int drop;  // bytes written and read first, to place the 3 held bytes
  const char* expected;
};

class FifoShortRead : public ::testing::TestWithParam<ShortReadCase> {};

TEST_P(FifoShortRead, ReturnsWhatIsHeldAndWarns) {
  Fifo f(8);
  std::string lead(static_cast<size_t>(GetParam().drop), '.');
  ASSERT_EQ(put(f, lead), GetParam().drop);
  ASSERT_EQ(get(f, GetParam().drop), lead);
  ASSERT_EQ(put(f, "xyz"), 3);
  CaptureFd out;
  EXPECT_EQ(get(f, 10), "xyz");
  std::string text = out.release();
  EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING ] "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Types, FifoShortRead,
    ::testing::Values(ShortReadCase{"contiguous", 2, "***** Fifo::read (type 2) - expect problems 3 != 10\n"},
                      ShortReadCase{"wrapped", 6, "***** Fifo::read (type 5) - expect problems 3 != 10\n"}),
    [](const ::testing::TestParamInfo<ShortReadCase>& i) { return std::string(i.param.name); });

TEST(Fifo, ResetEmptiesAndFreesTheWholeCapacity) {
  Fifo f(8);
  ASSERT_EQ(put(f, "abcde"), 5);
  ASSERT_EQ(get(f, 2), "ab");
  f.reset();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.data_available(), 0);
  EXPECT_EQ(f.space_left(), 8);
  EXPECT_EQ(put(f, "1234567"), 7);
  EXPECT_EQ(get(f, 7), "1234567");
}

TEST(Fifo, WaitForDataReturnsTheBytesAvailableOrZeroOnTimeOut) {
  Fifo f(64);
  EXPECT_EQ(f.wait_for_data(50000), 0);
  std::thread producer([&] {
    Quarn::wait(0.05);
    put(f, "hello");
  });
  EXPECT_EQ(f.wait_for_data(0), 5);  // no limit: returns once the write lands
  producer.join();
  EXPECT_EQ(f.wait_for_data(50000), 5);
}

TEST(Fifo, NonPositiveCountsMoveNothing) {
  Fifo f(8);
  char c = 'q';
  EXPECT_EQ(f.write(&c, 0), 0);
  EXPECT_EQ(f.write(&c, -5, true), 0);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.read(&c, 0), 0);  // returns at once although nothing is held
  EXPECT_EQ(f.read(&c, -1), 0);
}

// A producer writing into a small buffer while the consumer often blocks on
// an empty one: every byte arrives, in order, and no read sleeps for ever.
TEST(Fifo, ProducerAndBlockedConsumerExchangeAStreamExactly) {
  const std::string data = pattern(4 << 20, 7);
  Fifo f(256);
  std::thread producer([&] {
    std::mt19937 gen(11);
    size_t done = 0;
    while (done < data.size()) {
      int n = static_cast<int>(std::min<size_t>(data.size() - done, gen() % 200 + 1));
      if (f.write(data.data() + done, n) == n)
        done += static_cast<size_t>(n);
      else
        std::this_thread::yield();
    }
  });
  std::string got = consume(f, data.size(), 13);
  producer.join();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(f.size(), 256u);
}

TEST(FifoReader, MovesALargePipeStreamByteExact) {
  const std::string data = pattern(16 << 20, 21);
  Pipe p;
  Fifo f(1024);
  EXPECT_FALSE(f.running());
  ASSERT_EQ(f.attach(p.r()), 0);
  EXPECT_TRUE(f.running());
  std::thread writer(produce, p.w(), std::cref(data), 23);
  // The capacity is read while the reader thread may be growing it.
  unsigned peak = 0;
  std::string got = consume(f, data.size(), 29, &peak);
  writer.join();
  EXPECT_TRUE(got == data);
  EXPECT_GT(peak, 1024u);
  EXPECT_LE(peak, Fifo::max_capacity);
  f.detach();
  EXPECT_TRUE(f.running());
}

// The reader thread fills the buffer outside its lock while the consumer
// takes bytes with non-blocking reads and another thread keeps growing the
// storage: growth must wait for a transfer under way, never move the
// bytes from under it.
TEST(FifoReader, NonBlockingConsumerGetsTheStreamWhileTheBufferGrows) {
  // Many short rounds from a small buffer: each meets a dozen growths.
  for (unsigned round = 0; round < 24; ++round) {
    const std::string data = pattern(1 << 20, 43 + round);
    Pipe p;
    Fifo f(64);
    ASSERT_EQ(f.attach(p.r()), 0);
    std::thread writer(produce, p.w(), std::cref(data), 47 + round);
    std::atomic<bool> done{false};
    std::thread grower([&] {
      while (!done.load() && f.size() < Fifo::max_capacity) {
        f.resize(f.size() * 2);
        Quarn::wait(0.0002);
      }
    });
    const std::string got = readInPieces(f, data.size(), 53u + static_cast<unsigned>(round), 4096);
    done = true;
    writer.join();
    grower.join();
    ASSERT_TRUE(got == data) << "round " << round;
  }
}

// Detaching while bytes keep arriving loses none of them: what the reader
// thread did not take stays in the pipe for the next attach.
TEST(FifoReader, DetachWhileInputArrivesThenReattachLosesNothing) {
  const std::string data = pattern(8 << 20, 31);
  Pipe p;
  Fifo f(4096);
  ASSERT_EQ(f.attach(p.r()), 0);
  std::thread writer(produce, p.w(), std::cref(data), 37);
  std::atomic<bool> done{false};
  std::string got;
  std::thread consumer([&] {
    got = consume(f, data.size(), 41);
    done = true;
  });
  // Many short attachments, so that some detach requests arrive while a
  // transfer is under way.
  for (int i = 0; i < 200; ++i) {
    Quarn::wait(0.001);
    f.detach();
    // Detached: the buffer no longer fills from the pipe, but still works.
    if (i == 0) {
      Quarn::wait(0.02);
      int held = f.data_available();
      Quarn::wait(0.05);
      EXPECT_LE(f.data_available(), held);
    }
    ASSERT_EQ(f.attach(p.r()), 0);
  }
  writer.join();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  consumer.join();
  EXPECT_TRUE(got == data);
}

// A buffer at its ceiling with the pipe still full behind it: the reader
// thread sleeps until the consumer has made room. Each way of making room
// must wake it (a miss leaves the stream stuck with room free), and a
// detach must end that sleep (a miss hangs the detach).
struct FullCeiling : ::testing::Test {
  const std::string data = pattern(Fifo::max_capacity + (1u << 20), 61);
  Pipe p;
  Fifo f{Fifo::max_capacity};
  std::thread writer;
  void SetUp() override {
    ASSERT_EQ(f.attach(p.r()), 0);
    writer = std::thread(produce, p.w(), std::cref(data), 67);
    // Full: every byte but the one a ring keeps spare.
    ASSERT_TRUE(eventually([&] { return f.data_available() == static_cast<int>(Fifo::max_capacity) - 1; }));
  }
  void TearDown() override {
    // A case that failed half-way leaves the rest to drain, so the writer
    // can end.
    if (writer.joinable()) {
      consume(f, data.size() - taken, 71);
      writer.join();
    }
  }
  size_t taken = 0;
};

TEST_F(FullCeiling, ReadsInSmallPiecesKeepTheStreamExact) {
  const std::string got = readInPieces(f, data.size(), 73, 512);
  taken = got.size();
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(FullCeiling, ResetLetsTheReaderFillAgain) {
  f.reset();
  // The reader thread wakes and moves on from where the pipe stands.
  const size_t dropped = Fifo::max_capacity - 1;
  std::string got = consume(f, data.size() - dropped, 79);
  taken = data.size();
  writer.join();
  EXPECT_TRUE(got == data.substr(dropped));
}

TEST_F(FullCeiling, DetachEndsTheWaitForRoom) {
  f.detach();
  EXPECT_EQ(f.data_available(), static_cast<int>(Fifo::max_capacity) - 1);
  // Attached again, it goes on where it stopped.
  ASSERT_EQ(f.attach(p.r()), 0);
  std::string got = consume(f, data.size(), 83);
  taken = got.size();
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST(FifoReader, EndOfInputKeepsTheThreadAliveUntilDetached) {
  Pipe p;
  Fifo f(16);
  ASSERT_EQ(f.attach(p.r()), 0);
  ASSERT_EQ(::write(p.w(), "last", 4), 4);
  p.closeWrite();
  EXPECT_EQ(get(f, 4), "last");
  // Nothing more comes; writes still reach the consumer.
  EXPECT_EQ(put(f, "own"), 3);
  EXPECT_EQ(get(f, 3), "own");
  f.detach();
  EXPECT_TRUE(f.running());
}

TEST(FifoReader, AttachReportsAThreadThatCannotStart) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // No stack of this size can be mapped, so thread creation fails.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  Pipe p;
  Fifo f(16);
  int rc;
  {
    CaptureFd out;
    rc = f.attach(p.r());
  }
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(f.running());
  // Once threads can be created again, attach works.
  ASSERT_EQ(f.attach(p.r()), 0);
  ASSERT_EQ(::write(p.w(), "ok", 2), 2);
  EXPECT_EQ(get(f, 2), "ok");
}
