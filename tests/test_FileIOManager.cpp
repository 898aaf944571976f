#include <quarn/FileIOManager.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using Quarn::FileIOManager;
using quarn_test::CaptureFd;
using quarn_test::ChildProcess;
using quarn_test::eventually;
using quarn_test::slurp;
using quarn_test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kHeader = "HEAD:";
const std::string kTrailer = ":TAIL\n";

struct Calls {
  std::atomic<int> headers{0};
  std::atomic<int> tails{0};
};

int block(const std::string& text, const char** data) {
  char* b = new char[text.size()];
  std::memcpy(b, text.data(), text.size());
  *data = b;
  return static_cast<int>(text.size());
}

int header(const char** data, char* user) {
  ++reinterpret_cast<Calls*>(user)->headers;
  return block(kHeader, data);
}

int trailer(const char** data, char* user) {
  ++reinterpret_cast<Calls*>(user)->tails;
  return block(kTrailer, data);
}

std::string random_bytes(size_t n, std::mt19937& gen) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Decompresses with the gzip program, which also checks the stream's
// trailer (length and CRC) and fails on a truncated stream.
std::string gzip_read(const std::string& path) {
  std::string cmd = "gzip -dc < '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<gzip failed>";
}

// Decompresses as far as the data goes, as a reader does with a file whose
// writer was killed: complete is false when the file ends mid-stream.
std::string zlib_read_to_cut(const std::string& path, bool& complete) {
  complete = false;
  gzFile g = gzopen(path.c_str(), "rb");
  if (!g) return std::string();
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = 0;
  gzerror(g, &err);
  gzclose(g);
  complete = n == 0 && err == Z_OK;
  return out;
}

// The whole file through zlib's own reader, or a marker text when it does
// not decode to a clean end.
std::string zlib_read(const std::string& path) {
  bool complete = false;
  std::string out = zlib_read_to_cut(path, complete);
  return complete ? out : "<gzread failed>";
}

// The content of an output file, read back as its reader would.
std::string content(const std::string& path, bool compressed) {
  if (!compressed) return slurp(path);
  std::string z = zlib_read(path);
  EXPECT_EQ(gzip_read(path), z) << path;
  return z;
}

std::string series_name(const TempDir& dir, const char* stem, int i, const char* ext) {
  char num[16];
  std::snprintf(num, sizeof num, "_%03d.", i);
  return dir.file(stem + std::string(num) + ext);
}

class Compression : public ::testing::TestWithParam<bool> {
 protected:
  bool compressed() const { return GetParam(); }
  TempDir dir;
  Calls calls;
};

INSTANTIATE_TEST_SUITE_P(Modes, Compression, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "gzip" : "plain");
                         });

// How a series is written: raw, zlib's one stream, or gzip members made by
// an engine with a number of compressor threads.
struct Mode {
  const char* name;
  bool compressed;
  FileIOManager::Engine engine;
  int threads;
};

using Engine = FileIOManager::Engine;
const Mode kStream{"stream", true, Engine::zlib, 0};
const Mode kMemberModes[] = {kStream,
                             {"zlib4", true, Engine::zlib, 4},
                             {"libdeflate0", true, Engine::libdeflate, 0},
                             {"libdeflate4", true, Engine::libdeflate, 4},
                             {"isal0", true, Engine::isal, 0},
                             {"isal4", true, Engine::isal, 4}};

std::string mode_name(const ::testing::TestParamInfo<Mode>& i) { return i.param.name; }

// Applies the mode to m; false when the library was built without its engine.
bool apply(const Mode& mode, FileIOManager& m) {
  m.Compress(mode.compressed);
  return m.set_compression(mode.engine, mode.threads);
}

}  // namespace

// Writes until the series has rotated three times; every file carries a
// header and a trailer, and the parts between them add up to exactly the
// bytes written.
TEST_P(Compression, RotatedSeriesHoldsExactlyTheBytesWritten) {
  const unsigned long max = 4096;
  FileIOManager m(compressed(), max);
  m.set_header_func(header, reinterpret_cast<char*>(&calls));
  m.set_tail_func(trailer, reinterpret_cast<char*>(&calls));
  ASSERT_EQ(m.open(dir.file("out.raw")), 0);
  EXPECT_EQ(m.get_file_name(), series_name(dir, "out", 0, "raw"));
  EXPECT_EQ(m.file_number(), 0);
  EXPECT_EQ(m.size(), kHeader.size());

  std::mt19937 gen(5);
  std::string written;
  ASSERT_TRUE(eventually([&] {
    std::string chunk = random_bytes(gen() % 2000 + 1, gen);
    EXPECT_EQ(m.write(chunk.data(), chunk.size()), static_cast<int>(chunk.size()));
    written += chunk;
    return m.file_number() >= 3;
  }));
  ASSERT_EQ(m.close(), 0);

  int files = m.file_number() + 1;
  EXPECT_EQ(calls.headers.load(), files);
  EXPECT_EQ(calls.tails.load(), files);
  std::string data;
  for (int i = 0; i < files; ++i) {
    std::string path = series_name(dir, "out", i, "raw");
    ASSERT_TRUE(fs::exists(path)) << path;
    // Rotation is judged on what reached the disk, compressed or not.
    if (i + 1 < files) {
      EXPECT_GT(fs::file_size(path), max) << path;
    }
    std::string c = content(path, compressed());
    ASSERT_GE(c.size(), kHeader.size() + kTrailer.size()) << path;
    EXPECT_EQ(c.substr(0, kHeader.size()), kHeader) << path;
    EXPECT_EQ(c.substr(c.size() - kTrailer.size()), kTrailer) << path;
    data += c.substr(kHeader.size(), c.size() - kHeader.size() - kTrailer.size());
  }
  EXPECT_TRUE(data == written) << data.size() << " bytes read back, " << written.size() << " written";
  EXPECT_FALSE(fs::exists(series_name(dir, "out", files, "raw")));
  EXPECT_FALSE(fs::exists(dir.file("out.raw")));
}

