// The changes the SOAP operations and the JSON API share, with the checks
// before them: run commands on a run manager, its maximum events, a
// parameter's new value, and the commands a run manager's state allows now.
// A refusal carries the text both give and the kind of its cause, which the
// JSON API turns into its HTTP status. Safe from any thread.
#pragma once

#include <quarn/Parameter.h>
#include <quarn/RunManager.h>

#include "wire/wireConversions.h"

#include <functional>
#include <string>
#include <vector>

namespace quarn_service {

// Why a change was refused.
enum class Refusal {
  none,
  unknown,        // no module or run manager of that identifier
  notRunManager,  // an identifier that names no run manager
  noParameter,    // the object has no parameter of that name
  state,          // the object's state does not allow it now
  value,          // a value the parameter or the operation does not take
  notCarried,     // a parameter whose value type has no typed form
};

struct Outcome {
  Refusal refusal = Refusal::none;
  std::string text;
  bool ok() const { return refusal == Refusal::none; }
  static Outcome refused(Refusal r, const std::string& text) { return Outcome{r, text}; }
};

enum class Command { activate, getready, start, stop, pause, resume, reset };

// The commands an operator sends by name, in the order the JSON API lists
// them: "getready", "start", "stop", "pause", "continue", "reset".
const std::vector<Command>& named_commands();
const char* command_name(Command c);
// False when text names none of named_commands().
bool command_named(const std::string& text, Command& c);

// "\"text\"".
inline std::string quote(const std::string& s) { return "\"" + s + "\""; }
// The refusal for an identifier the index does not hold.
Outcome unknown_object(const std::string& id);
// The refusal for an identifier that names no run manager (perhaps a module).
Outcome not_run_manager(const std::string& id);

// Whether rm's state allows c now; false with the reason in why (when given).
bool allowed(Command c, Quarn::RunManager* rm, std::string* why = nullptr);
// The named commands rm's state allows now.
std::vector<Command> allowed_commands(Quarn::RunManager* rm);

// Carries out c on run manager daqid as the user named (empty: none): the
// request's place in the gate, the object pinned, its command token held,
// the state checked, then the change, under a stop cause that names the
// operator. Blocks while another command holds the token and while the
// acquisition manager takes the run manager out of the loop.
Outcome run_command(Command c, const std::string& daqid, const std::string& user);
// Sets run manager daqid's maximum events (0: no limit); a negative count
// is refused. Blocks as run_command.
Outcome set_max_events(const std::string& daqid, long long n);
// Finds parameter name of object daqid and, while the object is in no run,
// calls set with it under the object's command token; set's SetResult
// decides the outcome (refused: its reason). Blocks as run_command.
Outcome change_parameter(const std::string& daqid, const std::string& name,
                         const std::function<quarn_wire::SetResult(Quarn::Parameter*, std::string&)>& set);

}  // namespace quarn_service
