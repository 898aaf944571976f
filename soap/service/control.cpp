// The changes the SOAP operations and the JSON API share: each checks what
// the object's state allows, then changes it through the acquisition
// manager, pinned and one command at a time.
#include "control.h"

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>
#include <quarn/RunRecords.h>

#include "objectIndex.h"

using Quarn::DAQmanager;
using Quarn::DAQObject;
using Quarn::Module;
using Quarn::Parameter;
using Quarn::RunManager;
using Quarn::RunState;
using quarn_wire::SetResult;

namespace quarn_service {

namespace {

// In a run, or on the way in or out of one.
bool in_run(RunState::StatusType s) {
  return s == RunState::Starting || s == RunState::Running || s == RunState::Paused || s == RunState::Stopping;
}

// Each command's name in the API and what a refusal of it says.
struct Naming {
  Command command;
  const char* name;
  const char* verb;
};
const Naming kNamings[] = {
    {Command::activate, "activate", "activate"}, {Command::getready, "getready", "get ready"},
    {Command::start, "start", "start"},          {Command::stop, "stop", "stop"},
    {Command::pause, "pause", "pause"},          {Command::resume, "continue", "continue"},
    {Command::reset, "reset", "reset"},
};

const Naming& naming(Command c) {
  for (const Naming& n : kNamings)
    if (n.command == c) return n;
  return kNamings[0];
}

const char* verb(Command c) { return naming(c).verb; }

// Runs op with rm kept out of a run in progress meanwhile (the acquisition
// manager takes it out of the active set, waiting for the event in
// progress, and puts it back after), without letting the run end.
void apart(RunManager* rm, const std::function<void()>& op) { DAQmanager::theDAQmanager()->runApart(rm, op); }

void carry_out(Command c, RunManager* rm) {
  switch (c) {
    case Command::activate: rm->Activate(); return;
    case Command::getready: apart(rm, [rm] { rm->GetReady(); }); return;
    case Command::start: DAQmanager::theDAQmanager()->startRunManager(rm); return;
    case Command::stop:
      // Activated and not in a run: the stop undoes the activation.
      if (!in_run(rm->get_status().get_status())) {
        rm->deActivate();
        rm->get_status().set_status(RunState::Ready);
        return;
      }
      DAQmanager::theDAQmanager()->stopRunManager(rm);
      return;
    case Command::pause: apart(rm, [rm] { rm->Pause(); }); return;
    case Command::resume: apart(rm, [rm] { rm->Continue(); }); return;
    case Command::reset: apart(rm, [rm] { rm->Reset(); }); return;
  }
}

}  // namespace

const std::vector<Command>& named_commands() {
  static const std::vector<Command> all = {Command::getready, Command::start,  Command::stop,
                                           Command::pause,    Command::resume, Command::reset};
  return all;
}

const char* command_name(Command c) { return naming(c).name; }

bool command_named(const std::string& text, Command& c) {
  for (Command k : named_commands())
    if (text == command_name(k)) {
      c = k;
      return true;
    }
  return false;
}

Outcome unknown_object(const std::string& id) {
  return Outcome::refused(Refusal::unknown, "no module or run manager " + quote(id));
}

Outcome not_run_manager(const std::string& id) {
  Pinned<Module> m(id);
  if (m) return Outcome::refused(Refusal::notRunManager, quote(id) + " is not a run manager");
  return Outcome::refused(Refusal::unknown, "no run manager " + quote(id));
}

bool allowed(Command c, RunManager* rm, std::string* why) {
  const RunState::StatusType st = rm->get_status().get_status();
  bool ok = true;
  switch (c) {
    case Command::activate: break;
    case Command::getready:
    case Command::start:
    case Command::reset: ok = !in_run(st); break;
    case Command::stop: ok = in_run(st) ? st != RunState::Stopping : rm->isActive(); break;
    case Command::pause: ok = st == RunState::Running; break;
    case Command::resume: ok = st == RunState::Paused; break;
  }
  if (!ok && why)
    *why = std::string("cannot ") + verb(c) + " " + quote(rm->get_id().str()) + ": it is " + RunState::status_str(st);
  return ok;
}

std::vector<Command> allowed_commands(RunManager* rm) {
  std::vector<Command> out;
  for (Command c : named_commands())
    if (allowed(c, rm)) out.push_back(c);
  return out;
}

Outcome run_command(Command c, const std::string& daqid, const std::string& user) {
  SharedGate gate;
  Pinned<RunManager> rm(daqid);
  if (!rm) return not_run_manager(daqid);
  Token token(rm.get());
  std::string why;
  if (!allowed(c, rm.get(), &why)) return Outcome::refused(Refusal::state, why);
  // A run that ends here ends by the operator's hand, as its record says.
  Quarn::StopCause cause(Quarn::EndReason::operator_, user);
  carry_out(c, rm.get());
  // A start the run catalogue refused leaves the run manager where it was:
  // the operator hears why instead of a success.
  if (c == Command::start && !Quarn::RunWatcher::refusal().empty())
    return Outcome::refused(Refusal::notStarted, "cannot start " + quote(daqid) + ": " + Quarn::RunWatcher::refusal());
  return Outcome();
}

Outcome set_max_events(const std::string& daqid, long long n) {
  if (n < 0)
    return Outcome::refused(Refusal::value, "bad input: the number of events " + std::to_string(n) + " is negative");
  if (n > static_cast<long long>(UINT32_MAX))
    return Outcome::refused(Refusal::value, "bad input: the number of events " + std::to_string(n) + " is too large");
  SharedGate gate;
  Pinned<RunManager> rm(daqid);
  if (!rm) return not_run_manager(daqid);
  Token token(rm.get());
  rm->set_max_events(static_cast<unsigned>(n));
  return Outcome();
}

Outcome change_parameter(const std::string& daqid, const std::string& name,
                         const std::function<SetResult(Parameter*, std::string&)>& set) {
  SharedGate gate;
  Target t(daqid);
  DAQObject* obj = t.object();
  if (!obj) return unknown_object(daqid);
  Parameter* p = obj->get_par(name.c_str());
  if (!p) return Outcome::refused(Refusal::noParameter, quote(daqid) + " has no parameter " + quote(name));
  Token token(obj);
  // A running object's hooks read their parameters in the loop's thread.
  const RunState::StatusType st = obj->get_status().get_status();
  if (in_run(st))
    return Outcome::refused(
        Refusal::state, "cannot change " + quote(name) + " while " + quote(daqid) + " is " + RunState::status_str(st));
  std::string why;
  switch (set(p, why)) {
    case SetResult::done: return Outcome();
    case SetResult::other:
      return Outcome::refused(Refusal::notCarried, "parameter " + quote(name) + " of " + quote(daqid) +
                                                       " has a value type the wire does not carry");
    case SetResult::refused:
      return Outcome::refused(Refusal::value,
                              "type mismatch: parameter " + quote(name) + " of " + quote(daqid) + " " + why);
  }
  return Outcome();
}

}  // namespace quarn_service
