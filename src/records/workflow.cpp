#include "records/workflow.h"

#include "records/json_out.h"

namespace zorvi::records {

void WorkflowSchedule::to_json(std::string& out) const {
  out += "{\"rule\":";
  detail::append_string(out, rule);
  out += ",\"zone\":";
  detail::append_string(out, zone);
  out += '}';
}

std::string WorkflowSchedule::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

std::string NewWorkflow::to_json() const {
  std::string out = "{\"title\":";
  detail::append_string(out, title);
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const WorkflowStep& step = steps[i];
    if (i > 0) out += ',';
    out += "{\"instruction\":";
    detail::append_string(out, step.instruction);
    out += ",\"workspace\":";
    detail::append_string(out, step.workspace);
    out += ",\"model\":";
    detail::append_optional_string(out, step.model);
    out += ",\"mode\":";
    detail::append_string(out, step.mode);
    out += '}';
  }
  out += "],\"schedule\":";
  if (schedule) {
    schedule->to_json(out);
  } else {
    out += "null";
  }
  out += ",\"from_agent\":";
  detail::append_optional_string(out, from_agent);
  out += '}';
  return out;
}

}  // namespace zorvi::records
