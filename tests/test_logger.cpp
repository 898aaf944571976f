// Log streams, line headers, sink masks and the process-wide logger.
#include <quarn/Thread.h>
#include <quarn/logger.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using Quarn::loglevel;
namespace Log = Quarn::Log;

using quarn_test::logHead;
using quarn_test::maskLogStamps;
// Drives the logger through its streams and compares the exact text that reaches the sinks. A test
// writes to a short-lived stream, whose flush passes the pending text to the sinks registered with
// the single logger instance, and then reads a sink in memory, a file, a pipe or captured standard
// output. Expected headers come from logHead once maskLogStamps has evened out the varying part,
// and continuation lines begin with these 31 blanks instead of a header. Since the logger is
// shared by the whole process, a test must take out each sink it adds, holding the list's lock
// while it does.
const std::string kBlanks(31, ' ');

// Collects what the logger writes to it. Writes happen under the sink
// list's lock, and the tests read after their flushes, so no lock of its own.
class MemorySink : public Quarn::StreamItem {
 public:
  explicit MemorySink(unsigned short m = 255) : StreamItem(m) {}
  // Appends, so the text of successive flushes adds up until a test clears it. The count lets a
  // test tell an empty flush from one that wrote something.
  int write(const char* b, size_t sz) override {
    text.append(b, sz);
    ++writes;
    return static_cast<int>(sz);
  }
  int flush() override { return 0; }
  int close() override { return 0; }
  std::string text;
  int writes = 0;
};

// Registers sinks with the process-wide logger and takes them out again at
// the end, leaving the logger as it was. captured() runs code with standard
// output captured, so the default sink's share can be checked and stays out
// of the test's own output; checks go after it, where failures show.
class LoggerTest : public ::testing::Test {
 protected:
  // The logger's list holds a bare pointer, and _added remembers it so that TearDown can
  // unregister and delete it. The returned pointer is therefore good until the end of the test,
  // and the test must not delete it.
  MemorySink* addSink(unsigned short mask = 255) {
    auto* s = new MemorySink(mask);
    Quarn::Logger::instance().add_stream(s);
    _added.push_back(s);
    return s;
  }
  void TearDown() override {
    Quarn::StreamList* l = Quarn::Logger::instance().streams();
    // The lock spans both the removal and the delete, so no thread can be writing to a sink while
    // it goes away.
    l->acquire();
    for (Quarn::StreamItem* s : _added) {
      // This takes only the pointer out of the list; the object still has to be deleted
      // separately.
      l->erase(std::remove(l->begin(), l->end(), s), l->end());
      delete s;
    }
    l->release();
  }
  template <class F>
  static std::string captured(F f) {
    // Redirection must be in place before f runs, and release() hands back what was written
    // meanwhile.
    quarn_test::CaptureFd out;
    f();
    return out.release();
  }

 private:
  std::vector<Quarn::StreamItem*> _added;
};

// Sends one message through a stream of its own. The text goes out as given: without a final
// newline, none is added.
void logAt(Log::LogLevel lvl, const std::string& text) {
  Quarn::ostream os;
  os << loglevel(lvl) << text << std::flush;
}

TEST_F(LoggerTest, NoLevelMeansNoHeader) {
  std::string text = captured([] {
    Quarn::ostream os;
    // No level is set on this stream, so the text must come out unchanged; endl supplies both the
    // newline and the flush.
    os << "abc" << std::endl;
  });
  EXPECT_EQ(text, "abc\n");
}

TEST_F(LoggerTest, HeaderOnFirstLineBlanksOnTheOthers) {
  // The final newline must not open a third line of blanks: the expected output ends right after
  // "b\n".
  std::string text = captured([] { logAt(Log::warning, "a\nb\n"); });
  EXPECT_EQ(maskLogStamps(text), logHead("WARNING ") + "a\n" + kBlanks + "b\n");
}

