/*
 * Checks how run commands travel from a RunCommand to its observers. Recorders with different ids
 * write into one shared journal, so a single vector shows who heard which command and in what
 * order. Each recorder also keeps the sender and the code of its last notification. The journal
 * must outlive the recorders, which hold a reference to it.
 */
#include <quarn/RunCommand.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Quarn::RunCommand;

namespace {

// Records the command of every broadcast it hears, with the code it came with.
struct CommandRecorder : Observer {
  CommandRecorder(int n, std::vector<std::pair<int, RunCommand::CommandType>>& j) : id(n), journal(j) {}
  void update(Observable* o, Argument* arg) override {
    from = o;
    code = arg->get_code();
    // The cast is unchecked, so a recorder may only be attached to a sender of CommandType
    // payloads.
    journal.push_back({id, static_cast<Arg<RunCommand::CommandType>*>(arg)->get_value()});
  }
  int id;
  std::vector<std::pair<int, RunCommand::CommandType>>& journal;
  Observable* from = nullptr;
  // Starts as "unset" so that an empty code can only come from a broadcast.
  std::string code = "unset";
};

TEST(RunCommand, CommandValuesAreFixed) {
  // Peers exchange commands by number.
  const RunCommand::CommandType order[] = {RunCommand::getready, RunCommand::initrun,    RunCommand::run,
                                           RunCommand::stop,     RunCommand::pauserun,   RunCommand::resume,
                                           RunCommand::trigger,  RunCommand::send_reset, RunCommand::gettingready};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int>(order[i]), i);
}

TEST(RunCommand, SendCommandReachesEveryObserverInOrderWithAnEmptyCode) {
  std::vector<std::pair<int, RunCommand::CommandType>> journal;
  CommandRecorder first(1, journal), second(2, journal);
  RunCommand cmd;
  EXPECT_EQ(cmd.countObservers(), 0);
  cmd.send_command(RunCommand::stop);  // nobody listens yet
  cmd.addObserver(first);
  cmd.addObserver(second);

  cmd.send_command(RunCommand::getready);
  cmd.send_command(RunCommand::trigger);

  using Entry = std::pair<int, RunCommand::CommandType>;
  // Each command goes to both observers before the next is sent; the early stop left no entry.
  EXPECT_EQ(
      journal,
      (std::vector<Entry>{
          {1, RunCommand::getready}, {2, RunCommand::getready}, {1, RunCommand::trigger}, {2, RunCommand::trigger}}));
  EXPECT_EQ(first.from, &cmd);
  EXPECT_EQ(second.code, "");
  EXPECT_FALSE(cmd.hasChanged());
}

}  // namespace
