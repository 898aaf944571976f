/*
 * Checks how a subject keeps and notifies its observers, and how an argument carries a value
 * together with a text code. The fixture ties one subject to three named recorders that all append
 * to the same journal, so a single vector shows the order of calls across observers. A test
 * registers recorders, notifies, then compares the journal or the observer list with what it
 * expects. The subject refers to observers by address, so an observer has to outlive any
 * notification that can still reach it.
 */
#include <quarn/ObserverModel.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Call {
  std::string who;
  Observable* from;
  Argument* arg;
};

// Observers that append every call they receive to one shared journal, so
// tests see the order across observers.
struct Recorder : Observer {
  Recorder(const std::string& n, std::vector<Call>& j) : name(n), journal(j) {}
  void update(Observable* o, Argument* arg) override { journal.push_back({name, o, arg}); }
  std::string name;
  std::vector<Call>& journal;
};

// Exposes the change flag, which only subclasses may set.
struct Subject : Observable {
  using Observable::clearChanged;
  using Observable::setChanged;
};

class ObserverModelTest : public ::testing::Test {
 protected:
  std::vector<std::string> callers() const {
    std::vector<std::string> names;
    for (const Call& c : journal) names.push_back(c.who);
    return names;
  }
  std::vector<Observer*> list() { return subject.Observers(); }

  // Declared before the recorders because they bind references to it. Members are destroyed in
  // reverse order, so the subject goes first and the journal outlives everything that writes to
  // it.
  std::vector<Call> journal;
  Recorder a{"a", journal}, b{"b", journal}, c{"c", journal};
  Subject subject;
};

using Names = std::vector<std::string>;

TEST_F(ObserverModelTest, NotifyWithoutObserversDoesNothing) {
  Argument arg;
  subject.notifyObservers(&arg);
  EXPECT_EQ(subject.countObservers(), 0);
  EXPECT_TRUE(journal.empty());
}

TEST_F(ObserverModelTest, ObserversAreCalledInOrderOfAdditionWithSubjectAndArgument) {
  subject.addObserver(c);
  subject.addObserver(a);
  subject.addObserver(b);
  Argument arg("code");
  subject.notifyObservers(&arg);
  subject.notifyObservers(nullptr);
  EXPECT_EQ(callers(), (Names{"c", "a", "b", "c", "a", "b"}));
  // Two rounds over three observers give six entries: indices 0 to 2 carry the argument's address,
  // 3 to 5 the null from the second round.
  for (size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].from, &subject);
    EXPECT_EQ(journal[i].arg, i < 3 ? &arg : nullptr);
  }
}

TEST_F(ObserverModelTest, DuplicatesAreCalledTwiceAndRemovedEarliestFirst) {
  subject.addObserver(a);
  subject.addObserver(b);
  subject.addObserver(a);
  EXPECT_EQ(subject.countObservers(), 3);
  // The list is a, b, a, and find gives the earliest match, position 0. Removal follows the same
  // rule, so the first one leaves b, a.
  EXPECT_EQ(subject.find(a), subject.begin());
  subject.notifyObservers(nullptr);
  EXPECT_EQ(callers(), (Names{"a", "b", "a"}));

  subject.deleteObserver(a);
  EXPECT_EQ(list(), (std::vector<Observer*>{&b, &a}));
  subject.deleteObserver(a);
  EXPECT_EQ(list(), (std::vector<Observer*>{&b}));
  EXPECT_EQ(subject.find(a), subject.end());
}

TEST_F(ObserverModelTest, RemovingAnUnknownObserverOrAllObservers) {
  subject.addObserver(a);
  subject.addObserver(b);
  subject.deleteObserver(c);
  EXPECT_EQ(list(), (std::vector<Observer*>{&a, &b}));
  subject.deleteObservers();
  EXPECT_EQ(subject.countObservers(), 0);
  EXPECT_EQ(subject.begin(), subject.end());
}

TEST_F(ObserverModelTest, ChangeFlagIsIndependentOfNotification) {
  subject.addObserver(a);
  EXPECT_FALSE(subject.hasChanged());
  subject.setChanged();
  EXPECT_TRUE(journal.empty());
  subject.notifyObservers(nullptr);
  // Notifying does not lower the flag; it stays up until clearChanged().
  EXPECT_TRUE(subject.hasChanged());
  subject.clearChanged();
  EXPECT_FALSE(subject.hasChanged());
  EXPECT_EQ(journal.size(), 1u);
}

TEST_F(ObserverModelTest, CopiesShareObserversAndFlag) {
  subject.addObserver(a);
  subject.setChanged();
  Subject copy(subject);
  Subject assigned;
  assigned = subject;
  EXPECT_TRUE(copy.hasChanged());
  EXPECT_TRUE(assigned.hasChanged());
  copy.notifyObservers(nullptr);
  assigned.notifyObservers(nullptr);
  ASSERT_EQ(journal.size(), 2u);
  // The observers are shared, but each copy passes its own address as the source, not that of the
  // original subject.
  EXPECT_EQ(journal[0].from, &copy);
  EXPECT_EQ(journal[1].from, &assigned);
}

// An observer that changes the list it is being notified from: the walk
// stays within live storage and reaches the entries present at each step.
struct ListChanger : Observer {
  ListChanger(Observable& s, Observer& extra) : subject(s), extra(extra) {}
  void update(Observable*, Argument*) override {
    ++calls;
    // Removing itself before anything else keeps this observer from being called again when the
    // walk goes on into the entries added below.
    subject.deleteObserver(*this);
    for (int i = 0; i < 64; ++i) subject.addObserver(extra);  // forces the list to grow
  }
  Observable& subject;
  Observer& extra;
  int calls = 0;
};

TEST_F(ObserverModelTest, ChangingTheListDuringNotificationIsMemorySafe) {
  ListChanger changer(subject, c);
  subject.addObserver(a);
  subject.addObserver(changer);
  subject.addObserver(b);
  subject.notifyObservers(nullptr);
  EXPECT_EQ(changer.calls, 1);
  // Three entries less the changer, plus 64 times c, make 66.
  EXPECT_EQ(subject.countObservers(), 66);
  // changer left position 1, so b moved into it and was skipped; the 64
  // added entries were reached.
  Names expected{"a"};
  expected.insert(expected.end(), 64, "c");
  EXPECT_EQ(callers(), expected);
}

TEST(Arg, CarriesItsValueAndCode) {
  Arg<std::pair<int, std::string>> arg({7, "seven"}, "code");
  EXPECT_EQ(arg.get_code(), "code");
  EXPECT_EQ(arg().second, "seven");
  std::pair<int, std::string> copy = arg;
  EXPECT_EQ(copy.first, 7);
  // get_value() gives access to the stored pair itself, so the write shows up in arg(), while the
  // copy taken earlier is separate.
  arg.get_value().first = 8;
  EXPECT_EQ(arg().first, 8);

  Argument* base = &arg;
  base->set_code("other");
  EXPECT_EQ(arg.get_code(), "other");
  EXPECT_EQ(Argument().get_code(), "");

  Arg<int> copied = Arg<int>(3, "c");
  EXPECT_EQ(int(copied), 3);
  EXPECT_EQ(copied.get_code(), "c");
}

}  // namespace
