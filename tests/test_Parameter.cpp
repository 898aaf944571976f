// Text forms of parameter values, and the notifications of set_value.
#include <quarn/Parameter.h>

#include <gtest/gtest.h>

#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "TestSupport.h"

using Quarn::Par;
using Quarn::Parameter;

namespace {

using quarn_test::Recorder;

// One row of the table. The label becomes part of the test's name, so it must be unique and hold
// just letters, digits and underscores. The text is a function, so the parameter is built and
// formatted while the test runs, not while the table is filled.
struct TextCase {
  const char* label;
  std::function<std::string()> text;
  std::string expected;
};

// T is deduced from the argument, so the type of the literal picks the parameter type: 0.1 tests
// Par<double>, 0.1f Par<float>, 'A' Par<char>. The value is captured by copy, so the returned
// function stays valid after this call.
template <class T>
std::function<std::string()> text_of(T v) {
  return [v] { return Par<T>(v).get_as_string(); };
}

class ParText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParText, MatchesFixedForm) { EXPECT_EQ(GetParam().text(), GetParam().expected); }

// Floating values show six significant digits: 1234567.0 becomes 1.23457e+06 while 100000.0 stays
// plain, and 0.0001 stays plain while 0.00001 turns into 1e-05. The NUL case builds its expected
// string with a count, because a literal would end at the NUL and compare as empty. The smallest
// int is written as a subtraction, since 2147483648 does not fit an int and negating it would
// deduce a wider type.
const TextCase kTextCases[] = {
    {"default_int", [] { return Par<int>().get_as_string(); }, "0"},
    {"double_tenth", text_of(0.1), "0.1"},
    {"double_exponent_above", text_of(1234567.0), "1.23457e+06"},
    {"double_below_exponent", text_of(100000.0), "100000"},
    {"double_exponent_below", text_of(0.00001), "1e-05"},
    {"double_negative", text_of(-2.5), "-2.5"},
    {"double_small_plain", text_of(0.0001), "0.0001"},
    {"float_widened", text_of(0.1f), "0.1"},
    {"char_is_character", text_of('A'), "A"},
    {"uchar_is_character", text_of(static_cast<unsigned char>(65)), "A"},
    {"char_nul_is_one_byte", text_of('\0'), std::string(1, '\0')},
    {"bool_true", text_of(true), "1"},
    {"bool_false", text_of(false), "0"},
    {"short_negative", text_of(static_cast<short>(-1)), "-1"},
    {"ushort_max", text_of(static_cast<unsigned short>(65535)), "65535"},
    {"int_negative", text_of(-2147483647 - 1), "-2147483648"},
    {"uint_max", text_of(4294967295u), "4294967295"},
    {"long_negative", text_of(-12345L), "-12345"},
    {"ulong", text_of(4294967295UL), "4294967295"},
    {"string_unchanged", text_of(std::string(" a b ")), " a b "},
    {"vector_int", text_of(std::vector<int>{1, 2, 3}), "< 1 2 3 >"},
    {"vector_one", text_of(std::vector<int>{7}), "< 7 >"},
    {"vector_empty", text_of(std::vector<double>{}), "< >"},
    {"vector_bool", text_of(std::vector<bool>{true, false}), "< 1 0 >"},
    {"vector_float", text_of(std::vector<float>{0.1f, -2.5f}), "< 0.1 -2.5 >"},
    {"vector_double", text_of(std::vector<double>{1234567.0, 1e-5}), "< 1.23457e+06 1e-05 >"},
    {"vector_short", text_of(std::vector<short>{-1, 0}), "< -1 0 >"},
    {"vector_ushort", text_of(std::vector<unsigned short>{65535}), "< 65535 >"},
    {"vector_uint", text_of(std::vector<unsigned int>{4294967295u}), "< 4294967295 >"},
    {"vector_long", text_of(std::vector<long>{-3L}), "< -3 >"},
    {"vector_ulong", text_of(std::vector<unsigned long>{5UL}), "< 5 >"},
};

INSTANTIATE_TEST_SUITE_P(AllTypes, ParText, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& i) { return i.param.label; });

