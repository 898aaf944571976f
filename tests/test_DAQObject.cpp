// Parameter holders: ownership, naming, stamping and forwarding of changes;
// DAQ objects: identifiers and the default monitoring data.
#include <quarn/DAQObject.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

using Quarn::DAQid;
using Quarn::DAQObject;
using Quarn::Par;
using Quarn::Parameter;
using Quarn::ParameterHolder;

namespace {

using quarn_test::Recorder;

// Counts its own destructions, so tests see what the holder deletes.
struct CountedPar : Par<int> {
  // The counter has to outlive the holder, since the last increment comes from the holder's
  // destructor.
  explicit CountedPar(int* deaths) : deaths(deaths) {}
  ~CountedPar() override { ++*deaths; }
  int* deaths;
};

TEST(ParameterHolder, ForwardsTheParameterAndTheVeryArgument) {
  ParameterHolder h;
  // The holder owns what it is given and deletes it, so the tests have no delete for these.
  auto* p = new Par<int>;
  auto* q = new Par<int>;
  h.add_par("p", p);
  h.add_par("q", q);
  Recorder viaHolder, direct;
  h.addObserver(viaHolder);
  p->addObserver(direct);

  // notifyObservers is called directly with a local argument, so that the address seen by the
  // observers can be compared with it.
  Arg<int> arg(9, "");
  p->notifyObservers(&arg);
  q->set_value(1, true);

  ASSERT_EQ(viaHolder.calls.size(), 2u);
  EXPECT_EQ(viaHolder.calls[0].source, p);
  EXPECT_EQ(viaHolder.calls[0].arg, &arg);
  EXPECT_EQ(viaHolder.calls[1].source, q);
  ASSERT_EQ(direct.calls.size(), 1u);
  EXPECT_EQ(direct.calls[0].source, p);
  EXPECT_EQ(direct.calls[0].arg, &arg);

  // The recorders are declared after the holder and so die before it; they are detached while both
  // still exist.
  h.deleteObserver(viaHolder);
  p->set_value(2, true);
  EXPECT_EQ(viaHolder.calls.size(), 2u);
  p->deleteObserver(direct);
}

TEST(ParameterHolder, NestedChangeKeepsEachSourceForLaterObservers) {
  ParameterHolder h;
  auto* p = new Par<int>;
  auto* q = new Par<int>;
  h.add_par("p", p);
  h.add_par("q", q);
  // Derives q from p, inside the forwarding of p's change.
  struct Follower : Observer {
    Par<int>* p;
    Par<int>* q;
    void update(Observable* o, Argument*) override {
      // Reacting to p alone also ends the recursion: q's change comes back here through the holder
      // and is ignored.
      if (o == p) q->set_value(p->get_value() * 2, true);
    }
  } follower;
  follower.p = p;
  follower.q = q;
  Recorder later;
  h.addObserver(follower);
  h.addObserver(later);

  Arg<int> arg(1, "");
  p->notifyObservers(&arg);
  // The follower runs first and changes q, which reaches the later observer before p's own
  // forwarding gets that far: q, then p. The holder must therefore keep the source per call,
  // because a shared one would still name q when p is forwarded.
  ASSERT_EQ(later.calls.size(), 2u);
  EXPECT_EQ(later.calls[0].source, q);
  EXPECT_EQ(later.calls[1].source, p);
  EXPECT_EQ(later.calls[1].arg, &arg);
  h.deleteObserver(follower);
  h.deleteObserver(later);
}

TEST(ParameterHolder, KeepsNamesInByteOrder) {
  ParameterHolder h;
  EXPECT_FALSE(h.has_par("b"));
  for (const char* n : {"b", "a", "B", "a1"}) h.add_par(n, new Par<int>);
  EXPECT_TRUE(h.has_par("b"));
  std::vector<std::string> names;
  for (auto& e : h) {
    names.push_back(e.first);
    EXPECT_EQ(e.second->get_name(), e.first);
  }
  // Upper case sorts before lower case (0x42 before 0x61), and "a" before the longer "a1".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a1", "b"}));
}

TEST(ParameterHolder, LookupOfUnknownNameIsNull) {
  ParameterHolder h;
  auto* p = new Par<int>;
  h.add_par("gain", p);
  EXPECT_EQ(h.get_par("gain"), p);
  // Lookup heeds case, and a null name is answered like an unknown one.
  EXPECT_EQ(h.get_par("Gain"), nullptr);
  EXPECT_EQ(h.get_par(nullptr), nullptr);
}

TEST(ParameterHolder, ReplacementDeletesTheDisplacedParameterOnly) {
  int deaths = 0;
  Recorder r;
  {
    // The scope ends the holder before the final count: one deletion for the displaced parameter,
    // one for the parameter still held. The recorder stands outside and outlives it.
    ParameterHolder h;
    h.addObserver(r);
    auto* first = new CountedPar(&deaths);
    auto* second = new CountedPar(&deaths);
    h.add_par("x", first);
    h.add_par("x", second);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.get_par("x"), second);

    // The same pointer again is kept, and still forwarded once per change.
    h.add_par("x", second);
    EXPECT_EQ(deaths, 1);
    // Adding the same pointer again must not subscribe the holder twice, or one change would reach
    // the recorder as two calls.
    EXPECT_EQ(second->countObservers(), 1);
    second->set_value(3, true);
    EXPECT_EQ(r.calls.size(), 1u);
  }
  EXPECT_EQ(deaths, 2);
}

