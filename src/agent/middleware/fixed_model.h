// `FixedModel`: makes every model call of a run ask for one named model, by setting the run's
// model override before each call. Stateless.
#pragma once

#include <string>

#include "agent/middleware/middleware.h"

namespace zorvi::agent {

class FixedModel final : public ExecutorMiddleware {
 public:
  explicit FixedModel(std::string model) : model_(std::move(model)) {}

  const std::string& model() const { return model_; }

  HookResult before_model_call(ExecutionContext& context) const override {
    context.model_override = model_;
    return HookAction{HookAction::Continue{}};
  }

 private:
  std::string model_;
};

}  // namespace zorvi::agent
