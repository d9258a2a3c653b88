/*
 * Assembles agents and runs them. The builder gathers parts through setters that move it along
 * from call to call; `build` consumes it, fills the gaps, reports the creation, adds delegation
 * tools and moves the parts into an Agent. From then on `run` leaves the work to the executor and
 * frames it with a start and a finish event, and destruction records the release. The events share
 * the agent's id, which ties them together.
 */
#include "agent/agent.h"

#include "agent/audit/audit_sink.h"
#include "agent/delegation_tools.h"
#include "agent/execution/simple_executor.h"
#include "agent/run_context.h"
#include "agent/trace/traced_tool.h"
#include "base/uuid.h"

namespace zorvi::agent {

Agent::Agent(AgentConfig config, std::string id, std::string name, std::string description,
             std::shared_ptr<model::ModelProvider> provider, ToolRegistry tools,
             std::unique_ptr<ConversationMemory> memory, std::unique_ptr<const Executor> executor)
    : config_(std::move(config)),
      id_(std::move(id)),
      name_(std::move(name)),
      description_(std::move(description)),
      provider_(std::move(provider)),
      tools_(std::move(tools)),
      memory_(std::move(memory)),
      executor_(std::move(executor)) {}

Agent::~Agent() { copy_audit::record_outcome(id_, copy_audit::kOutcomeReleased); }

AgentResult<RunOutput> Agent::run(std::string_view task, const RunInput& input) const {
  copy_audit::emit(
      AuditEvent{AuditEvent::AgentRun{id_, AuditEvent::RunStarted{}, unix_time_millis()}});
  // Declared outside the block so that the result outlives the scope, which covers only the
  // executor's work and not the finish event.
  AgentResult<RunOutput> result;
  {
    current_agent::Scope running(id_, AgentIdentity{id_, name_, description_});
    result = executor_->execute(task, input, description_, *provider_, tools_, config_);
  }
  // The started phase and the time 0 are placeholders: one of the branches below sets the phase,
  // and the time is taken once the executor is done.
  AuditEvent::AgentRun finished{id_, AuditEvent::RunStarted{}, 0};
  if (result) {
    finished.phase = AuditEvent::RunCompleted{result->answer};
  } else {
    finished.phase = AuditEvent::RunFailed{result.error().message()};
  }
  finished.time_ms = unix_time_millis();
  copy_audit::emit(AuditEvent{std::move(finished)});
  return result;
}

AgentBuilder::AgentBuilder() { tools_.register_whoami(); }

AgentBuilder AgentBuilder::config(AgentConfig config) && {
  config_ = std::move(config);
  return std::move(*this);
}
AgentBuilder AgentBuilder::middlewares(MiddlewareChain::List middlewares) && {
  middlewares_ = std::move(middlewares);
  return std::move(*this);
}
AgentBuilder AgentBuilder::id(std::string id) && {
  id_ = std::move(id);
  return std::move(*this);
}
AgentBuilder AgentBuilder::name(std::string name) && {
  name_ = std::move(name);
  return std::move(*this);
}
AgentBuilder AgentBuilder::description(std::string description) && {
  description_ = std::move(description);
  return std::move(*this);
}
AgentBuilder AgentBuilder::provider(std::shared_ptr<model::ModelProvider> provider) && {
  provider_ = std::move(provider);
  return std::move(*this);
}
AgentBuilder AgentBuilder::memory_token_limit(std::uint64_t limit) && {
  memory_token_limit_ = limit;
  return std::move(*this);
}
AgentBuilder AgentBuilder::executor(std::unique_ptr<const Executor> executor) && {
  executor_ = std::move(executor);
  return std::move(*this);
}
AgentBuilder AgentBuilder::tool(std::shared_ptr<const AgentTool> tool) && {
  // Copies the name in a statement of its own, because `tool` is moved from in the next one and
  // argument evaluation has no fixed order there.
  std::string name(tool->name());
  tools_.insert(std::move(name), std::make_shared<TracedTool>(std::move(tool)));
  return std::move(*this);
}

AgentBuilder AgentBuilder::background(std::shared_ptr<BackgroundRegistry> background) && {
  background_ = std::move(background);
  return std::move(*this);
}

AgentResult<std::shared_ptr<Agent>> AgentBuilder::build() && {
  AgentBuilder builder = std::move(*this);  // whatever happens, the parts go with it
  // Checked before the creation event, so a failed build reports nothing.
  if (!builder.provider_) {
    return std::unexpected(AgentError{AgentError::Configuration{"Provider is required"}});
  }
  std::string name = builder.name_.value_or("Agent");
  std::string description = builder.description_.value_or("A helpful AI assistant");
  auto memory = std::make_unique<InMemoryConversation>(builder.memory_token_limit_, true);
  std::unique_ptr<const Executor> executor = std::move(builder.executor_);
  if (!executor) executor = std::make_unique<SimpleExecutor>();
  // An id that was set to the empty text is kept; only an unset one gets a UUID.
  std::string id = builder.id_ ? std::move(*builder.id_) : base::new_uuid_string();

  // Has to come before the return, where `id` and `description` are moved away.
  copy_audit::emit(AuditEvent{AuditEvent::AgentCreated{id, description, unix_time_millis()}});

  // Runs while the config, provider and tools are still in the builder, since the return moves
  // them out. Middlewares and the background registry go no further than this setup: the Agent
  // does not receive them.
  if (builder.config_.delegation_depth > 0 && !builder.tools_.contains("task")) {
    add_delegation_tools(DelegationSetup{builder.config_, builder.provider_, builder.tools_,
                                         builder.config_.delegation_depth, builder.middlewares_,
                                         std::move(builder.background_)},
                         builder.tools_);
  }
  return std::make_shared<Agent>(std::move(builder.config_), std::move(id), std::move(name),
                                 std::move(description), std::move(builder.provider_),
                                 std::move(builder.tools_), std::move(memory), std::move(executor));
}

}  // namespace zorvi::agent