TEST_F(LoggerTest, EveryLevelNamePaddedToEight) {
  struct Case {
    Log::LogLevel level;
    const char* name;
  } cases[] = {
      {Log::fatal, "FATAL   "},
      {Log::error, "ERROR   "},
      {Log::critical, "CRITICAL"},
      {Log::warning, "WARNING "},
      {Log::message, "MESSAGE "},
      {Log::info, "INFO    "},
      {Log::debug, "DEBUG   "},
      // Not a level: no name, still the full width.
      {static_cast<Log::LogLevel>(Log::none | Log::fatal), "        "},
      {static_cast<Log::LogLevel>(Log::error | Log::info), "        "},
  };
  MemorySink* sink = addSink();
  for (const Case& c : cases) {
    // One sink serves all the cases, so the previous case's text has to go first.
    sink->text.clear();
    captured([&] { logAt(c.level, "x\ny"); });
    EXPECT_EQ(maskLogStamps(sink->text), logHead(c.name) + "x\n" + kBlanks + "y");
  }
}

TEST_F(LoggerTest, PendingTextWithoutNewlineGoesAtNextFlushOrDestruction) {
  MemorySink* sink = addSink();
  // Starting at -1, a value no count can have, makes the checks fail if the lambda never gets as
  // far as setting them.
  int writesBeforeFlush = -1, writesAfterEmptyFlush = -1;
  std::string afterFirstFlush;
  captured([&] {
    Quarn::ostream os;
    os << "one";
    writesBeforeFlush = sink->writes;
    os << std::flush;
    afterFirstFlush = sink->text;
    os << std::flush;  // nothing pending: nothing written
    writesAfterEmptyFlush = sink->writes;
    // This stays pending with no level yet. The level set next gives it a header, and leaving the
    // lambda destroys the stream, which sends it.
    os << "two\nthree";
    // The level applies to what is pending, whenever it was written.
    os << loglevel(Log::error);
  });
  EXPECT_EQ(writesBeforeFlush, 0);
  EXPECT_EQ(afterFirstFlush, "one");
  EXPECT_EQ(writesAfterEmptyFlush, 1);
  EXPECT_EQ(maskLogStamps(sink->text), "one" + logHead("ERROR   ") + "two\n" + kBlanks + "three");
  // The first flush made one write and the empty one made none, so the two-line text accounts for
  // the other two.
  EXPECT_EQ(sink->writes, 3);
}

// A sink receives a message when its mask admits the level. For example, 255 - 16 = 239 lacks only
// bit 16, and that alone shuts out warnings, while a message without a level passes mask 255 but
// not 4 or 0.
TEST_F(LoggerTest, SinkMasksSelectLevels) {
  struct Case {
    unsigned short mask;
    Log::LogLevel level;
    bool received;
  } cases[] = {
      {4, Log::error, true}, {4, Log::warning, false}, {4, Log::none, false},   {0, Log::error, false},
      {0, Log::none, false}, {255, Log::none, true},   {255, Log::debug, true}, {255 - 16, Log::warning, false},
  };
  std::string stdoutText;
  for (const Case& c : cases) {
    // Sinks from earlier cases stay registered until TearDown and may receive later messages too,
    // so each one is checked right after its own message.
    MemorySink* sink = addSink(c.mask);
    stdoutText += captured([&] { logAt(c.level, "m\n"); });
    EXPECT_EQ(!sink->text.empty(), c.received) << "mask " << c.mask << " level " << c.level;
    EXPECT_EQ(sink->check_mask(c.level), c.received);
  }
  // The standard-output sink takes every level, none included.
  EXPECT_EQ(std::count(stdoutText.begin(), stdoutText.end(), '\n'), 8);
}

TEST_F(LoggerTest, LoglevelLeavesOtherStreamsAlone) {
  std::ostringstream plain;
  plain << loglevel(Log::error) << "x";
  EXPECT_EQ(plain.str(), "x");
  std::string text = captured([] {
    Quarn::ostream os;
    // The member function sets the level just as the manipulator does.
    os.loglevel(Log::info);
    os << "y\n" << std::flush;
  });
  EXPECT_EQ(maskLogStamps(text), logHead("INFO    ") + "y\n");
}

// Groups thousands in threes with a comma, so the facets a stream formats
// with show in its output.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // The string holds one character of value 3, a group size and not the digit '3'. The last size
  // repeats, so 1234567 becomes 1,234,567.
  std::string do_grouping() const override { return "\3"; }
};

