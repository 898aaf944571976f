// The served start-up on its own: the addresses it takes, and the exit
// status a stop, a signal and an unsound run give.
#include <quarn/DAQmanager.h>
#include <quarn/soap/quarnClient.h>
#include <quarn/soap/servedProgram.h>

#include "TestSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using Quarn::ServedProgram;

namespace {

// ---- addresses -------------------------------------------------------------

struct AddressCase {
  const char* what;
  const char* text;
  bool ok;
  const char* host;  // when ok
  int port;
};

const AddressCase addressCases[] = {
    {"port alone", "5000", true, "127.0.0.1", 5000},
    {"port 0 picks one", "0", true, "127.0.0.1", 0},
    {"highest port", "65535", true, "127.0.0.1", 65535},
    {"host and port", "daq-01.lab:8080", true, "daq-01.lab", 8080},
    {"any address", "0.0.0.0:1", true, "0.0.0.0", 1},
    {"IPv6 in brackets", "[::1]:7000", true, "::1", 7000},
    {"IPv6 bare, last colon", "::1:7000", true, "::1", 7000},
    {"port too high", "65536", false, "", 0},
    {"port far too high", "99999999999999999999999", false, "", 0},
    {"negative port", "-1", false, "", 0},
    {"minus zero", "-0", false, "", 0},
    {"host without port", "daq-01.lab:", false, "", 0},
    {"port without host", ":5000", false, "", 0},
    {"empty brackets", "[]:5000", false, "", 0},
    {"nothing", "", false, "", 0},
    {"trailing junk", "5000x", false, "", 0},
    {"not a number", "host:http", false, "", 0},
};

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, TakenOrRefused) {
  const AddressCase& c = GetParam();
  ServedProgram served("test");
  ::testing::internal::CaptureStderr();
  const bool ok = served.set_address(c.text);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ok, c.ok) << c.text;
  if (ok) {
    EXPECT_EQ(served.host(), c.host);
    EXPECT_EQ(served.port(), c.port);
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err, std::string("test: --serve wants [HOST:]PORT, not ") + c.text + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Address, ::testing::ValuesIn(addressCases),
                         quarn_test::caseName<::testing::TestParamInfo<AddressCase>>);

// ---- how serving ends ------------------------------------------------------

struct EndCase {
  const char* what;
  int signo;    // 0: the stopServer operation ends serving
  bool report;  // what the one finished run reports
  bool sound;   // what main gives ended()
  int status;
  const char* line;  // the last line
};

const EndCase endCases[] = {
    {"stopServer", 0, true, true, 0, "test: served; ended by the stopServer command"},
    {"stopServer unsound run", 0, false, true, 1, "test: served; ended by the stopServer command"},
    {"stopServer unsound main", 0, true, false, 1, "test: served; ended by the stopServer command"},
    {"SIGTERM", SIGTERM, true, true, 128 + SIGTERM, "test: served; ended by Terminated"},
    {"SIGINT", SIGINT, true, true, 128 + SIGINT, "test: served; ended by Interrupt"},
    {"SIGTERM unsound run", SIGTERM, false, true, 1, "test: served; ended by Terminated"},
};

class Ending : public quarn_test::ManagerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ending, ExitStatus) {
  const EndCase& c = GetParam();
  Quarn::DAQTrigger trigger;
  ServedProgram served("test");
  ASSERT_TRUE(served.set_address("0"));
  ASSERT_TRUE(served.start(&trigger));
  ASSERT_NE(served.port(), 0);

  // A run ends in another thread, as runs do; its report runs in main's.
  // The run's thread stays until the end, so no later thread takes its id.
  std::thread::id ran_in, run_id, serve_id;
  std::atomic<bool> queued{false}, release{false};
  std::thread run([&] {
    run_id = std::this_thread::get_id();
    served.finished([&] {
      ran_in = std::this_thread::get_id();
      return c.report;
    });
    queued = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (c.signo) {
    ASSERT_EQ(::raise(c.signo), 0);
  } else {
    quarnClient client(("http://127.0.0.1:" + std::to_string(served.port())).c_str());
    ASSERT_EQ(client.stopServer(), 1);  // the reply code of a command carried out
  }
  // The watchdog serves in a thread of its own: that thread is main's here.
  quarn_test::finishesWithin(60, "serve()", [&] {
    serve_id = std::this_thread::get_id();
    served.serve();
  });
  EXPECT_EQ(served.signal(), c.signo);
  bool down = false;
  served.stop(nullptr, [&] { down = true; });
  EXPECT_TRUE(down);
  release = true;
  run.join();
  // Run by serve() or, when the end came first, by stop(): never by the run.
  EXPECT_NE(ran_in, run_id);
  EXPECT_TRUE(ran_in == serve_id || ran_in == std::this_thread::get_id());
  EXPECT_FALSE(quarn_test::mgr().isRunning());

  ::testing::internal::CaptureStdout();
  const int status = served.ended(c.sound);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
  EXPECT_EQ(status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Ending, ::testing::ValuesIn(endCases),
                         quarn_test::caseName<::testing::TestParamInfo<EndCase>>);

}  // namespace
