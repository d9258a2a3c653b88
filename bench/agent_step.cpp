// The client's own CPU time per agent step: one turn of the coding agent as the session builds it
// (settings, toolbox, background registry, traced provider), over a conversation of 100 earlier
// messages, against a scripted model that answers at once. Each step is one model call that asks
// for `read_file` plus that tool call; the turn's first call (the "needs tools" decision) and its
// final answer are part of the turn and spread over its steps. The agent is built per turn, as
// the session does for each request. Each call is approved by a gate that allows at once (in a
// session the gate puts it to the session's event handler on another thread).
//
// Counter `cpu_per_step_us`: process CPU time (every thread: the turn, the event drain) per step.
// The scripted model copies every request it answers into its record, so the figure is an upper
// bound of the client's own cost.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "base/sync/channel.h"
#include "base/sync/task.h"
#include "model/chat_message.h"
#include "session/agent_settings.h"
#include "session/session.h"
#include "session/session_loop.h"
#include "testkit/scripted_approval_gate.h"
#include "testkit/scripted_provider.h"
#include "testkit/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvi;

constexpr std::size_t kHistory = 100;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Earlier turns of a coding conversation: requests and answers of a few hundred characters.
std::vector<model::ChatMessage> history(std::size_t message_chars) {
  std::vector<model::ChatMessage> messages;
  messages.push_back(model::ChatMessage::system("You are zorvi, a coding agent."));
  for (std::size_t i = 1; i < kHistory; ++i) {
    std::string text = "Turn " + std::to_string(i) + ": ";
    while (text.size() < message_chars)
      text += "the parser reads the config file and reports each field; ";
    messages.push_back(i % 2 == 1 ? model::ChatMessage::user(std::move(text))
                                  : model::ChatMessage::assistant(std::move(text)));
  }
  return messages;
}

void BM_AgentStep(benchmark::State& state) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  const auto message_chars = static_cast<std::size_t>(state.range(1));
  testkit::TempHome home;
  const fs::path project = home.home() / "project";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "hello\nworld\n";

  session::SessionState session;
  session.folder = fs::canonical(project);
  session.model = "zorvi-small";
  session.coding_config = session::session_coding_config();
  session.agent_settings = session::session_agent_settings(session.coding_config, 1);
  session.system_prompt =
      session::session_system_prompt(session.coding_config, session.folder, std::nullopt);
  session.background = std::make_shared<agent::BackgroundRegistry>();
  session.workspace = std::make_shared<const coding::ToolboxContext>(
      coding::ToolboxContext{session.folder, /*confined=*/false});
  auto [events, receiver] = base::make_channel<coding::RunEvent>();
  session.events = std::move(events);
  // What the session shows of each step is its business; the steps' events are drained here
  // (until the task is dropped).
  base::Task drain("bench-events", [&receiver] {
    while (receiver.recv()) {
    }
  });

  const std::vector<model::ChatMessage> earlier = history(message_chars);
  const std::string read =
      "Thought: look at the notes.\nAction: read_file\nAction Input: {\"path\": \"notes.txt\"}";
  double cpu = 0;
  std::uint64_t done = 0;
  std::uint64_t turns = 0;
  std::uint64_t summaries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The turn's replies in order; a request to summarize the conversation (made when the
    // history is longer than the agent keeps whole) is answered beside them.
    std::vector<std::string> replies{"WORK"};
    for (std::size_t i = 0; i < steps; ++i) replies.push_back(read);
    replies.push_back("Final Answer: The notes say hello.");
    auto next = std::make_shared<std::size_t>(0);
    auto provider = std::make_shared<testkit::ScriptedProvider>();
    for (std::size_t i = 0; i < replies.size() + 8; ++i) {
      provider->respond([&replies, &summaries, next](const model::ModelRequest& request) {
        const bool summary = !request.messages.empty() &&
                             request.messages.back().content.starts_with("Summarize this");
        summaries += summary ? 1 : 0;
        std::string text = summary ? "The parser work so far." : replies.at((*next)++);
        return model::ProviderResult<model::ModelResponse>(model::ModelResponse::text(
            std::move(text), model::FinishReason::Stop, model::TokenUsage::of(1, 1)));
      });
    }
    agent::RunInput input;
    input.history = earlier;
    auto gate = std::make_shared<testkit::ScriptedApprovalGate>();
    state.ResumeTiming();

    const double start = process_cpu_seconds();
    auto built = session::build_turn_agent(session, provider, "turn-1", "run-1");
    if (!built) {
      state.SkipWithError("the agent could not be built");
      break;
    }
    agent::approval::GovernedScope governed(gate);
    auto result = (*built)->run("What do the notes say?", input);
    cpu += process_cpu_seconds() - start;
    if (!result || result->tool_calls.size() != steps) {
      state.SkipWithError("the turn did not take its steps");
      break;
    }
    done += steps;
    ++turns;
    benchmark::DoNotOptimize(result->answer.data());
  }
  if (done > 0) {
    state.counters["cpu_per_step_us"] = cpu * 1e6 / static_cast<double>(done);
    state.counters["summaries_per_turn"] =
        static_cast<double>(summaries) / static_cast<double>(turns);
  }
}
// Arguments: steps per turn, characters per earlier message. 100 messages of 100 characters go
// to the model whole with every call; of 1000 characters, the agent has them summarized first
// (counter summaries_per_turn: the summaries asked of the model per turn).
BENCHMARK(BM_AgentStep)
    ->ArgNames({"steps", "message_chars"})
    ->Args({10, 100})
    ->Args({10, 1000})
    ->Args({1, 100})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