// A thread's streams share a kept buffer, but each starts as a new standard
// stream would: whatever the last one changed, and with the global locale of
// the moment, facets included.
TEST_F(LoggerTest, EachStreamStartsFresh) {
  MemorySink* sink = addSink();
  // The locale takes ownership of the facet, so nothing here deletes it.
  const std::locale grouping(std::locale::classic(), new Grouping);
  struct Case {
    const char* what;
    bool globalGrouping;
    const char* expected;
  } cases[] = {
      {"after a stream that changed everything", false, "1234567 0.333333 [   x]\n"},
      {"global locale with grouping", true, "1,234,567 0.333333 [   x]\n"},
      {"global locale back to classic", false, "1234567 0.333333 [   x]\n"},
  };
  captured([&] {
    {
      // The inner block ends this stream before the next one is made, so that the later streams
      // take over a buffer that has already been used.
      Quarn::ostream os;
      os.imbue(grouping);
      os << std::hex << std::showbase << std::uppercase << std::setprecision(2) << std::setfill('*') << std::left
         << std::setw(4);
      // Only badbit throws, so setting eofbit on the next line raises no exception.
      os.exceptions(std::ios_base::badbit);
      os.setstate(std::ios_base::eofbit);
      os.tie(&std::cout);
      os << "changed" << std::flush;
    }
    for (const Case& c : cases) {
      // The global locale must be set before the stream is constructed, because that is when the
      // stream picks it up.
      std::locale::global(c.globalGrouping ? grouping : std::locale::classic());
      Quarn::ostream os;
      EXPECT_TRUE(os.good()) << c.what;
      EXPECT_EQ(os.exceptions(), std::ios_base::goodbit) << c.what;
      EXPECT_EQ(os.tie(), nullptr) << c.what;
      EXPECT_EQ(os.fill(), ' ') << c.what;
      EXPECT_TRUE(os.getloc() == std::locale()) << c.what;
      // A stream buffer keeps a locale of its own, so a stale one could survive there even with
      // the stream's locale correct.
      EXPECT_TRUE(os.rdbuf()->getloc() == std::locale()) << c.what;
      sink->text.clear();
      // Each item exposes a leftover setting: hex with base and capitals would print 0X12D687, a
      // precision of 2 would print 0.33, and left alignment with the '*' fill would turn "   x"
      // into "x***".
      os << 1234567 << ' ' << 1.0 / 3 << " [" << std::setw(4) << 'x' << "]\n" << std::flush;
      EXPECT_EQ(sink->text, c.expected) << c.what;
    }
  });
  // The global locale outlives the test, so the classic one is put back for those that follow.
  std::locale::global(std::locale::classic());
}

TEST_F(LoggerTest, FailingCreateLogsAtInfoAndReturnsNull) {
  quarn_test::TempDir dir;
  // The parent directories do not exist, so the file cannot be created.
  std::string path = dir.file("missing/sub/log.txt");
  Quarn::StreamItem* byName = nullptr;
  Quarn::StreamItem* byFd = nullptr;
  std::string text = captured([&] {
    byName = Quarn::IOStreamItem::create(path.c_str(), 255);
    byFd = Quarn::IOStreamItem::create(-1, 255);
  });
  EXPECT_EQ(byName, nullptr);
  EXPECT_EQ(byFd, nullptr);
  EXPECT_EQ(maskLogStamps(text), logHead("INFO    ") + "Could not create stream " + path + "\n" + logHead("INFO    ") +
                                     "Could not create stream with file descriptor fd=-1\n");
}

