// Wire-to-core conversions: statuses into RunState, value lists into Par<T>,
// and the wire status line.
#include <quarn/soap/clientParams.h>
#include <quarn/soap/quarnClient.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <typeinfo>

using Quarn::Par;
using Quarn::Parameter;
using Quarn::RunState;

namespace {

// ---- statuses -----------------------------------------------------------------

TEST(TransformState, MapsEveryWireStatusAndNothingToStopped) {
  // No row expects Stopped, which is the status each run state is given before the call. A
  // conversion that left the status untouched would therefore fail in every row, the NotDefined
  // ones included. The last row casts a bare 12 to the wire type and expects NotDefined.
  const struct {
    int wire;
    RunState::StatusType core;
  } cases[] = {
      {ns1__StatusType__NotDefined, RunState::NotDefined},     {ns1__StatusType__NotReady, RunState::NotReady},
      {ns1__StatusType__GettingReady, RunState::GettingReady}, {ns1__StatusType__Ready, RunState::Ready},
      {ns1__StatusType__Starting, RunState::Starting},         {ns1__StatusType__Paused, RunState::Paused},
      {ns1__StatusType__Running, RunState::Running},           {ns1__StatusType__Stopping, RunState::Stopping},
      {ns1__StatusType__TimeOut, RunState::TimeOut},           {12, RunState::NotDefined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    ns1__Status st;
    st.state = static_cast<ns1__StatusType>(c.wire);
    RunState rs(Quarn::DAQid("x"));
    rs.set_status(RunState::Stopped);
    transform_state(&rs, &st);
    EXPECT_EQ(rs.get_status(), c.core);
  }
}

// The wire values disagree with each other on purpose of telling sources apart: the identifier on
// the wire is "other" while the run state was made with "7", and the wire efficiency is 12 while
// the counters give another figure.
TEST(TransformState, CopiesFiguresAndKeepsTheIdentifier) {
  ns1__Status st;
  st.daqid = "other";
  st.name = "crate 3";
  st.state = ns1__StatusType__Ready;
  st.nexpected = 200;
  // Above the largest signed 32-bit number, so a detour through a signed int would show.
  st.ntrigger = 4000000000u;
  st.nwritten = 50;
  st.eff = 12.0;
  st.rate = 99.0;
  st.throughput = 1000.0;
  st.time = 2.5;
  RunState rs(Quarn::DAQid("7"));
  transform_state(&rs, &st);
  EXPECT_EQ(rs.get_daqid().str(), "7");
  EXPECT_EQ(rs.get_name(), "crate 3");
  EXPECT_EQ(rs.n_expected(), 200u);
  EXPECT_EQ(rs.n_trigger(), 4000000000u);
  EXPECT_EQ(rs.n_written(), 50u);
  EXPECT_EQ(rs.get_throughput(), 1000.0);
  EXPECT_NEAR(rs.time(), 2.5, 1e-6);
  // 50 written of 200 expected is 25 percent; the 12 sent on the wire must not appear.
  EXPECT_DOUBLE_EQ(rs.eff(), 25.0);  // its own, from the counters
}

// The wire carries the remote byte total: the run state reads it truncated,
// whatever it held before, for totals beyond 32 bits as well; values whose
// direct conversion would be undefined still give a defined total.
TEST(TransformState, ThroughputIsTheRemoteTotal) {
  // 4294967301 is 2^32 + 5, so a total squeezed through 32 bits would come out as 5. A negative
  // total and NaN become 0. The finite 1e300 stops at the top of the unsigned 64-bit range,
  // whereas infinity becomes 0 and does not saturate.
  const struct {
    double before;
    double wire;
    double after;
  } cases[] = {
      {0, 2.9, 2},
      {0, 4294967301.0, 4294967301.0},
      {10, 2.9, 2},
      {0, 5120000000.0, 5120000000.0},
      {7, -1.0, 0},
      {0, 1e300, 18446744073709551615.0},
      {0, std::numeric_limits<double>::quiet_NaN(), 0},
      {0, std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    RunState rs;
    // The starting total shows whether the call replaces or adds: with 10 held and 2.9 sent,
    // adding would leave 12 where 2 is expected.
    rs.set_throughput(static_cast<unsigned>(c.before));
    ns1__Status st;
    st.throughput = c.wire;
    transform_state(&rs, &st);
    EXPECT_EQ(rs.get_throughput(), c.after);
  }
}

// A console polls a stopped run into the same run state again and again.
TEST(TransformState, PollingIntoOneRunStateKeepsTheTotal) {
  ns1__Status st;
  st.state = ns1__StatusType__Ready;
  st.ntrigger = 1500;
  st.throughput = 3000000.0;
  st.time = 10.0;
  RunState rs;
  // The same status goes in five times. Adding the wire total to the held one would already show
  // 6000000 at the second poll.
  for (int poll = 0; poll < 5; ++poll) {
    transform_state(&rs, &st);
    EXPECT_EQ(rs.get_throughput(), 3000000.0) << "poll " << poll;
  }
  std::ostringstream line;
  line << rs;
  // The line derives its rates from the totals: 1500 events in 10 s are 150.0 Hz, and 3000000 / 10
  // / 1024 is 293.0 kb/s.
  EXPECT_EQ(line.str(), "Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   293.0 kb/s");
}

// Counts notifications only; the arguments are ignored.
struct StatusCounter : Observer {
  int calls = 0;
  void update(Observable*, Argument*) override { ++calls; }
};

TEST(TransformState, NotifiesOnlyAChangedStatusOnce) {
  for (bool same : {false, true}) {
    SCOPED_TRACE(same);
    RunState rs;
    rs.set_status(RunState::Ready);
    StatusCounter counter;
    // Registered after the status is set to Ready, so the setup itself is not counted and the
    // expected 0 or 1 belongs to transform_state alone.
    rs.addObserver(counter);
    ns1__Status st;
    st.state = same ? ns1__StatusType__Ready : ns1__StatusType__Running;
    transform_state(&rs, &st);
    EXPECT_EQ(counter.calls, same ? 0 : 1);
  }
}

// ---- parameters ---------------------------------------------------------------

// Owns a wire parameter and its values the way a decoded reply would hold them.
struct WireParameter {
  // The constructor links par to value and value to list by address within the same object, so a
  // WireParameter has to stay where it was built; the cases take it by reference for that reason.
  ns1__Parameter par;
  ns1__ParameterValue value;
  ns1__valueType list;
  std::vector<std::unique_ptr<xsd__anyType>> owned;

  WireParameter() {
    // Written in hexadecimal so that the tests can see the identifier normalised: the built
    // parameter reports "16".
    par.daqid = "0x10";
    par.value = &value;
    value.name = "threshold";
    value.values = &list;
  }
  // Creates a wire value of class W, stores v in its __item and returns the object itself, so that
  // calls chain in list order.
  template <typename W, typename V>
  WireParameter& add(V v) {
    auto* w = new W;
    w->__item = v;
    return adopt(w);
  }
  // Takes ownership of v. The list gets the same raw pointer, which stays valid as long as this
  // object lives. A null is accepted and lands in the list as a null entry, which one of the cases
  // relies on.
  WireParameter& adopt(xsd__anyType* v) {
    owned.emplace_back(v);
    list.item.push_back(v);
    return *this;
  }
};

// An xsd__int that reports the type code of the built-in int.
struct BuiltinCodedInt : xsd__int {
  // The object really is an xsd__int, so it must be accepted under this code too. The row that
  // uses it leaves __item unset and expects it to read as 0, followed by the 3 added after it.
  long soap_type() const override { return SOAP_TYPE_int; }
};
// A foreign object that claims the built-in int code without being an xsd__int.
struct ImpostorInt : xsd__anyType {
  // There is no __item here to read. Choosing the class by the reported code alone and then
  // casting would read past the object, so the row expects no parameter.
  long soap_type() const override { return SOAP_TYPE_int; }
};

// One row of the table: fill edits a fresh WireParameter, and type and text describe the parameter
// built from it. With a null type the test returns before it looks at text.
struct ParameterCase {
  const char* what;
  std::function<void(WireParameter&)> fill;
  const std::type_info* type;  // null: no parameter expected
  const char* text;
};

// The number of values decides the shape: one gives a scalar, two or more a vector. A list is
// refused as a whole when its values differ in class or one is null, even if the first is good.
// The what texts also become test names, stripped to letters and digits, so they must remain
// distinct after that: "one int is a scalar" turns into "oneintisascalar".
const ParameterCase parameterCases[] = {
    {"one int is a scalar", [](WireParameter& w) { w.add<xsd__int>(7); }, &typeid(Par<int>), "7"},
    {"two doubles are a vector", [](WireParameter& w) { w.add<xsd__double>(1.5).add<xsd__double>(2.5); },
     &typeid(Par<std::vector<double>>), "< 1.5 2.5 >"},
    {"three booleans in order",
     [](WireParameter& w) { w.add<xsd__boolean>(true).add<xsd__boolean>(false).add<xsd__boolean>(true); },
     &typeid(Par<std::vector<bool>>), "< 1 0 1 >"},
    {"one float is a scalar even if meant as a vector", [](WireParameter& w) { w.add<xsd__float>(0.5f); },
     &typeid(Par<float>), "0.5"},
    {"unsigned short", [](WireParameter& w) { w.add<xsd__unsignedShort>(65535); }, &typeid(Par<unsigned short>),
     "65535"},
    {"short vector", [](WireParameter& w) { w.add<xsd__short>(-1).add<xsd__short>(2); },
     &typeid(Par<std::vector<short>>), "< -1 2 >"},
    {"unsigned int", [](WireParameter& w) { w.add<xsd__unsignedInt>(4000000000u); }, &typeid(Par<unsigned int>),
     "4000000000"},
    {"long vector", [](WireParameter& w) { w.add<xsd__long>(-5).add<xsd__long>(6); }, &typeid(Par<std::vector<long>>),
     "< -5 6 >"},
    {"unsigned long", [](WireParameter& w) { w.add<xsd__unsignedLong>(9ul); }, &typeid(Par<unsigned long>), "9"},
    {"built-in int code", [](WireParameter& w) { w.adopt(new BuiltinCodedInt).add<xsd__int>(3); },
     &typeid(Par<std::vector<int>>), "< 0 3 >"},
    {"empty list", [](WireParameter&) {}, nullptr, ""},
    {"no list", [](WireParameter& w) { w.value.values = nullptr; }, nullptr, ""},
    {"no value", [](WireParameter& w) { w.par.value = nullptr; }, nullptr, ""},
    {"foreign first value", [](WireParameter& w) { w.adopt(new ns1__ParameterID); }, nullptr, ""},
    {"plain anyType value", [](WireParameter& w) { w.adopt(new xsd__anyType).add<xsd__int>(1); }, nullptr, ""},
    {"impostor with the int code", [](WireParameter& w) { w.adopt(new ImpostorInt); }, nullptr, ""},
    {"mixed classes are refused", [](WireParameter& w) { w.add<xsd__int>(1).add<xsd__double>(2.0); }, nullptr, ""},
    {"null value in the list", [](WireParameter& w) { w.add<xsd__int>(1).adopt(nullptr); }, nullptr, ""},
};

// GoogleTest finds this by argument lookup and prints the row's description in place of its raw
// bytes.
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.what; }

class GetParameter : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(GetParameter, BuildsTheRowsClassOrNothing) {
  WireParameter w;
  GetParam().fill(w);
  // The caller owns the returned parameter, hence the unique_ptr.
  std::unique_ptr<Parameter> p(get_parameter(&w.par));
  if (!GetParam().type) {
    EXPECT_EQ(p, nullptr);
    return;
  }
  ASSERT_NE(p, nullptr);
  // typeid applied to this reference yields the dynamic class, which is what the row names.
  const Parameter& built = *p;
  EXPECT_EQ(typeid(built), *GetParam().type);
  EXPECT_EQ(p->get_as_string(), GetParam().text);
  EXPECT_EQ(p->get_name(), "threshold");
  // The wire's "0x10", read as a number.
  EXPECT_EQ(p->get_id().str(), "16");
}

// The name generator is caseName from the test support, instantiated for this suite's parameter
// info.
INSTANTIATE_TEST_SUITE_P(Rows, GetParameter, ::testing::ValuesIn(parameterCases),
                         quarn_test::caseName<::testing::TestParamInfo<ParameterCase>>);

TEST(GetParameter, NullParameterGivesNull) { EXPECT_EQ(get_parameter(nullptr), nullptr); }

TEST(ValueTemplates, ReadOnlyValuesOfTheirOwnClass) {
  WireParameter w;
  w.add<xsd__double>(1.5).add<xsd__int>(4).add<xsd__double>(2.5);
  // The 9.0 already in the vector must be gone afterwards: get_vpar_value replaces the contents
  // rather than appending. It also skips the int between the two doubles instead of giving up on
  // the mixed list, unlike get_parameter.
  std::vector<double> out{9.0};
  get_vpar_value<double, xsd__double>(&w.par, out);
  EXPECT_EQ(out, (std::vector<double>{1.5, 2.5}));

  // Only the first value counts. It is a double, so asking for an int gives 0 although an int 4
  // follows it.
  EXPECT_EQ((get_par_value<int, xsd__int>(&w.par)), 0);
  EXPECT_EQ((get_par_value<double, xsd__double>(&w.par)), 1.5);

  std::unique_ptr<Parameter> v(get_vector<double, xsd__double>(&w.par));
  EXPECT_EQ(v->get_as_string(), "< 1.5 2.5 >");
  // get_vector fills in the values alone; the name "threshold" and the identifier of the wire
  // parameter are not carried over.
  EXPECT_EQ(v->get_name(), "unnamed");
  EXPECT_EQ(v->get_id().str(), "???");
}

// Each row's templates are reached from outside the library, so a row left
// unexported fails to link.
template <typename Type, typename anyType>
void checkRow() {
  // Every instantiation fails at the same source lines, so the trace names the type concerned.
  SCOPED_TRACE(typeid(anyType).name());
  WireParameter w;
  // 1 and 0 exist in every row's type, bool included, and print alike, so one expected text serves
  // all the rows.
  w.template add<anyType>(Type(1)).template add<anyType>(Type(0));
  std::vector<Type> out;
  get_vpar_value<Type, anyType>(&w.par, out);
  EXPECT_EQ(out, (std::vector<Type>{Type(1), Type(0)}));
  std::unique_ptr<Parameter> v(get_vector<Type, anyType>(&w.par));
  const Parameter& built = *v;
  EXPECT_EQ(typeid(built), typeid(Par<std::vector<Type>>));
  EXPECT_EQ(v->get_as_string(), "< 1 0 >");
}

TEST(ValueTemplates, EveryRowIsExported) {
// The library's own list of rows is expanded with this macro, so a row added there is checked here
// without an edit. The third argument is not needed for the check.
#define QUARN_CHECK_ROW(Type, anyType, builtin) checkRow<Type, anyType>();
  QUARN_CLIENT_VALUE_ROWS(QUARN_CHECK_ROW)
#undef QUARN_CHECK_ROW
}

// ---- status line ----------------------------------------------------------------

TEST(WireStatusLine, MatchesTheRunStateLine) {
  // Rates are per second over the time given: 3000000 bytes in 10 s are 293.0 kb/s, and 4096 bytes
  // in 2 s are 2.0 kb/s, both with 1024 bytes to the kb. The event rate is scaled by thousands, so
  // 2500000 prints as 2.5MHz. A time that is zero, negative or NaN zeroes both rates, even when
  // the wire's rate was a plain 5.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    unsigned ntrigger;
    double time, rate, eff, throughput;
    const char* line;
  } cases[] = {
      {1500, 10, 150, 100, 3000000, "Evts    1500 time   10.0 rate    150.0 Hz eff 100.0 -   293.0 kb/s"},
      {7, 1, 2500000, 50, 0, "Evts       7 time    1.0 rate      2.5MHz eff  50.0 -     0.0  mb/s"},
      {0, 2, 2000, 0, 4096, "Evts       0 time    2.0 rate      2.0kHz eff   0.0 -     2.0 kb/s"},
      // An object that has never run, and intervals that are no interval:
      // nothing per second, never nan or inf.
      {0, 0, 0, 0, 0, "Evts       0 time    0.0 rate      0.0 Hz eff   0.0 -     0.0  mb/s"},
      {5, 0, kInf, 100, 4096, "Evts       5 time    0.0 rate      0.0 Hz eff 100.0 -     0.0  mb/s"},
      {5, -1, 5, 100, 4096, "Evts       5 time   -1.0 rate      0.0 Hz eff 100.0 -     0.0  mb/s"},
      {5, kNaN, kNaN, 100, 4096, "Evts       5 time    nan rate      0.0 Hz eff 100.0 -     0.0  mb/s"},
      {5, 1, kNaN, 100, kInf, "Evts       5 time    1.0 rate      0.0 Hz eff 100.0 -     0.0  mb/s"},
  };
  for (const auto& c : cases) {
    ns1__Status st;
    st.ntrigger = c.ntrigger;
    st.time = c.time;
    st.rate = c.rate;
    st.eff = c.eff;
    st.throughput = c.throughput;
    std::ostringstream os;
    // Starts the stream in the opposite format, so the line only matches if the operator sets the
    // format it needs itself.
    os << std::scientific << std::left;
    EXPECT_EQ(&(os << st), &os);
    EXPECT_EQ(os.str(), c.line);
    // The operator does not restore the stream: fixed, right-aligned and one decimal remain in
    // force for whatever the caller prints next.
    EXPECT_EQ(os.flags() & std::ios::floatfield, std::ios::fixed);
    EXPECT_EQ(os.flags() & std::ios::adjustfield, std::ios::right);
    EXPECT_EQ(os.precision(), 1);
  }
}

}  // namespace