// The directory of the series disappears; the next rotation fails, the
// manager is closed and nothing more is written anywhere.
TEST_P(Compression, FailedRotationClosesTheManager) {
  fs::create_directory(dir.path() / "sub");
  FileIOManager m(compressed(), 0);
  ASSERT_EQ(m.open(dir.file("sub/f.dat")), 0);
  fs::remove_all(dir.path() / "sub");
  std::mt19937 gen(9);
  std::string chunk = random_bytes(1 << 16, gen);  // enough to reach the disk through gzip too
  ASSERT_EQ(m.write(chunk.data(), chunk.size()), static_cast<int>(chunk.size()));
  CaptureFd out;
  m.set_max_size(1);
  ASSERT_TRUE(eventually([&] { return m.file_number() == 1; }));
  EXPECT_EQ(m.write("x", 1), -1);
  EXPECT_EQ(m.write(chunk.data(), chunk.size()), -1);
  std::string text = out.release();
  EXPECT_NE(text.find("cannot create " + dir.file("sub/f_001.dat")), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
  EXPECT_EQ(m.close(), -1);
  // The manager can start a new series afterwards.
  ASSERT_EQ(m.open(dir.file("again.dat")), 0);
  EXPECT_EQ(m.write("y", 1), 1);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(content(dir.file("again_000.dat"), compressed()), "y");
}

// Destroying a manager with an open file finishes it as close() would.
TEST_P(Compression, DestructorFinishesAnOpenFile) {
  std::mt19937 gen(3);
  std::string data = random_bytes(100000, gen);
  {
    FileIOManager m(compressed(), 0);
    m.set_header_func(header, reinterpret_cast<char*>(&calls));
    m.set_tail_func(trailer, reinterpret_cast<char*>(&calls));
    ASSERT_EQ(m.open(dir.file("d.bin")), 0);
    ASSERT_EQ(m.write(data.data(), data.size()), static_cast<int>(data.size()));
  }
  EXPECT_TRUE(content(dir.file("d_000.bin"), compressed()) == kHeader + data + kTrailer);
  EXPECT_EQ(calls.tails.load(), 1);
}

// Asked for, an existing file of the series is truncated and reused.
TEST_P(Compression, ExistingFileIsTruncatedInOverwriteModeAndCloseTwiceFails) {
  {
    std::ofstream old(dir.file("out_000.raw"));
    old << "an older and much longer content";
  }
  FileIOManager m(compressed(), 0);
  EXPECT_FALSE(m.overwrite());
  m.set_overwrite(true);
  EXPECT_TRUE(m.overwrite());
  EXPECT_EQ(m.write("x", 1), -1);  // nothing open yet
  EXPECT_EQ(m.close(), -1);
  ASSERT_EQ(m.open(dir.file("out.raw")), 0);
  EXPECT_EQ(m.open(dir.file("other.raw")), -1);
  EXPECT_FALSE(fs::exists(dir.file("other_000.raw")));
  EXPECT_EQ(m.write("new", 3), 3);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(m.close(), -1);
  EXPECT_EQ(m.write("x", 1), -1);
  // The last file's name and number stay readable after close.
  EXPECT_EQ(m.get_file_name(), dir.file("out_000.raw"));
  EXPECT_EQ(m.file_number(), 0);
  EXPECT_EQ(content(dir.file("out_000.raw"), compressed()), "new");
}

TEST(FileOpen, FirstFileThatCannotBeCreatedFailsTheOpen) {
  TempDir dir;
  FileIOManager m(true, 0);
  std::string name = dir.file("missing/run.dat");
  CaptureFd err(STDERR_FILENO);
  CaptureFd out;
  EXPECT_EQ(m.open(name), -1);
  // The one line on the standard error stream is the whole report.
  EXPECT_EQ(out.release(), "");
  EXPECT_EQ(err.release(), "FileIOManager::open failed with " + name + "\n");
  EXPECT_EQ(m.write("x", 1), -1);
  EXPECT_EQ(m.close(), -1);
}

// Callbacks that hand over nothing usable: nothing is written for them, and
// a block that comes with a zero length is still released.
int empty_block(const char** data, char*) {
  *data = new char[8];
  return 0;
}
int null_block(const char** data, char*) {
  *data = nullptr;
  return 5;
}

TEST(FileOpen, HeaderAndTrailerWithoutBytesWriteNothing) {
  TempDir dir;
  FileIOManager m(false, 0);
  m.set_header_func(empty_block, nullptr);
  m.set_tail_func(null_block, nullptr);
  ASSERT_EQ(m.open(dir.file("e.dat")), 0);
  EXPECT_EQ(m.write("data", 4), 4);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(slurp(dir.file("e_000.dat")), "data");
  m.reset_header_func();
  m.reset_tail_func();
  ASSERT_EQ(m.open(dir.file("f.dat")), 0);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(slurp(dir.file("f_000.dat")), "");
}

// ---- existing files are never overwritten unless asked --------------------------

// A series of which any file exists already is refused before it begins, so
// no rotation runs into that file mid-run; names of other series beside it
// are no reason to refuse.
TEST(FileOpen, ExistingFileOfTheSeriesRefusesTheOpen) {
  const struct {
    const char* existing;
    bool refused;
  } cases[] = {
      {"out_000.raw", true},  {"out_003.raw", true},      {"out_1000.raw", true},
      {"out_00.raw", false},  {"out_000.raw.bak", false}, {"outx_000.raw", false},
      {"out_000.dat", false}, {"out_0a0.raw", false},     {"out.raw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    const std::string old = dir.file(c.existing);
    {
      std::ofstream f(old);
      f << "older data";
    }
    FileIOManager m(false, 0);
    CaptureFd err(STDERR_FILENO);
    CaptureFd out;
    const int rc = m.open(dir.file("out.raw"));
    const std::string log = out.release();
    const std::string text = err.release();
    EXPECT_EQ(slurp(old), "older data");
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(m.last_error(), EEXIST);
      EXPECT_EQ(text, "FileIOManager::open failed with " + dir.file("out.raw") + "\n");
      EXPECT_NE(log.find(old + " exists"), std::string::npos) << log;
      EXPECT_EQ(m.write("x", 1), -1);
      if (std::string(c.existing) != "out_000.raw") {
        EXPECT_FALSE(fs::exists(dir.file("out_000.raw")));
      }
    } else {
      EXPECT_EQ(rc, 0) << log << text;
      EXPECT_EQ(m.write("x", 1), 1);
      EXPECT_EQ(m.close(), 0);
      EXPECT_EQ(slurp(dir.file("out_000.raw")), "x");
    }
  }
}

// A file that appears after the open (another program, a race) stops the
// rotation that meets it, named in the log; the file keeps its content.
TEST(FileOpen, RotationIntoAnExistingFileFailsNamingIt) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip" : "plain");
    TempDir dir;
    FileIOManager m(compressed, 100);
    ASSERT_EQ(m.open(dir.file("r.dat")), 0);
    {
      std::ofstream f(dir.file("r_001.dat"));
      f << "theirs";
    }
    CaptureFd out;
    std::mt19937 gen(13);
    const std::string blk = random_bytes(1 << 16, gen);  // reaches the disk through gzip too
    EXPECT_EQ(m.write(blk.data(), blk.size()), static_cast<int>(blk.size()));
    // The watcher or this write rotates: either way the series ends there.
    ASSERT_TRUE(eventually([&] { return m.write("x", 1) == -1; }));
    EXPECT_EQ(m.last_error(), EEXIST);
    const std::string log = out.release();
    EXPECT_NE(log.find("cannot create " + dir.file("r_001.dat")), std::string::npos) << log;
    EXPECT_EQ(slurp(dir.file("r_001.dat")), "theirs");
    EXPECT_TRUE(content(dir.file("r_000.dat"), compressed) == blk);
  }
}

