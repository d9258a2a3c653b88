/*
 * Builds one shared task tool from the moved-in setup, and gives it its middlewares before the
 * pointer is moved away into the registration.
 */
#include "agent/delegation_tools.h"

#include "agent/tools/task_tool.h"

namespace zorvi::agent {

void add_delegation_tools(DelegationSetup setup, ToolRegistry& registry) {
  auto task =
      std::make_shared<TaskTool>(std::move(setup.config), std::move(setup.provider),
                                 std::move(setup.tools), setup.depth, std::move(setup.background));
  task->set_middlewares(std::move(setup.middlewares));
  register_task_tools(std::move(task), registry);
}

}  // namespace zorvi::agent