TEST_F(LoggerTest, CreatedSinksWriteToTheirFile) {
  quarn_test::TempDir dir;
  std::string path = dir.file("log.txt");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Made {
    Quarn::StreamItem* item;
    unsigned int mask;
  } made[] = {
      {Quarn::IOStreamItem::create(path.c_str(), 0x10004), 4},  // mask cut to 16 bits
      {Quarn::IOStreamItem::create(fds[1], 255), 255},
  };
  for (const Made& m : made) {
    ASSERT_NE(m.item, nullptr);
    EXPECT_EQ(m.item->get_mask(), m.mask);
  }
  Quarn::StreamList* list = Quarn::Logger::instance().streams();
  // The list already holds other sinks, such as the one for standard output, so only the growth is
  // compared: two sinks added, and nothing for the null pointer.
  size_t before = list->size();
  for (const Made& m : made) Quarn::Logger::instance().add_stream(m.item);
  Quarn::Logger::instance().add_stream(nullptr);  // ignored
  EXPECT_EQ(list->size(), before + 2);

  // Nobody reads the pipe until the sinks are closed, so what is logged here must fit into the
  // pipe's own buffer or the write would block.
  captured([] {
    logAt(Log::info, "skipped by the file\n");
    logAt(Log::error, "to both\n");
  });

  // Unregister and close them as the list would.
  list->acquire();
  for (const Made& m : made) {
    list->erase(std::remove(list->begin(), list->end(), m.item), list->end());
    // Closing the sink closes the pipe's write end. Without that, the read loop below would wait
    // forever for more data and never see the end.
    m.item->close();
    delete m.item;
  }
  list->release();

  std::ifstream f(path);
  std::string fileText((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(maskLogStamps(fileText), logHead("ERROR   ") + "to both\n");
  std::string pipeText;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) pipeText.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(maskLogStamps(pipeText), logHead("INFO    ") + "skipped by the file\n" + logHead("ERROR   ") + "to both\n");
}

// Four threads send 300 three-line messages each. If another thread's text got in between the
// lines of one flush, the line-by-line reading below would meet a wrong header, blanks or thread
// name.
TEST_F(LoggerTest, LinesOfOneFlushAreNeverInterleaved) {
  MemorySink* sink = addSink();
  const int kThreads = 4, kMessages = 300;
  captured([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        for (int i = 0; i < kMessages; ++i) {
          Quarn::ostream os;
          os << loglevel(Log::message) << "T" << t << " first\nT" << t << " second\nT" << t << " third\n" << std::flush;
        }
      });
    // The sink's text has no lock of its own, so it may be read only after all writers have ended.
    for (auto& th : ts) th.join();
  });

  const std::string head = logHead("MESSAGE ");
  std::istringstream lines(maskLogStamps(sink->text));
  std::string a, b, c;
  int messages = 0;
  while (std::getline(lines, a)) {
    ASSERT_TRUE(std::getline(lines, b) && std::getline(lines, c));
    // "T0 first" is 8 characters long, which holds only while thread numbers have one digit; more
    // than ten threads would break this and the two-character name below.
    ASSERT_EQ(a.size(), head.size() + 8) << a;
    std::string who = a.substr(head.size(), 2);
    ASSERT_EQ(a, head + who + " first");
    // The name taken from the header line must come back in both continuation lines.
    ASSERT_EQ(b, kBlanks + who + " second");
    ASSERT_EQ(c, kBlanks + who + " third");
    ++messages;
  }
  // 4 * 300 = 1200 messages, so none was lost or doubled either.
  EXPECT_EQ(messages, kThreads * kMessages);
}

TEST_F(LoggerTest, SinkThatLogsDoesNotDeadlock) {
  // A sink whose write reports through the logger re-enters the list lock
  // from the same thread.
  struct Chatty : MemorySink {
    // The mask admits errors only, so the info message sent from write does not come back to this
    // sink, which would otherwise recurse without end.
    Chatty() : MemorySink(Log::error) {}
    int write(const char* b, size_t sz) override {
      logAt(Log::info, "chatty wrote\n");
      return MemorySink::write(b, sz);
    }
  };
  auto* chatty = new Chatty;
  Quarn::Logger::instance().add_stream(chatty);
  std::string text = captured([] { logAt(Log::error, "boom\n"); });
  Quarn::StreamList* l = Quarn::Logger::instance().streams();
  l->acquire();
  // The sink is taken out here because it was not registered through addSink. Its text is read
  // after that, and only then is it deleted.
  l->erase(std::remove(l->begin(), l->end(), chatty), l->end());
  l->release();
  EXPECT_EQ(maskLogStamps(chatty->text), logHead("ERROR   ") + "boom\n");
  delete chatty;
  // Only the presence of both messages is checked, not which of them comes first.
  EXPECT_NE(text.find("chatty wrote"), std::string::npos);
  EXPECT_NE(text.find("boom"), std::string::npos);
}