namespace {

// Runs a scope in another working directory, for names relative to it.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& p) : _old(fs::current_path()) { fs::current_path(p); }
  ~InDirectory() { fs::current_path(_old); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path _old;
};

}  // namespace

// One rule, whatever the directories are called: the number goes before the
// extension of the last component, a last component without one (leading
// dots are no extension) gets "data", and the name given is never created.
TEST(FileNames, NumberGoesBeforeTheExtensionOfTheLastComponent) {
  const struct {
    const char* given;
    const char* first;
  } cases[] = {
      {"out.raw", "out_000.raw"},
      {"run", "run_000.data"},
      {"./run", "./run_000.data"},
      {"x.y/z", "x.y/z_000.data"},
      {"a.b.c", "a.b_000.c"},
      {"run.", "run_000."},
      {"./run.dat", "./run_000.dat"},
      {"../a.b/run.dat", "../a.b/run_000.dat"},
      {"../a.b/run", "../a.b/run_000.data"},
      {"../data/run", "../data/run_000.data"},
      {"../a.b/c.d.e", "../a.b/c.d_000.e"},
      {"./.hidden", "./.hidden_000.data"},
      {"../a.b/.hidden.gz", "../a.b/.hidden_000.gz"},
      {"../data/../a.b/./run.x", "../data/../a.b/./run_000.x"},
  };
  TempDir dir;
  for (const char* d : {"work", "work/x.y", "a.b", "data"}) fs::create_directory(dir.path() / d);
  InDirectory here(dir.path() / "work");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    FileIOManager m(false, 0);
    ASSERT_EQ(m.open(c.given), 0);
    EXPECT_EQ(m.get_file_name(), c.first);
    EXPECT_EQ(m.write("r", 1), 1);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(slurp(c.first), "r");
    EXPECT_FALSE(fs::exists(c.given));
    fs::remove(c.first);
  }
}

namespace {

// Shows the naming of any file number, and lets tests change it.
class Named : public FileIOManager {
 public:
  Named() : FileIOManager(false, 0) {}
  std::string name_of(int n) {
    base_name = "run";
    extension = "dat";
    ifile = n;
    return new_name();
  }
};

class Dashed : public FileIOManager {
 public:
  explicit Dashed(unsigned long max) : FileIOManager(false, max) {}
  std::string new_name() override { return base_name + "-" + std::to_string(ifile) + "." + extension; }
};

}  // namespace

TEST(FileNames, NumberIsAtLeastThreeDigitsWide) {
  Named m;
  EXPECT_EQ(m.name_of(0), "run_000.dat");
  EXPECT_EQ(m.name_of(42), "run_042.dat");
  EXPECT_EQ(m.name_of(999), "run_999.dat");
  EXPECT_EQ(m.name_of(1000), "run_1000.dat");
}

TEST(FileNames, OverriddenNamingIsUsedForEveryFile) {
  TempDir dir;
  Dashed m(100);
  ASSERT_EQ(m.open(dir.file("s.log")), 0);
  std::string chunk(200, 'a');
  ASSERT_EQ(m.write(chunk.data(), chunk.size()), 200);
  ASSERT_TRUE(eventually([&] { return m.file_number() == 1; }));
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(slurp(dir.file("s-0.log")), chunk);
  EXPECT_TRUE(fs::exists(dir.file("s-1.log")));
}

TEST(FileSize, ZeroMaximumNeverRotates) {
  TempDir dir;
  FileIOManager m(false, 0);
  ASSERT_EQ(m.open(dir.file("big.dat")), 0);
  std::string chunk(10000, 'b');
  ASSERT_EQ(m.write(chunk.data(), chunk.size()), 10000);
  // The watcher has sampled the size after the write: a rotation would
  // have happened in that same check.
  ASSERT_TRUE(eventually([&] { return m.size() == 10000; }));
  EXPECT_EQ(m.file_number(), 0);
  EXPECT_EQ(m.relative_size(), 0.0);
  m.set_max_size(40000);
  EXPECT_EQ(m.get_max_size(), 40000u);
  EXPECT_DOUBLE_EQ(m.relative_size(), 0.25);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(m.size(), 10000u);
}

// Switching compression while a file is open changes the next file only:
// the current one is finished the way it was started.
TEST(FileSize, CompressionSwitchAppliesFromTheNextFile) {
  TempDir dir;
  FileIOManager m(false, 100);
  ASSERT_EQ(m.open(dir.file("c.dat")), 0);
  m.Compress(true);
  EXPECT_TRUE(m.Compress());
  std::string first(200, 'p');
  ASSERT_EQ(m.write(first.data(), first.size()), 200);
  ASSERT_TRUE(eventually([&] { return m.file_number() == 1; }));
  m.Compress(false);
  ASSERT_EQ(m.write("zipped", 6), 6);
  EXPECT_EQ(m.close(), 0);
  EXPECT_EQ(slurp(dir.file("c_000.dat")), first);
  EXPECT_EQ(content(dir.file("c_001.dat"), true), "zipped");
}

namespace {

std::atomic<int> interruptions{0};
void on_signal(int) { ++interruptions; }

}  // namespace

// A writer interrupted again and again by a signal, into a pipe drained
// slowly: write() returns short counts and EINTR, and every byte must still
// arrive in order.
TEST(FileWrite, FinishesShortAndInterruptedWrites) {
  TempDir dir;
  std::string path = dir.file("p_000.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::mt19937 gen(17);
  const std::string data = random_bytes(4 << 20, gen);

  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  // no SA_RESTART: system calls see EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::string received;
  std::thread reader([&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      received.append(buf, static_cast<size_t>(n));
      ::usleep(20);
    }
    ::close(fd);
  });

  FileIOManager m(false, 0);
  m.set_overwrite(true);                     // the pipe made above is the file
  ASSERT_EQ(m.open(dir.file("p.fifo")), 0);  // blocks until the reader is there
  std::atomic<bool> writing{true};
  pthread_t self = pthread_self();
  std::thread pester([&] {
    while (writing) {
      pthread_kill(self, SIGUSR1);
      ::usleep(50);
    }
  });
  int rc = m.write(data.data(), data.size());
  writing = false;
  pester.join();
  EXPECT_EQ(m.close(), 0);
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(rc, static_cast<int>(data.size()));
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes arrived";
}

