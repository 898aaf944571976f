// The acquisition manager as registry: lookups, order, clashing identifiers,
// notifications, and the teardown that deletes what is still registered.
#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunManager.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

using Quarn::DAQid;
using Quarn::DAQmanager;
using Quarn::Module;
using Quarn::RunManager;

namespace {

// Shared by both traced destructors and by every test in the process, so the fixture empties it
// before each test body runs.
std::vector<std::string> deaths;  // destructions, in order

// The identifier is read in the derived destructor's body, while the base that holds it is still
// intact. A module registered as "a" leaves "module a".
struct TracedModule : quarn_test::NullModule {
  explicit TracedModule(const DAQid& id) : NullModule(id) {}
  ~TracedModule() override { deaths.push_back("module " + get_id().str()); }
};

struct TracedRunManager : RunManager {
  explicit TracedRunManager(const DAQid& id) : RunManager(id, nullptr) {}
  ~TracedRunManager() override { deaths.push_back("run manager " + get_id().str()); }
};

using quarn_test::ManagerLog;

// Builds the message a test expects, to be compared with the logged ones. The cast reinterprets
// the pointer without adjusting it, so a match means the manager sent exactly this address.
template <class T>
DAQmanager::Message message(DAQmanager::msg kind, T* obj) {
  return DAQmanager::Message(kind, reinterpret_cast<char*>(obj));
}

// Watches the process-wide manager for the duration of a test.
class Registry : public ::testing::Test {
 protected:
  Registry() : mgr(DAQmanager::theDAQmanager()) {
    mgr->addObserver(log);
    deaths.clear();
  }
  // Runs before the member log is destroyed, so the process-wide manager is not left with an
  // observer that is gone.
  ~Registry() override { mgr->deleteObserver(log); }
  DAQmanager* mgr;
  ManagerLog log;
};

TEST_F(Registry, FindsAnObjectUnderEveryNotationOfItsIdentifier) {
  int modules = mgr->countModules();
  int managers = mgr->countRunManager();
  TracedModule m(DAQid("7"));
  TracedRunManager r(DAQid("0x10"));
  EXPECT_EQ(mgr->countModules(), modules + 1);
  EXPECT_EQ(mgr->countRunManager(), managers + 1);
  for (const DAQid& id : {DAQid("7"), DAQid(7), DAQid("0x7"), DAQid("07")}) EXPECT_EQ(mgr->find_module(id), &m);
  for (const DAQid& id : {DAQid("16"), DAQid(16), DAQid("0x10"), DAQid("020")}) EXPECT_EQ(mgr->find_runmanager(id), &r);
  EXPECT_EQ(mgr->find_module(DAQid(16)), nullptr);
  EXPECT_EQ(mgr->find_runmanager(DAQid(7)), nullptr);
  EXPECT_EQ(mgr->RunMmap().at("16"), &r);
  ASSERT_GE(log.seen.size(), 2u);
  EXPECT_EQ(log.seen.front(), message(DAQmanager::nwModule, &m));
  EXPECT_EQ(log.seen.back(), message(DAQmanager::nwRunManager, &r));
}

TEST_F(Registry, RemovalIsAnnouncedWithTheObjectsAddress) {
  auto* m = new TracedModule(DAQid("m"));
  auto* r = new TracedRunManager(DAQid("r"));
  // Both messages are built while the objects exist, since their pointers must not be used after
  // the deletes.
  const DAQmanager::Message m_gone = message(DAQmanager::rmModule, m);
  const DAQmanager::Message r_gone = message(DAQmanager::rmRunManager, r);
  // Drops the creation messages, so that front and back are the two removals.
  log.seen.clear();
  delete m;
  delete r;
  EXPECT_EQ(mgr->find_module(DAQid("m")), nullptr);
  EXPECT_EQ(mgr->find_runmanager(DAQid("r")), nullptr);
  ASSERT_FALSE(log.seen.empty());
  EXPECT_EQ(log.seen.front(), m_gone);
  EXPECT_EQ(log.seen.back(), r_gone);
}

TEST_F(Registry, ListsIdentifiersInByteOrder) {
  TracedModule nine(DAQid(9)), ten(DAQid(10)), word(DAQid("A1"));
  std::vector<std::string> keys;
  for (auto& e : mgr->ModuleMap()) keys.push_back(e.first);
  // Keys compare as text: '1' sorts before '9', and digits before letters. Creation order was 9,
  // 10, A1, so the order comes from the map.
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "9", "A1"}));
}

TEST_F(Registry, LaterObjectTakesOverAClashingIdentifier) {
  auto* first = new TracedModule(DAQid("5"));
  auto* second = new TracedModule(DAQid("0x5"));
  EXPECT_EQ(mgr->find_module(DAQid(5)), second);
  EXPECT_EQ(log.seen, (std::vector<DAQmanager::Message>{message(DAQmanager::nwModule, first),
                                                        message(DAQmanager::nwModule, second)}));

  // The displaced module going does not take its successor's entry along.
  const DAQmanager::Message first_gone = message(DAQmanager::rmModule, first);
  delete first;
  EXPECT_EQ(mgr->find_module(DAQid(5)), second);
  EXPECT_EQ(log.seen.back(), first_gone);

  auto* third = new TracedModule(DAQid("5"));
  const DAQmanager::Message third_gone = message(DAQmanager::rmModule, third);
  delete third;
  EXPECT_EQ(mgr->find_module(DAQid(5)), nullptr);  // second still lives, unlisted
  EXPECT_EQ(log.seen.back(), third_gone);
  // Second has had no entry since third took it, yet its removal is still announced.
  const DAQmanager::Message second_gone = message(DAQmanager::rmModule, second);
  delete second;
  EXPECT_EQ(log.seen.back(), second_gone);
}

// A manager of the test's own, so its teardown can be watched.
struct LocalManager : DAQmanager {};

TEST_F(Registry, TeardownDeletesModulesThenRunManagersSilently) {
  ManagerLog local_log;
  {
    LocalManager local;
    for (const char* id : {"rb", "ra"}) local.addRunManager(new TracedRunManager(DAQid(id)));
    for (const char* id : {"b", "a"}) local.addModule(new TracedModule(DAQid(id)));
    local.addObserver(local_log);
  }
  EXPECT_TRUE(local_log.seen.empty());
  EXPECT_EQ(deaths, (std::vector<std::string>{"module a", "module b", "run manager ra", "run manager rb"}));
  for (const char* id : {"a", "b"}) EXPECT_EQ(mgr->find_module(DAQid(id)), nullptr);
  for (const char* id : {"ra", "rb"}) EXPECT_EQ(mgr->find_runmanager(DAQid(id)), nullptr);
}

}  // namespace