TEST(ParameterHolder, ParameterAddedUnderASecondNameMoves) {
  int deaths = 0;
  {
    ParameterHolder h;
    auto* p = new CountedPar(&deaths);
    h.add_par("old", p);
    // Were the old entry kept, the holder would have the pointer twice and delete it twice.
    h.add_par("new", p);
    EXPECT_FALSE(h.has_par("old"));
    EXPECT_EQ(h.get_par("new"), p);
    EXPECT_EQ(p->get_name(), "new");
  }
  EXPECT_EQ(deaths, 1);  // owned once, deleted once
}

TEST(ParameterHolder, NullArgumentsAreIgnored) {
  ParameterHolder h;
  h.add_par("x", nullptr);
  // On the stack, so a holder that took it would end up deleting memory that was never allocated.
  Par<int> unnamed;
  h.add_par(nullptr, &unnamed);  // not taken: the caller still owns it
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(unnamed.countObservers(), 0);
}

TEST(ParameterHolder, StampsOnlyWhenGivenAnIdentifier) {
  ParameterHolder h;
  auto* kept = new Par<int>;
  auto* stamped = new Par<int>;
  DAQid id("0x10");
  h.add_par("kept", kept, nullptr);
  h.add_par("stamped", stamped, &id);
  EXPECT_EQ(kept->get_id().str(), "???");
  EXPECT_EQ(stamped->get_id().str(), "16");
}

TEST(DAQObject, ParametersAlwaysNameTheirOwner) {
  DAQObject obj(DAQid("7"));
  auto* p = new Par<double>;
  DAQid other("99");
  // The identifier passed in is overruled by the object's own: the parameter carries 7, not 99.
  obj.add_par("thr", p, &other);
  EXPECT_EQ(p->get_name(), "thr");
  EXPECT_EQ(p->get_id().str(), "7");
  EXPECT_EQ(obj.get_id().str(), "7");
  EXPECT_EQ(obj.get_status().get_daqid().str(), "7");
  EXPECT_EQ(obj.GetStatus().get_status(), Quarn::RunState::NotDefined);

  DAQObject anonymous;
  EXPECT_EQ(anonymous.get_id().str(), "???");
}

TEST(DAQObject, HasNoMonitoringDataByDefault) {
  DAQObject obj(DAQid(1));
  // Size and pointer start out non-zero so that the test can see both being cleared, not merely
  // left alone.
  int size = 5;
  char byte = 0;
  char* data = &byte;
  EXPECT_FALSE(obj.get_monitor_data(size, &data));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data, nullptr);
  obj.reset_monitor_data();
  EXPECT_FALSE(obj.get_monitor_data(size, &data));
}

}  // namespace