// Blocks written back to back, as fast as the writer can: every finished
// file ends within one block of its limit (plus, compressed, what zlib still
// held when the file was finished), and the series holds every byte.
TEST_P(Compression, BackToBackWritesRotateWithinOneBlock) {
  const unsigned long max = 256 * 1024;
  const size_t blk = 16 * 1024;
  const size_t zlib_held = compressed() ? 128 * 1024 : 0;
  std::mt19937 gen(23);
  const std::string pool = random_bytes(1 << 20, gen);  // random bytes do not compress
  FileIOManager m(compressed(), max);
  ASSERT_EQ(m.open(dir.file("b2b.bin")), 0);
  std::string written;
  for (int i = 0; i < 512; ++i) {  // 8 MiB
    const char* p = pool.data() + (static_cast<size_t>(i) * blk) % pool.size();
    ASSERT_EQ(m.write(p, blk), static_cast<int>(blk));
    written.append(p, blk);
  }
  ASSERT_EQ(m.close(), 0);
  const int files = m.file_number() + 1;
  EXPECT_GE(files, 24) << "8 MiB in files of about 256 KiB";
  std::string data;
  for (int i = 0; i < files; ++i) {
    std::string path = series_name(dir, "b2b", i, "bin");
    ASSERT_TRUE(fs::exists(path)) << path;
    if (i + 1 < files) {
      EXPECT_GT(fs::file_size(path), max) << path;
      EXPECT_LE(fs::file_size(path), max + blk + zlib_held) << path;
    }
    data += content(path, compressed());
  }
  EXPECT_TRUE(data == written) << data.size() << " bytes read back, " << written.size() << " written";
}

namespace {

// Takes its time to name a file, as a slow file system takes to create it,
// switches compression on while the third rotation is under way, and notes
// the number its header callback sees.
class SlowNamed : public FileIOManager {
 public:
  SlowNamed() : FileIOManager(false, 1000) { set_header_func(&SlowNamed::header, reinterpret_cast<char*>(this)); }
  ~SlowNamed() override { close(); }
  std::string new_name() override {
    if (ifile == 3) Compress(true);
    if (ifile > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return FileIOManager::new_name();
  }
  std::vector<int> in_header;

 private:
  static int header(const char** data, char* user) {
    SlowNamed* self = reinterpret_cast<SlowNamed*>(user);
    self->in_header.push_back(self->file_number());
    return block(kHeader, data);
  }
};

}  // namespace

// Whoever sees a new file number finds that file, and its header callback
// already sees the number; the file being started keeps the mode taken
// before the switch.
TEST(FileNumber, ShowsOnlyOnceItsFileIsOpen) {
  TempDir dir;
  SlowNamed m;
  ASSERT_EQ(m.open(dir.file("n.dat")), 0);
  std::atomic<bool> done{false};
  std::vector<std::string> early;
  std::thread watcher([&] {
    int last = m.file_number();
    while (!done) {
      int n = m.file_number();
      if (n == last) {
        std::this_thread::yield();
        continue;
      }
      last = n;
      std::string path = series_name(dir, "n", n, "dat");
      if (!fs::exists(path)) early.push_back(path);
    }
  });
  // Each block takes a file beyond its limit; the next one starts a file.
  std::string blk(1500, 'n');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(m.write(blk.data(), blk.size()), 1500);
  EXPECT_EQ(m.file_number(), 4);
  done = true;
  watcher.join();
  EXPECT_TRUE(early.empty()) << early.size() << " numbers shown before their file, first "
                             << (early.empty() ? std::string() : early.front());
  ASSERT_EQ(m.close(), 0);
  EXPECT_EQ(m.in_header, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slurp(series_name(dir, "n", 3, "dat")), kHeader + blk);
  EXPECT_EQ(content(series_name(dir, "n", 4, "dat"), true), kHeader + blk);
}

namespace {

// Names its files part-<n>.bin after file_number() or after ifile, and takes
// its time over it as a slow file system takes to create a file.
class Parts : public FileIOManager {
 public:
  explicit Parts(bool by_number) : FileIOManager(false, 1000), _by_number(by_number) {}
  ~Parts() override { close(); }
  std::string new_name() override {
    const int n = _by_number ? file_number() : static_cast<int>(ifile);
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return base_name + "-" + std::to_string(n) + "." + extension;
  }

