/*
 * Reads workflows and repeat checks from JSON and writes new workflows and schedules back. Nested
 * records need no extra code at the call site: a view reads its steps and schedule, and a new
 * workflow writes them, through the overloads for those types. The key names appear once in a
 * reader and again in a writer for steps and schedules, so a renamed key has to be changed in
 * both.
 */
#include "records/workflow.h"

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::RecordWriter;
using base::json::Result;
using base::json::Writer;

namespace {

// The writers of this file have no value that can fail to be written.
template <class T>
std::string compact(const T& value) {
  // Takes the value without looking at an error, so a type whose writing can fail must not go
  // through here.
  return base::json::write_compact(value).value();
}

}  // namespace

bool read_json(Reader& r, WorkflowSchedule& x) {
  return RecordReader(r, "WorkflowSchedule").field("rule", x.rule).field("zone", x.zone).read();
}

bool read_json(Reader& r, WorkflowStep& x) {
  return RecordReader(r, "WorkflowStep")
      .field("instruction", x.instruction)
      .defaulted("workspace", x.workspace)
      .defaulted("model", x.model)
      .defaulted("mode", x.mode)
      .read();
}

bool read_json(Reader& r, WorkflowView& x) {
  return RecordReader(r, "WorkflowView")
      .field("id", x.id)
      .field("title", x.title)
      .defaulted("from_agent", x.from_agent)
      .field("steps", x.steps)
      .defaulted("schedule", x.schedule)
      .defaulted("next_at", x.next_at)
      .field("paused", x.paused)
      .defaulted("failures", x.failures)
      .read();
}

bool read_json(Reader& r, RepeatCheck& x) {
  return RecordReader(r, "RepeatCheck")
      .field("rule", x.rule)
      .field("zone", x.zone)
      .field("next", x.next)
      .read();
}

Result<WorkflowView> WorkflowView::from_json(std::string_view body) {
  return base::json::parse_record<WorkflowView>(body);
}

// Expects an array as the top-level value and gives one result for the whole list, so an
// unreadable entry yields an error and not a shorter list.
Result<std::vector<WorkflowView>> WorkflowView::list_from_json(std::string_view body) {
  return base::json::parse_record<std::vector<WorkflowView>>(body);
}

Result<RepeatCheck> RepeatCheck::from_json(std::string_view body) {
  return base::json::parse_record<RepeatCheck>(body);
}

void write_json(Writer& w, const WorkflowSchedule& schedule) {
  RecordWriter(w).field("rule", schedule.rule).field("zone", schedule.zone).end();
}

void write_json(Writer& w, const WorkflowStep& step) {
  RecordWriter(w)
      .field("instruction", step.instruction)
      .field("workspace", step.workspace)
      .field("model", step.model)
      .field("mode", step.mode)
      .end();
}

// The keys are written in the order of these calls, which differs from the order in which
// `WorkflowView` is read.
void write_json(Writer& w, const NewWorkflow& workflow) {
  RecordWriter(w)
      .field("title", workflow.title)
      .field("steps", workflow.steps)
      .field("schedule", workflow.schedule)
      .field("from_agent", workflow.from_agent)
      .end();
}

// Appends to `out` and leaves its existing text in place, unlike the overload that returns a new
// string.
void WorkflowSchedule::to_json(std::string& out) const { out += compact(*this); }

std::string WorkflowSchedule::to_json() const { return compact(*this); }

std::string NewWorkflow::to_json() const { return compact(*this); }

}  // namespace zorvi::records
