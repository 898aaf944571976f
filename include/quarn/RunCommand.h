// Run commands: the vocabulary a run manager broadcasts to its modules, and
// the observable that carries it. A broadcast runs every observer in the
// calling thread; no locking (one thread at a time drives a run command).
#pragma once

#include <quarn/Export.h>
#include <quarn/ObserverModel.h>

namespace Quarn {

class QUARN_EXPORT RunCommand : public Observable {
 public:
  // The numeric values are part of the interface (they travel to remote peers).
  enum CommandType {
    getready = 0,
    initrun = 1,
    run = 2,
    stop = 3,
    pauserun = 4,
    resume = 5,
    trigger = 6,
    send_reset = 7,
    gettingready = 8
  };

  RunCommand();
  // Releases the observer list; observers are not told.
  ~RunCommand() override;

  // Notifies every observer, in order and synchronously, with an
  // Arg<CommandType> carrying cmd and the empty code. The change flag is
  // neither set nor read.
  // Inline: the trigger command goes out once per event.
  void send_command(CommandType cmd) {
    if (cmd == trigger) {
      send_trigger();
      return;
    }
    Arg<CommandType> arg(cmd);
    notifyObservers(&arg);
  }
  // send_command(trigger), once per event: the payload is kept with the
  // command instead of being built and destroyed per broadcast, and put
  // back as new first should an observer have changed it.
  void send_trigger() {
    if (__builtin_expect(_trigger() != trigger || !_trigger.get_code().empty(), 0)) restoreTrigger();
    notifyObservers(&_trigger);
  }

 private:
  // Out of line: the per-event path then runs straight on to the broadcast.
  __attribute__((noinline)) void restoreTrigger() { _trigger = Arg<CommandType>(trigger); }

  Arg<CommandType> _trigger{trigger};
};

}  // namespace Quarn