 private:
  const bool _by_number;
};

}  // namespace

// Inside new_name(), file_number() is the number being named, as ifile is;
// outside, a thread watching the number never sees it before its file.
TEST(FileNumber, DerivedNamingSeesTheNumberItNames) {
  for (bool by_number : {true, false}) {
    SCOPED_TRACE(by_number ? "file_number()" : "ifile");
    TempDir dir;
    Parts m(by_number);
    ASSERT_EQ(m.open(dir.file("part.bin")), 0);
    std::atomic<bool> done{false};
    std::vector<int> early;
    std::thread watcher([&] {
      int last = m.file_number();
      while (!done) {
        const int n = m.file_number();
        if (n == last) {
          std::this_thread::yield();
          continue;
        }
        last = n;
        if (!fs::exists(dir.file("part-" + std::to_string(n) + ".bin"))) early.push_back(n);
      }
    });
    const std::string blk(1500, 'p');
    for (int i = 0; i < 5; ++i) ASSERT_EQ(m.write(blk.data(), blk.size()), 1500);
    done = true;
    watcher.join();
    EXPECT_TRUE(early.empty()) << early.size() << " numbers shown before their file, first " << early.front();
    ASSERT_EQ(m.close(), 0);
    // The watcher may have started one more before the close: it stays empty.
    EXPECT_GE(m.file_number(), 4);
    EXPECT_LE(m.file_number(), 5);
    for (int i = 0; i <= m.file_number(); ++i)
      EXPECT_EQ(slurp(dir.file("part-" + std::to_string(i) + ".bin")), i < 5 ? blk : "") << i;
    EXPECT_FALSE(fs::exists(dir.file("part--1.bin")));

    // Its own naming is no shelter: an existing first file refuses the open.
    Parts again(by_number);
    CaptureFd out;
    EXPECT_EQ(again.open(dir.file("part.bin")), -1);
    EXPECT_EQ(again.last_error(), EEXIST);
    const std::string log = out.release();
    EXPECT_NE(log.find("cannot create " + dir.file("part-0.bin")), std::string::npos) << log;
    EXPECT_EQ(slurp(dir.file("part-0.bin")), blk);
  }
}

// ---- a file system that fills up ---------------------------------------------

namespace {

// A small tmpfs mounted over a directory for the object's lifetime. Mounting
// needs root; tests skip without it.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, size_t bytes) : _where(where.string()) {
    fs::create_directory(where);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", _where.c_str(), "tmpfs", 0, opts.c_str()) == 0)
      _mounted = true;
    else
      _why = std::strerror(errno);
  }
  ~SmallDisk() {
    if (_mounted) ::umount2(_where.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return _mounted; }
  const std::string& why() const { return _why; }
  std::string file(const std::string& name) const { return _where + "/" + name; }

  // Takes every free block with a file of its own.
  void fill() const {
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string buf(4096, 'f');
    while (::write(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string _where;
  bool _mounted = false;
  std::string _why;
};

// A trailer larger than any slack a full disk leaves in a file's last pages,
// and random, so zlib cannot make it small.
const std::string& big_trailer_text() {
  static const std::string t = [] {
    std::mt19937 gen(77);
    return random_bytes(16 * 1024, gen);
  }();
  return t;
}

int big_trailer(const char** data, char*) { return block(big_trailer_text(), data); }

// Notes, under the manager's lock, the file each acknowledged block went
// into: a rotation can never come between a write and its note.
class Recording : public FileIOManager {
 public:
  Recording(const Mode& mode, unsigned long max) : FileIOManager(mode.compressed, max) {
    set_compression(mode.engine, mode.threads);
    set_header_func(header, reinterpret_cast<char*>(&calls));
    set_tail_func(big_trailer, nullptr);
  }
  ~Recording() override { close(); }
  int write(const char* ptr, size_t bflen) override {
    mtx.acquire();
    const int rc = FileIOManager::write(ptr, bflen);
    if (rc == static_cast<int>(bflen)) acked.push_back(file_number());
    mtx.release();
    return rc;
  }

  Calls calls;
  std::vector<int> acked;  // file number of every acknowledged block, in order
};

const size_t kBlock = 1000;

// Block i: random bytes that tell their number, so a block lost, cut or
// moved shows.
std::string numbered_block(size_t i) {
  std::mt19937 gen(static_cast<unsigned>(i) + 1000);
  return random_bytes(kBlock, gen);
}

class FullDisk : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!FileIOManager::has_engine(GetParam().engine)) GTEST_SKIP() << "built without this engine";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  }
  bool compressed() const { return GetParam().compressed; }
  // Compressor threads hold whole chunks of 256 kB before any of it reaches the disk.
  bool members() const { return GetParam().threads > 0 || GetParam().engine != Engine::zlib; }

  // Every file but the last is finished: its header, exactly its
  // acknowledged blocks, its trailer. The last one, cut by the failure,
  // must still hold whole blocks when raw (a gzip stream cut short cannot
  // be read to its end; its loss was reported).
  void expect_series(const Recording& m, bool last_finished) {
    const int last = m.file_number();
    std::vector<std::string> expected(static_cast<size_t>(last) + 1, kHeader);
    for (size_t i = 0; i < m.acked.size(); ++i) {
      ASSERT_GE(m.acked[i], 0);
      ASSERT_LE(m.acked[i], last);
      expected[static_cast<size_t>(m.acked[i])] += numbered_block(i);
    }
    for (int f = 0; f <= last; ++f) {
      const std::string path = series_name(dir, "disk/s", f, "dat");
      SCOPED_TRACE(path);
      if (f < last || last_finished) {
        EXPECT_TRUE(content(path, compressed()) == expected[f] + big_trailer_text())
            << "a finished file is damaged or misses acknowledged blocks";
      } else if (!compressed()) {
        const std::string got = slurp(path);
        EXPECT_TRUE(got == expected[f] || (got.size() < kHeader.size() && expected[f] == kHeader))
            << got.size() << " bytes on disk, " << expected[f].size() << " expected";
      }
    }
  }

  TempDir dir;
  SmallDisk disk{dir.path() / "disk", 512 * 1024};
};

INSTANTIATE_TEST_SUITE_P(Modes, FullDisk,
                         ::testing::Values(Mode{"plain", false, Engine::zlib, 0}, kStream,
                                           Mode{"zlib4", true, Engine::zlib, 4}, Mode{"isal4", true, Engine::isal, 4},
                                           Mode{"libdeflate0", true, Engine::libdeflate, 0}),
                         mode_name);

}  // namespace

// Blocks go in until the disk is full, into rotating files and into one
// file: the writer hears of the failure, close() fails too, and every
// acknowledged block is in a finished file or in the one that failed.
TEST_P(FullDisk, WriterHearsTheDiskFillUp) {
  for (unsigned long max : {16ul * 1024, 0ul}) {
    SCOPED_TRACE(max ? "rotating" : "one file");
    Recording m(GetParam(), max);
    ASSERT_EQ(m.open(disk.file("s.dat")), 0);
    int rc = 0;
    for (size_t i = 0; i < 5000 && rc >= 0; ++i) {
      const std::string b = numbered_block(m.acked.size());
      rc = m.write(b.data(), b.size());
    }
    ASSERT_EQ(rc, -1) << "5 MB fitted into a file system of 512 kB";
    EXPECT_EQ(m.last_error(), ENOSPC) << std::strerror(m.last_error());
    EXPECT_NE(m.close(), 0);
    EXPECT_EQ(m.last_error(), ENOSPC) << std::strerror(m.last_error());
    // Compressor threads can fill the disk before a member of the first
    // file is there to be judged.
    if (max && !members()) {
      EXPECT_GE(m.file_number(), 3);
    }
    expect_series(m, false);
    for (const auto& e : fs::directory_iterator(dir.path() / "disk")) fs::remove(e.path());
  }
}