TEST(StreamList, DestructionClosesAndDestroysEverySinkInListOrder) {
  struct Tracked : Quarn::StreamItem {
    // The sink keeps a reference to the vector and writes to it even from its destructor, so the
    // vector must outlive the sink.
    Tracked(std::vector<std::string>& e, std::string n) : events(e), name(std::move(n)) {}
    ~Tracked() override { events.push_back("delete " + name); }
    int write(const char*, size_t sz) override { return static_cast<int>(sz); }
    int flush() override { return 0; }
    int close() override {
      events.push_back("close " + name);
      return 0;
    }
    std::vector<std::string>& events;
    std::string name;
  };
  std::vector<std::string> events;
  {
    // The list owns its sinks: the end of this block destroys it, and the events it causes are
    // recorded in the vector declared outside.
    Quarn::StreamList list;
    list.push_back(new Tracked(events, "a"));
    list.push_back(new Tracked(events, "b"));
  }
  // Each sink is closed and deleted before the next one is touched, rather than all closed first
  // and then all deleted.
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "delete a", "close b", "delete b"}));
}

// Logs three-line messages as fast as it can; cancellation can only reach it
// where it asks for it between messages, or inside the logger if a flush
// were left open to it.
class Chatterbox : public Quarn::Thread {
 public:
  void run() override {
    for (long i = 0;; ++i) {
      {
        Quarn::ostream os;
        os << loglevel(Log::info) << "tick " << i << "\npart two\npart three\n" << std::flush;
      }
      // Counted after the stream is gone, so a count of n means that n whole messages have been
      // handed to the logger.
      ++ticks;
      // The loop has no other way out: the thread ends through cancellation.
      test_cancel();
    }
  }
  std::atomic<long> ticks{0};
};

TEST_F(LoggerTest, CancellingThreadsThatLogLeavesLoggerWhole) {
  bool started = true, done = false;
  std::string text = captured([&] {
    for (int round = 0; round < 30 && started; ++round) {
      Chatterbox c;
      c.start();
      // Waits for one to seven messages depending on the round: round 0 needs one, round 6 needs
      // seven, round 7 one again. This varies how far a thread has got when it is stopped.
      started = quarn_test::eventually([&] { return c.ticks.load() > round % 7; });
      c.stop();
    }
    // The main thread still gets through: no lock was left held.
    std::atomic<bool> logged{false};
    // Logging from a separate thread turns a lock left held into a timeout instead of a hang of
    // the whole test.
    std::thread last([&] {
      logAt(Log::error, "after the cancellations\n");
      logged = true;
    });
    done = quarn_test::eventually([&] { return logged.load(); });
    if (done)
      last.join();
    else
      last.detach();
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(done) << "logging blocked after cancelled threads";

  // And no message was cut short.
  const std::string lastLine = logHead("ERROR   ") + "after the cancellations";
  const std::string tick = logHead("INFO    ") + "tick ";
  std::istringstream lines(maskLogStamps(text));
  std::string a, b, c;
  int messages = 0;
  bool sawLast = false;
  while (std::getline(lines, a)) {
    // This message is a single line, so it is skipped before the three-line pattern is applied.
    if (a == lastLine) {
      sawLast = true;
      continue;
    }
    // Only the beginning is compared, since the tick number after it varies.
    ASSERT_EQ(a.compare(0, tick.size(), tick), 0) << a;
    ASSERT_TRUE(std::getline(lines, b) && std::getline(lines, c)) << a;
    ASSERT_EQ(b, kBlanks + "part two");
    ASSERT_EQ(c, kBlanks + "part three");
    ++messages;
  }
  EXPECT_TRUE(sawLast);
  // Each of the 30 rounds waited for at least one complete message before stopping its thread.
  EXPECT_GE(messages, 30);
}

}  // namespace
