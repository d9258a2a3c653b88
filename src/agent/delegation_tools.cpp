#include "agent/delegation_tools.h"

namespace zorvi::agent {

// The sub-agent tasks are not built yet: an agent that may delegate gets no task tools for now.
void add_delegation_tools(DelegationSetup /*setup*/, ToolRegistry& /*registry*/) {}

}  // namespace zorvi::agent
