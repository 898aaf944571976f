// Run-command broadcasts.
#include <quarn/RunCommand.h>

namespace Quarn {

RunCommand::RunCommand() {}

RunCommand::~RunCommand() {}

}  // namespace Quarn