// A global locale that groups digits in threes and writes a decimal comma.
struct GroupingLocale : ::testing::Test {
  struct Punct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // This is a byte of value 3, not the digit: under this locale a stream would write 1234567 as
    // 1.234.567.
    std::string do_grouping() const override { return "\3"; }
  };
  // global() installs the new locale and returns the one before it, which is kept for the
  // destructor. The locale owns the facet and deletes it, so there is no delete here.
  GroupingLocale() : saved(std::locale::global(std::locale(std::locale::classic(), new Punct))) {}
  // The global locale belongs to the whole process, so without this the later tests would run with
  // the grouping still on.
  ~GroupingLocale() override { std::locale::global(saved); }
  std::locale saved;
};

TEST_F(GroupingLocale, LeavesTextFormsAlone) {
  EXPECT_EQ(Par<int>(1234567).get_as_string(), "1234567");
  EXPECT_EQ(Par<unsigned long>(4294967295UL).get_as_string(), "4294967295");
  EXPECT_EQ(Par<double>(2.5).get_as_string(), "2.5");
  EXPECT_EQ(Par<double>(100000.0).get_as_string(), "100000");
  EXPECT_EQ(Par<std::vector<float>>(std::vector<float>{0.5f, 1000.0f}).get_as_string(), "< 0.5 1000 >");
}

TEST(Parameter, DefaultsAndPlainText) {
  Par<int> p;
  EXPECT_EQ(p.get_name(), "unnamed");
  EXPECT_EQ(p.get_id().str(), "???");
  EXPECT_EQ(p.countObservers(), 0);
  Parameter plain;
  EXPECT_EQ(plain.get_as_string(), "???");
}

TEST(Parameter, DumpVectorLeavesItsArgumentAlone) {
  // Out of order on purpose, so that sorting or any other change made to the argument would show
  // in the second check.
  std::vector<int> v{3, 1, 2};
  EXPECT_EQ(Quarn::dump_vector(v), "< 3 1 2 >");
  EXPECT_EQ(v, (std::vector<int>{3, 1, 2}));
}

TEST(Parameter, SetValueNotifiesWithTheNewValue) {
  Par<int> p(1);
  Recorder r;
  p.addObserver(r);
  p.set_value(5, true);
  p.set_value(5, true);  // an unchanged value is still announced
  p.set_value(6, false);
  p.set_value(7);  // notifies by default
  // Of the four calls, 5, 5 and 7 are announced and 6 is silent, because its flag is false.
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0].source, &p);
  EXPECT_EQ(p(), 7);
  EXPECT_FALSE(p.hasChanged());
}

TEST(Parameter, NotificationCarriesValue) {
  struct ValueSeen : Observer {
    std::vector<double> seen;
    void update(Observable*, Argument* arg) override { seen.push_back(static_cast<Arg<double>*>(arg)->get_value()); }
  } obs;
  Par<double> p;
  p.addObserver(obs);
  p.set_value(2.5, true);
  p.set_value(-1.0, true);
  EXPECT_EQ(obs.seen, (std::vector<double>{2.5, -1.0}));
}

TEST(Parameter, SetFromStringChangesNothing) {
  Par<int> p(42);
  Recorder r;
  p.addObserver(r);
  // The text differs from the stored 42 and the flag asks for a notification, so either effect
  // would be seen below.
  p.set_from_string("17", true);
  EXPECT_EQ(p.get_as_string(), "42");
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(p.hasChanged());
}

TEST(Parameter, CopyTakesNameOwnerAndValueButNoObservers) {
  Par<std::string> p(std::string("x"));
  p.set_name("gain");
  p.set_id(Quarn::DAQid(7));
  Recorder r;
  p.addObserver(r);

  Par<std::string> copy(p);
  EXPECT_EQ(copy.get_name(), "gain");
  EXPECT_EQ(copy.get_id().str(), "7");
  EXPECT_EQ(copy(), "x");
  EXPECT_EQ(copy.countObservers(), 0);

  Par<std::string> other(std::string("y"));
  other.set_name("offset");
  other = p;
  EXPECT_EQ(other(), "x");
  EXPECT_EQ(other.get_name(), "offset");
  EXPECT_EQ(other.get_id().str(), "???");
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