// The disk fills up while blocks wait for the next rotation: finishing the
// file fails, and the series stops there instead of taking blocks into a
// next file behind a cut one.
TEST_P(FullDisk, FailedFinishOfARotatedFileReachesTheWriter) {
  Recording m(GetParam(), 0);
  ASSERT_EQ(m.open(disk.file("s.dat")), 0);
  // Enough for the compressor to have handed some of it to the disk, so
  // the file is beyond its limit once that is 1.
  const size_t n = members() ? 300 : 100;
  for (size_t i = 0; i < n; ++i) {
    const std::string b = numbered_block(i);
    ASSERT_EQ(m.write(b.data(), b.size()), static_cast<int>(kBlock));
  }
  // With members, the watcher hands over the partly filled chunk once the
  // writer pauses; everything is on disk before the disk fills, so what fails
  // is the rotation's own trailer, not a member still in flight.
  const uintmax_t onDisk = members() ? n * kBlock : 1;
  ASSERT_TRUE(eventually([&] { return fs::file_size(disk.file("s_000.dat")) >= onDisk; }));
  disk.fill();
  CaptureFd out;
  m.set_max_size(1);  // the watcher, or the next write, rotates now
  const std::string b = numbered_block(n);
  EXPECT_EQ(m.write(b.data(), b.size()), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  EXPECT_EQ(m.write(b.data(), b.size()), -1);
  EXPECT_EQ(m.last_error(), ENOSPC) << std::strerror(m.last_error());
  EXPECT_NE(m.close(), 0);
  EXPECT_EQ(m.last_error(), ENOSPC);
  const std::string text = out.release();
  EXPECT_NE(text.find("could not finish " + disk.file("s_000.dat")), std::string::npos) << text;
  EXPECT_EQ(m.file_number(), 0);
  EXPECT_FALSE(fs::exists(disk.file("s_001.dat")));
  expect_series(m, false);

  // Room again: a new series starts with a clean state.
  fs::remove(disk.file("filler"));
  ASSERT_EQ(m.open(disk.file("t.dat")), 0);
  EXPECT_EQ(m.last_error(), 0);
  EXPECT_EQ(m.close(), 0);
}

// ---- no thread for the watcher ---------------------------------------------------

// In a child that may not create threads (RLIMIT_NPROC of 0, as an ordinary
// user, since root is exempt), the series opens, says it has no watcher,
// and write() still rotates every file beyond its limit.
TEST(FileWatcher, SeriesWithoutWatcherStillRotates) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(77);
    const struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) _exit(77);
    pthread_t t;
    if (::pthread_create(
            &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
      _exit(77);
    int code = 0;
    {
      CaptureFd out;
      FileIOManager m(false, 100);
      if (m.open(dir.file("w.dat")) != 0) _exit(10);
      const std::string blk(150, 'w');
      for (int i = 0; i < 3; ++i)
        if (m.write(blk.data(), blk.size()) != 150) code = 11;
      if (m.file_number() != 2) code = 12;
      if (m.close() != 0) code = 13;
      if (out.release().find("no size watcher for " + dir.file("w.dat")) == std::string::npos) code = 14;
    }
    for (int i = 0; i < 3 && code == 0; ++i)
      if (slurp(series_name(dir, "w", i, "dat")) != std::string(150, 'w')) code = 15 + i;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot take the right to create threads away here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: open failed, 11: a write failed, 12: no rotation, 13: close failed, 14: no warning, "
         "15+: a file's content";
}

// ---- compressor threads and engines ------------------------------------------------

namespace {

class Members : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!FileIOManager::has_engine(GetParam().engine)) GTEST_SKIP() << "built without this engine";
  }
  TempDir dir;
  Calls calls;
};

INSTANTIATE_TEST_SUITE_P(Engines, Members, ::testing::ValuesIn(kMemberModes), mode_name);

// Bytes that compress about as readout does: small values, mostly.
std::string compressible(size_t n, std::mt19937& gen) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 16 == 0 ? gen() : gen() % 8);
  return s;
}

}  // namespace

// Megabytes in blocks of every size, rotated at a limit smaller than what
// the compressor threads hold: every file is one gzip file for zlib and
// for gzip, with its header first and its trailer last, and the files hold
// the blocks in the order written.
TEST_P(Members, SeriesReadsBackInOrderAcrossRotations) {
  FileIOManager m(true, 200 * 1024);
  ASSERT_TRUE(apply(GetParam(), m));
  EXPECT_EQ(m.compression_engine(), GetParam().engine);
  EXPECT_EQ(m.compression_threads(), GetParam().threads);
  m.set_header_func(header, reinterpret_cast<char*>(&calls));
  m.set_tail_func(trailer, reinterpret_cast<char*>(&calls));
  ASSERT_EQ(m.open(dir.file("z.gz")), 0);
  std::mt19937 gen(31);
  const std::string pool = compressible(1 << 20, gen);
  std::string written;
  while (written.size() < (6u << 20) || m.file_number() < 3) {
    const size_t len = gen() % 3 == 0 ? gen() % 300000 + 1 : gen() % 3000 + 1;
    const size_t at = gen() % (pool.size() - len);
    ASSERT_EQ(m.write(pool.data() + at, len), static_cast<int>(len));
    written.append(pool, at, len);
  }
  // close() returns once every member is on disk: the files are read now.
  ASSERT_EQ(m.close(), 0);
  const int files = m.file_number() + 1;
  EXPECT_EQ(calls.headers.load(), files);
  EXPECT_EQ(calls.tails.load(), files);
  std::string data;
  for (int i = 0; i < files; ++i) {
    const std::string path = series_name(dir, "z", i, "gz");
    SCOPED_TRACE(path);
    const std::string c = content(path, true);
    ASSERT_GE(c.size(), kHeader.size() + kTrailer.size());
    EXPECT_EQ(c.substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(c.substr(c.size() - kTrailer.size()), kTrailer);
    data += c.substr(kHeader.size(), c.size() - kHeader.size() - kTrailer.size());
  }
  EXPECT_TRUE(data == written) << data.size() << " bytes read back, " << written.size() << " written";
}

// A few bytes and then a pause: they reach the disk without more data
// behind them, so the watcher sees the file grow and rotates it.
TEST_P(Members, PausedDataReachesTheDisk) {
  if (GetParam().threads == 0 && GetParam().engine == Engine::zlib) GTEST_SKIP() << "zlib's stream holds them";
  FileIOManager m(true, 0);
  ASSERT_TRUE(apply(GetParam(), m));
  ASSERT_EQ(m.open(dir.file("p.gz")), 0);
  ASSERT_EQ(m.write("paused", 6), 6);
  ASSERT_TRUE(eventually([&] { return m.size() > 0; }));
  m.set_max_size(1);
  ASSERT_TRUE(eventually([&] { return m.file_number() == 1; }));
  ASSERT_EQ(m.write("next", 4), 4);
  ASSERT_EQ(m.close(), 0);
  EXPECT_EQ(content(series_name(dir, "p", 0, "gz"), true), "paused");
  EXPECT_EQ(content(series_name(dir, "p", 1, "gz"), true), "next");
}

// The file is a device that takes nothing (ENOSPC on every write): the
// failure of a member written behind the writer's back reaches a later
// write, last_error() and close().
TEST_P(Members, MemberThatCannotBeWrittenFailsWriteAndClose) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  fs::create_symlink("/dev/full", dir.file("f_000.gz"));
  FileIOManager m(true, 0);
  m.set_overwrite(true);  // the device is the file
  ASSERT_TRUE(apply(GetParam(), m));
  ASSERT_EQ(m.open(dir.file("f.gz")), 0);
  std::mt19937 gen(41);
  const std::string blk = compressible(65536, gen);
  int rc = 0;
  for (int i = 0; i < 2000 && rc >= 0; ++i) {
    rc = m.write(blk.data(), blk.size());
    if (rc < 0) {
      EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    } else if (i % 8 == 7) {
      // Time for the members in flight to meet the device.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(rc, -1) << "128 MB went into /dev/full";
  EXPECT_EQ(m.last_error(), ENOSPC) << std::strerror(m.last_error());
  EXPECT_EQ(m.write("x", 1), -1);
  EXPECT_NE(m.close(), 0);
  EXPECT_EQ(m.last_error(), ENOSPC) << std::strerror(m.last_error());
}

namespace {

struct BlockedWriter {
  FileIOManager* m;
  std::string block;
  std::atomic<int> acked{0};
};

void* write_for_ever(void* arg) {
  BlockedWriter* w = static_cast<BlockedWriter*>(arg);
  for (;;) {
    if (w->m->write(w->block.data(), w->block.size()) != static_cast<int>(w->block.size())) return nullptr;
    ++w->acked;
  }
}

}  // namespace

// The file is a pipe nobody reads, so the compressor threads block and the
// writer then blocks on a full pipeline: cancelled there, it leaves no lock
// held and no block half taken, and close() in another thread still writes
// everything acknowledged, the trailer last, and joins the workers.
TEST_P(Members, WriterCancelledWhileBlockedLeavesACompleteFile) {
  if (GetParam().threads == 0) GTEST_SKIP() << "without compressor threads the writer itself writes";
  const std::string path = dir.file("c_000.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  FileIOManager m(true, 0);
  m.set_overwrite(true);  // the pipe is the file
  ASSERT_TRUE(apply(GetParam(), m));
  m.set_header_func(header, reinterpret_cast<char*>(&calls));
  m.set_tail_func(trailer, reinterpret_cast<char*>(&calls));
  ASSERT_EQ(m.open(dir.file("c.fifo")), 0);

  BlockedWriter w;
  w.m = &m;
  std::mt19937 gen(43);
  w.block = random_bytes(65536, gen);  // does not compress: the pipe fills at once
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, write_for_ever, &w), 0);
  // Blocked once its count stays put.
  int last = -1;
  ASSERT_TRUE(eventually([&] {
    const int now = w.acked;
    if (now != last) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return false;
    }
    return now > 0;
  }));
  ASSERT_EQ(pthread_cancel(t), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  const int acked = w.acked;

  std::string got;
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 && closed) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  EXPECT_EQ(m.close(), 0);
  closed = true;
  reader.join();
  ::close(rd);

  const std::string copy = dir.file("copy.gz");
  {
    std::ofstream out(copy, std::ios::binary);
    out << got;
  }
  std::string expected = kHeader;
  for (int i = 0; i < acked; ++i) expected += w.block;
  expected += kTrailer;
  EXPECT_TRUE(content(copy, true) == expected) << acked << " blocks acknowledged, " << got.size() << " bytes came";
}

