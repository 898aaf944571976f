// Run-command broadcasts.
#include <quarn/RunCommand.h>

namespace Quarn {

RunCommand::RunCommand() {}

RunCommand::~RunCommand() {}

void RunCommand::send_command(CommandType cmd) {
  Arg<CommandType> arg(cmd, std::string());
  notifyObservers(&arg);
}

}  // namespace Quarn
