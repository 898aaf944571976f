#include <quarn/DAQid.h>

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

using Quarn::DAQid;

namespace {

struct TextCase {
  const char* given;
  const char* stored;
};

// Numbers in literal notation become one decimal text read as an unsigned
// 32-bit value; anything the parse does not consume entirely stays as given.
const TextCase kTexts[] = {
    {"16", "16"},
    {"0x10", "16"},
    {"0X10", "16"},
    {"020", "16"},
    {"0x1F", "31"},
    {"010", "8"},
    {"007", "7"},
    {"0x7", "7"},
    {"+7", "7"},
    {" 7", "7"},
    {"\t\n7", "7"},
    {"", "0"},
    {"0", "0"},
    {"4294967295", "4294967295"},
    {"4294967296", "4294967295"},
    {"99999999999", "4294967295"},
    {"999999999999999999999999", "4294967295"},
    {"-1", "4294967295"},
    {"-4294967295", "1"},
    {"-4294967296", "4294967295"},
    {"-999999999999999999999999", "4294967295"},
    {"08", "08"},
    {"7 ", "7 "},
    {"0x", "0x"},
    {"12abc", "12abc"},
    {"abc", "abc"},
    {"  ", "  "},
    {"+", "+"},
    {"--1", "--1"},
    {"+-1", "+-1"},
};

class DAQidText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DAQidText, BothTextConstructorsStoreTheCanonicalForm) {
  const TextCase& c = GetParam();
  EXPECT_EQ(DAQid(c.given).str(), c.stored);
  EXPECT_EQ(DAQid(std::string(c.given)).str(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Canonical, DAQidText, ::testing::ValuesIn(kTexts));

// A string's text ends at its first NUL, as a const char*'s does: what
// follows it is dropped, and what precedes it is read as any text is.
TEST(DAQid, TextEndsAtTheFirstNulAsFromACharPointer) {
  using namespace std::string_literals;
  const struct {
    std::string given;
    const char* stored;
    int reading;
  } cases[] = {
      {"12\0x"s, "12", 12},
      {" -4299424\0\0\0\0\0\0"
       "67-96"s,
       "4290667872", 2147483647},
      {"ab\0cd"s, "ab", 0},
      {"7\0"s, "7", 7},
      {"\0"
       "16"s,
       "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    DAQid id(c.given);
    EXPECT_EQ(id.str(), c.stored);
    EXPECT_EQ(id.str(), DAQid(c.given.c_str()).str());
    EXPECT_EQ(std::string(static_cast<const char*>(id)), id.str());
    EXPECT_EQ(int(id), c.reading);
  }
}

TEST(DAQid, NullTextIsRejectedNotRead) {
  const char* none = nullptr;
  EXPECT_THROW(DAQid{none}, std::logic_error);
}

TEST(DAQid, IntegerConstructorsWriteTheirOwnTypeInDecimal) {
  EXPECT_EQ(DAQid(-1).str(), "-1");
  EXPECT_EQ(DAQid(16).str(), "16");
  EXPECT_EQ(DAQid(-2147483647 - 1).str(), "-2147483648");
  EXPECT_EQ(DAQid(static_cast<short>(-3)).str(), "-3");
  EXPECT_EQ(DAQid(static_cast<unsigned short>(65535)).str(), "65535");
  EXPECT_EQ(DAQid(3000000000u).str(), "3000000000");
  EXPECT_EQ(DAQid(4294967295ul).str(), "4294967295");
  // Beyond 32 bits: the same saturation as the number given as text.
  EXPECT_EQ(DAQid(5000000000ul).str(), DAQid("5000000000").str());
}

TEST(DAQid, EqualNumbersFindTheSameText) {
  EXPECT_EQ(DAQid(16).str(), DAQid("0x10").str());
  EXPECT_EQ(DAQid(16u).str(), DAQid("020").str());
  EXPECT_EQ(DAQid(static_cast<unsigned short>(16)).str(), DAQid(" +16").str());
}

struct ReadingCase {
  DAQid id;
  int as_int;
  unsigned int as_uint;
  unsigned long as_ulong;
  unsigned short as_ushort;
};

TEST(DAQid, NumericReadingsSaturateAsOnA32BitTarget) {
  const ReadingCase cases[] = {
      {DAQid("abc"), 0, 0u, 0ul, 0},
      {DAQid("12abc"), 0, 0u, 0ul, 0},
      {DAQid("08"), 0, 0u, 0ul, 0},
      {DAQid("7 "), 0, 0u, 0ul, 0},
      {DAQid(""), 0, 0u, 0ul, 0},
      {DAQid("0x10"), 16, 16u, 16ul, 16},
      {DAQid(-5), -5, 4294967291u, 4294967291ul, 65531},
      {DAQid(70000), 70000, 70000u, 70000ul, 4464},
      {DAQid(2147483647), 2147483647, 2147483647u, 2147483647ul, 65535},
      {DAQid(3000000000u), 2147483647, 2147483647u, 3000000000ul, 24064},
      {DAQid("-1"), 2147483647, 2147483647u, 4294967295ul, 65535},
      {DAQid(-2147483647 - 1), -2147483647 - 1, 2147483648u, 2147483648ul, 0},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.id.str());
    EXPECT_EQ(int(c.id), c.as_int);
    EXPECT_EQ((unsigned int)c.id, c.as_uint);
    EXPECT_EQ((unsigned long)c.id, c.as_ulong);
    EXPECT_EQ((unsigned short)c.id, c.as_ushort);
  }
}

TEST(DAQid, TextAccessorsAndCopiesShareTheText) {
  DAQid id("0x10");
  EXPECT_STREQ(static_cast<const char*>(id), "16");
  EXPECT_EQ(static_cast<std::string>(id), "16");
  EXPECT_EQ(&id(), &id.str());

  DAQid copy(id);
  DAQid assigned("other");
  assigned = id;
  EXPECT_EQ(copy.str(), "16");
  EXPECT_EQ(assigned.str(), "16");
  DAQid& self = assigned;  // an alias, so the compiler lets the self-assignment be
  assigned = self;
  EXPECT_EQ(assigned.str(), "16");
}

TEST(DAQid, StreamInsertionWritesTheTextWithWidthAndFill) {
  std::ostringstream plain, padded;
  plain << DAQid("0x10");
  padded << std::setw(6) << std::setfill('*') << DAQid("ab") << '|' << std::left << std::setw(4) << DAQid(7) << '|';
  EXPECT_EQ(plain.str(), "16");
  EXPECT_EQ(padded.str(), "****ab|7***|");
}

}  // namespace

// Code in another namespace with an operator<< of its own still reaches the
// identifier's insertion instead of one of its numeric conversions.
namespace elsewhere {
struct Other {};
[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Other&) { return os << "other"; }

std::string print(const DAQid& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}
}  // namespace elsewhere

TEST(DAQid, StreamInsertionIsFoundFromOtherNamespaces) { EXPECT_EQ(elsewhere::print(DAQid("abc")), "abc"); }