// Every engine the library was built with can be chosen, zlib always; the
// choice is refused for an engine left out or a thread count out of range.
TEST(Engines, ChoiceIsCheckedAndKept) {
  FileIOManager m(true, 0);
  EXPECT_EQ(m.compression_engine(), Engine::zlib);
  EXPECT_EQ(m.compression_threads(), 0);
  EXPECT_TRUE(FileIOManager::has_engine(Engine::zlib));
  const struct {
    Engine e;
    const char* name;
  } engines[] = {{Engine::zlib, "zlib"}, {Engine::libdeflate, "libdeflate"}, {Engine::isal, "isal"}};
  for (const auto& c : engines) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(FileIOManager::engine_name(c.e), c.name);
    EXPECT_EQ(m.set_compression(c.e, 2), FileIOManager::has_engine(c.e));
    if (FileIOManager::has_engine(c.e)) {
      EXPECT_EQ(m.compression_engine(), c.e);
    }
  }
  ASSERT_TRUE(m.set_compression(Engine::zlib, 3));
  EXPECT_FALSE(m.set_compression(Engine::zlib, -1));
  EXPECT_FALSE(m.set_compression(Engine::zlib, 65));
  EXPECT_EQ(m.compression_threads(), 3);
}

// ---- what is written is safe ----------------------------------------------------------

namespace {

class Flushing : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!FileIOManager::has_engine(GetParam().engine)) GTEST_SKIP() << "built without this engine";
  }
  TempDir dir;
  Calls calls;
};

INSTANTIATE_TEST_SUITE_P(Modes, Flushing,
                         ::testing::Values(Mode{"plain", false, Engine::zlib, 0}, kStream,
                                           Mode{"zlib4", true, Engine::zlib, 4},
                                           Mode{"libdeflate0", true, Engine::libdeflate, 0},
                                           Mode{"isal4", true, Engine::isal, 4}),
                         mode_name);

}  // namespace

// A few small blocks, then nothing: within the flush interval the open file
// decodes up to them and they count as on disk; the counts go on across a
// rotation (headers and trailers not counted) and start again with a series.
TEST_P(Flushing, CountedBlocksDecodeFromTheOpenFile) {
  const bool compressed = GetParam().compressed;
  FileIOManager m(compressed, 0);
  ASSERT_TRUE(apply(GetParam(), m));
  EXPECT_EQ(m.flush_interval(), 1.0);
  m.set_flush_interval(-3);
  EXPECT_EQ(m.flush_interval(), 0.0);
  m.set_flush_interval(0.1);
  m.set_header_func(header, reinterpret_cast<char*>(&calls));
  m.set_tail_func(trailer, reinterpret_cast<char*>(&calls));
  ASSERT_EQ(m.open(dir.file("f.gz")), 0);
  EXPECT_EQ(m.blocks_written(), 0u);
  EXPECT_EQ(m.blocks_on_disk(), 0u);
  for (const char* b : {"one", "two", "three"}) ASSERT_EQ(m.write(b, std::strlen(b)), static_cast<int>(std::strlen(b)));
  EXPECT_EQ(m.write("", 0), 0);
  EXPECT_EQ(m.blocks_written(), 3u);
  if (!compressed) {
    EXPECT_EQ(m.blocks_on_disk(), 3u);
  }
  ASSERT_TRUE(eventually([&] { return m.blocks_on_disk() == 3; }));
  bool complete = true;
  EXPECT_EQ(zlib_read_to_cut(series_name(dir, "f", 0, "gz"), complete), kHeader + "onetwothree");

  // The next block starts the next file, if the watcher has not; the
  // watcher may start more (with the header only).
  m.set_max_size(1);
  ASSERT_EQ(m.write("four", 4), 4);
  EXPECT_GE(m.file_number(), 1);
  EXPECT_EQ(m.blocks_written(), 4u);
  EXPECT_GE(m.blocks_on_disk(), 3u);
  ASSERT_TRUE(eventually([&] { return m.blocks_on_disk() == 4; }));
  EXPECT_EQ(zlib_read_to_cut(series_name(dir, "f", 1, "gz"), complete).substr(0, kHeader.size() + 4), kHeader + "four");
  ASSERT_EQ(m.close(), 0);
  EXPECT_EQ(m.blocks_written(), 4u);
  EXPECT_EQ(m.blocks_on_disk(), 4u);
  EXPECT_EQ(content(series_name(dir, "f", 1, "gz"), compressed), kHeader + "four" + kTrailer);

  ASSERT_EQ(m.open(dir.file("g.gz")), 0);
  EXPECT_EQ(m.blocks_written(), 0u);
  EXPECT_EQ(m.blocks_on_disk(), 0u);
  ASSERT_EQ(m.close(), 0);
}

