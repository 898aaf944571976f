// The exception family's texts and the pool that keeps them alive.
#include <quarn/exception.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The texts under test carry the id of the process that builds them, so the expected strings are
// put together at run time.
std::string pid() { return std::to_string(::getpid()); }

// Gives the tests a look at the pool's size.
struct PoolProbe : Quarn::Exception {
  // Deriving from the exception gives access to messages(). The tests read the size only when no
  // other thread is inside what().
  static size_t pooled() { return messages().size(); }
};

// An empty reason falls back to "Quarn::Exception", even in a derived class. The parameter family
// has its own format, with a blank before the colon, and no fallback: an empty name leaves two
// blanks in a row.
TEST(Exception, TextsOfTheFamily) {
  struct Case {
    std::shared_ptr<std::exception> ex;
    std::string text;
  } cases[] = {
      {std::make_shared<Quarn::Exception>(), "): Quarn::Exception"},
      {std::make_shared<Quarn::IOException>("disk full"), "): disk full"},
      {std::make_shared<Quarn::IOException>(""), "): Quarn::Exception"},
      {std::make_shared<Quarn::NoMemoryException>(""), "): Quarn::Exception"},
      {std::make_shared<Quarn::NoMemoryException>("no room"), "): no room"},
      {std::make_shared<Quarn::ParameterException>("gain"), ") : "},
      {std::make_shared<Quarn::ParameterTypeDoesNotMatch>("gain"), ") : Parameter type of gain does not match"},
      {std::make_shared<Quarn::ParameterNonExistent>("gain"), ") : Parameter gain does not exist"},
      {std::make_shared<Quarn::ParameterNonExistent>(""), ") : Parameter  does not exist"},
  };
  // The table starts at the closing parenthesis, so "): disk full" is compared as "process (" +
  // pid + "): disk full".
  for (const Case& c : cases) EXPECT_EQ(std::string(c.ex->what()), "process (" + pid() + c.text);
}

TEST(Exception, CaughtThroughTheStandardBase) {
  try {
    throw Quarn::ParameterNonExistent("gain");
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "process (" + pid() + ") : Parameter gain does not exist");
  }
}

TEST(Exception, CopiesKeepReasonAndName) {
  Quarn::ParameterTypeDoesNotMatch original("gain");
  Quarn::ParameterTypeDoesNotMatch copy(original);
  EXPECT_EQ(copy.get_name(), "gain");
  EXPECT_STREQ(copy.what(), original.what());

  Quarn::IOException io("disk full");
  Quarn::Exception base(io);  // sliced: the reason goes along
  EXPECT_EQ(std::string(base.what()), "process (" + pid() + "): disk full");
  Quarn::IOException other("x");
  other = io;
  EXPECT_STREQ(other.what(), io.what());
}

// Both pointers are read after the second call, so the first text has to survive it.
TEST(Exception, EachCallPoolsAFreshCopy) {
  Quarn::IOException e("again");
  const char* a = e.what();
  const char* b = e.what();
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, b);
}

// Each exception is a temporary that is gone before its text is read, so the pool alone keeps the
// text alive. With 52 calls and room for 51, "message 1" is the one pushed out.
TEST(Exception, PoolKeepsTheFiftyOneNewestTexts) {
  std::vector<const char*> texts;
  for (int i = 1; i <= 52; ++i) texts.push_back(Quarn::IOException("message " + std::to_string(i)).what());
  // The first has been freed by now (reading it is what the address
  // sanitizer would catch); calls 2 to 52 must be intact.
  for (int i = 2; i <= 52; ++i)
    EXPECT_EQ(std::string(texts[i - 1]), "process (" + pid() + "): message " + std::to_string(i));
  // Holds whatever earlier tests left in the pool, since 52 calls are enough to fill it from
  // empty.
  EXPECT_EQ(PoolProbe::pooled(), 51u);
}

TEST(Exception, ConcurrentCallsKeepThePoolBounded) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      Quarn::ParameterNonExistent e("p" + std::to_string(t));
      // The text itself is not compared: the other threads may push it out of the pool before it
      // could be read.
      for (int i = 0; i < 5000; ++i) EXPECT_NE(e.what(), nullptr);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(PoolProbe::pooled(), 51u);
}

TEST(Exception, StreamOperatorWritesTheText) {
  std::ostringstream os;
  os << Quarn::IOException("disk full");
  EXPECT_EQ(os.str(), "process (" + pid() + "): disk full");
}

}  // namespace