namespace {

// How the writer killed below writes: zlib's stream and members, with and
// without compressor threads.
const Mode kKillModes[] = {kStream,
                           {"zlib4", true, Engine::zlib, 4},
                           {"libdeflate0", true, Engine::libdeflate, 0},
                           {"isal4", true, Engine::isal, 4}};

// Block i of the killed writer: its number, then bytes that compress as
// readout does, of a length that varies.
std::string kill_block(uint64_t i) {
  std::mt19937 gen(static_cast<unsigned>(i));
  std::string b = compressible(16 + (i * 7919) % 1500, gen);
  std::memcpy(&b[0], &i, sizeof i);
  return b;
}

// The counts the writer shares with the test: blocks written, on disk, and
// the current file's number.
struct SharedCounts {
  uint64_t written, on_disk, file;
};

SharedCounts* map_counts(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<SharedCounts*>(p);
}

const char* const kKillOrder = "FILEIO_KILLED_WRITER";

class Killed : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!FileIOManager::has_engine(kKillModes[GetParam()].engine)) GTEST_SKIP() << "built without this engine";
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, Killed, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kKillModes[i.param].name); });

}  // namespace

// The writer of the Killed cases, in a child process of theirs: writes
// numbered blocks into a rotating gzip series until it is killed.
TEST(KilledWriter, WritesUntilKilled) {
  const char* order = std::getenv(kKillOrder);
  if (!order) GTEST_SKIP() << "run by the Killed cases in a child process";
  std::istringstream in(order);
  std::string dir;
  int mode = -1;
  in >> dir >> mode;
  ASSERT_TRUE(mode >= 0 && mode < 4) << order;
  SharedCounts* counts = map_counts(dir + "/counts");
  ASSERT_NE(counts, nullptr);
  FileIOManager m(true, 64 * 1024);
  ASSERT_TRUE(apply(kKillModes[mode], m));
  m.set_flush_interval(0.05);
  ASSERT_EQ(m.open(dir + "/k.gz"), 0);
  for (uint64_t i = 0;; ++i) {
    const std::string b = kill_block(i);
    ASSERT_EQ(m.write(b.data(), b.size()), static_cast<int>(b.size()));
    __atomic_store_n(&counts->written, m.blocks_written(), __ATOMIC_RELEASE);
    __atomic_store_n(&counts->on_disk, m.blocks_on_disk(), __ATOMIC_RELEASE);
    __atomic_store_n(&counts->file, static_cast<uint64_t>(m.file_number()), __ATOMIC_RELEASE);
    if (i % 16 == 15) ::usleep(1000);
  }
}

// A writer killed with SIGKILL at several moments, some files into its
// series: zlib's reader decodes every block it counted as on disk a moment
// before, in order and whole; only the last file is cut, and it decodes up to
// its last flush or member.
TEST_P(Killed, EveryBlockCountedOnDiskIsRead) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    {
      std::ofstream f(dir.file("counts"), std::ios::binary);
      const SharedCounts zero{0, 0, 0};
      f.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    SharedCounts* counts = map_counts(dir.file("counts"));
    ASSERT_NE(counts, nullptr);
    ::setenv(kKillOrder, (dir.path().string() + " " + std::to_string(GetParam())).c_str(), 1);
    ChildProcess child({exe, "--gtest_filter=KilledWriter.WritesUntilKilled"}, dir.file("child.log"));
    ::unsetenv(kKillOrder);
    ASSERT_GT(child.pid(), 0);
    const uint64_t files = 2 + static_cast<uint64_t>(round);
    int status = 0;
    const bool reached = eventually(
        [&] {
          return (__atomic_load_n(&counts->file, __ATOMIC_ACQUIRE) >= files &&
                  __atomic_load_n(&counts->on_disk, __ATOMIC_ACQUIRE) > 0) ||
                 ::waitpid(child.pid(), &status, WNOHANG) == child.pid();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(reached) << "the writer made no progress: " << slurp(dir.file("child.log"));
    ASSERT_EQ(::kill(child.pid(), 0), 0) << "the writer ended: " << slurp(dir.file("child.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 37));
    const uint64_t safe = __atomic_load_n(&counts->on_disk, __ATOMIC_ACQUIRE);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(child.wait(status));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << slurp(dir.file("child.log"));
    ::munmap(counts, sizeof(SharedCounts));

    std::string data;
    int nfiles = 0;
    for (;; ++nfiles) {
      const std::string path = series_name(dir, "k", nfiles, "gz");
      if (!fs::exists(path)) break;
      bool complete = false;
      data += zlib_read_to_cut(path, complete);
      // A file is finished before the next one is made.
      if (!complete) {
        EXPECT_FALSE(fs::exists(series_name(dir, "k", nfiles + 1, "gz"))) << path << " is cut";
      }
    }
    EXPECT_GE(nfiles, static_cast<int>(files));
    uint64_t blocks = 0;
    size_t at = 0;
    while (at < data.size()) {
      const std::string b = kill_block(blocks);
      if (data.compare(at, b.size(), b) != 0) {
        // Only the last block may be cut, and then it is what was written.
        EXPECT_LT(data.size() - at, b.size()) << "block " << blocks << " is damaged";
        EXPECT_EQ(data.compare(at, std::string::npos, b, 0, data.size() - at), 0) << "block " << blocks;
        break;
      }
      ++blocks;
      at += b.size();
    }
    EXPECT_GE(blocks, safe) << nfiles << " files";
  }
}
