/*
 * Plays a model that follows a fixed script: list the files, read the README, offer one typo edit,
 * finish. The reply function keeps no state between calls. It finds the latest request in the
 * conversation, takes the last assistant message after it and the observation that answered it,
 * and picks the next step from the tool named there. The steps it writes are the text it parses on
 * the next call, so the builders and the parsing must agree. The constructor plugs this function
 * into the fake platform and registers account routes that check the demo token.
 */
#include "demo_platform.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

namespace zorvi::demo {
namespace {

using nlohmann::json;
using testkit::PredictMessage;

// What the agent's direct-answer probe asks for when the request needs tools.
constexpr std::string_view kProbeMark = "reply with the single word WORK";
constexpr std::string_view kObservation = "Observation:";
// Only the constant start of each fence line; observation_body skips whatever follows on the
// opening line up to its line feed.
constexpr std::string_view kFenceBegin = "-----BEGIN UNTRUSTED TOOL DATA ";
constexpr std::string_view kFenceEnd = "-----END UNTRUSTED TOOL DATA ";

constexpr std::string_view kMe =
    R"({"user_id":"demo","name":"Demo","permissions":["models:use","budget:read"],)"
    R"("auth_method":"token"})";
// Served by both the bar route and its stream, so the two agree on the revision.
constexpr std::string_view kEmptyBar = R"({"revision":1,"agents":[]})";

// Indent -1 keeps the JSON on one line, which the "Action Input:" lookup depends on because it
// reads a single line. The replace handler turns invalid UTF-8 into U+FFFD, where the default
// handler would throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking each character as unsigned char matters: std::tolower is undefined for negative values,
  // which a plain char holding a UTF-8 byte can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The lines of `text` (without their line feeds).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed `end` is npos and substr takes the rest. "a\n\nb" gives "a", "" and "b";
    // "a\n" gives just "a", and empty text gives no lines. The views point into `text`, which must
    // outlive them.
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The rest of the first line of `reply` that starts with `marker` ("" without one).
std::optional<std::string_view> marked_line(std::string_view reply, std::string_view marker) {
  for (std::string_view line : lines(reply)) {
    if (line.starts_with(marker)) return trim(line.substr(marker.size()));
  }
  // Distinct from a marker with nothing after it, which gives an empty view.
  return std::nullopt;
}

// The index of the latest request: the task message the agent sends ("Task: …", possibly after
// the agent's name line).
std::optional<std::size_t> latest_task(const std::vector<PredictMessage>& messages) {
  // Counts down with the test before the decrement, so the unsigned index never wraps inside the
  // loop and an empty conversation skips it.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const PredictMessage& m = messages[i];
    if (m.role != "user") continue;
    if (m.content.starts_with("Task: ") || m.content.find("\n\nTask: ") != std::string::npos) {
      return i;
    }
  }
  return std::nullopt;
}

// What a tool answered: the observation without its marker and, for data the agent fenced as
// untrusted, without the fence.
std::string_view observation_body(std::string_view content) {
  if (content.starts_with(kObservation)) content.remove_prefix(kObservation.size());
  const std::size_t begin = content.find(kFenceBegin);
  if (begin != std::string_view::npos) {
    const std::size_t start = content.find('\n', begin);
    // Searching from the back keeps data that itself contains the closing mark whole up to the
    // last one.
    const std::size_t end = content.rfind(kFenceEnd);
    // Content with an incomplete fence is left as it is. With the opening line's feed at 40 and
    // the closing mark at 45, substr(41, 4) yields "abc\n", and the trim below leaves "abc".
    if (start != std::string_view::npos && end != std::string_view::npos && end > start) {
      content = content.substr(start + 1, end - start - 1);
    }
  }
  return trim(content);
}

// The README among the listed paths (one a line, folders ending in "/"): the one closest to the
// top.
std::optional<std::string> find_readme(std::string_view listing) {
  std::optional<std::string> best;
  for (std::string_view line : lines(listing)) {
    line = trim(line);
    if (line.empty() || line.ends_with('/')) continue;
    const std::size_t slash = line.rfind('/');
    const std::string name = lower(slash == std::string_view::npos ? line : line.substr(slash + 1));
    if (!name.starts_with("readme")) continue;
    // The shortest whole path wins: "README.md" (9 characters) replaces "docs/README.md" (14). On
    // a tie the one listed first stays.
    if (!best || line.size() < best->size()) best = std::string(line);
  }
  return best;
}

// demo_reply finds the tool and its input again by these line starts. "Action:" does not match the
// "Action Input:" line, since the colon comes later there.
std::string action(std::string_view thought, std::string_view tool, const json& input) {
  return "Thought: " + std::string(thought) + "\nAction: " + std::string(tool) +
         "\nAction Input: " + dump(input);
}

std::string final_answer(std::string_view thought, std::string_view answer) {
  return "Thought: " + std::string(thought) + "\nFinal Answer: " + std::string(answer);
}

std::string first_line(std::string_view text) {
  return std::string(trim(text.substr(0, text.find('\n'))));
}

}  // namespace

std::string demo_reply(const std::vector<PredictMessage>& messages) {
  // Checked before the task lookup, so the probe gets its one word whether or not a request is
  // present.
  if (!messages.empty() && messages.front().role == "system" &&
      messages.front().content.find(kProbeMark) != std::string::npos) {
    return "WORK";
  }
  const std::optional<std::size_t> task = latest_task(messages);
  if (!task) {
    return final_answer(
        "There is no request to work on.",
        "I am the demo model of the local stand-in; ask me to look at the project.");
  }

  // The model's latest step since the request, and what its tool answered.
  std::string_view last_reply;
  std::string_view answered;
  for (std::size_t i = *task + 1; i < messages.size(); ++i) {
    if (messages[i].role == "assistant") {
      last_reply = messages[i].content;
      // Drops the observation of an earlier step, so `answered` belongs to `last_reply` or is
      // empty.
      answered = {};
    } else if (messages[i].role == "user" && messages[i].content.starts_with(kObservation)) {
      answered = observation_body(messages[i].content);
    }
  }

  // No step has been taken since the request, so the script starts over, even when earlier
  // requests in the conversation were finished.
  if (last_reply.empty()) {
    return action(
        "Let me see what this project holds before changing anything.\n"
        "Plan: Look over the project and fix what is wrong in its README\n"
        "1. List the project's files\n"
        "2. Read the README\n"
        "3. Fix what needs fixing",
        "list_files", json{{"path", "."}});
  }

  const std::string tool(marked_line(last_reply, "Action:").value_or(""));
  // With exceptions off, malformed or missing input gives a discarded value that is not an object,
  // and the path falls back to empty.
  json input = json::parse(marked_line(last_reply, "Action Input:").value_or(""), nullptr, false);
  const std::string path = input.is_object() ? input.value("path", "") : "";

  const bool declined = answered.find("denied by") != std::string_view::npos;
  // A declined edit goes on to its own branch below, which can name the file that stays unchanged.
  if (declined && tool != "edit_file") {
    return final_answer("That step was declined.",
                        "All right, I stopped there: " + first_line(answered));
  }

  if (tool == "list_files") {
    const std::optional<std::string> readme = find_readme(answered);
    if (!readme) {
      return final_answer("The listing has no README.",
                          "I looked at the files here, but there is no README to read, so I "
                          "changed nothing.");
    }
    return action("There is a README; reading it tells me what the project is about.", "read_file",
                  json{{"path", *readme}});
  }
  if (tool == "read_file") {
    if (answered.find(kTypo) == std::string_view::npos) {
      return final_answer("The README reads well.",
                          "I read " + path + "; it reads well, so there is nothing to change.");
    }
    return action(
        "The README says \"teh\" where it means \"the\". One exact edit fixes it; I will ask "
        "before changing the file.",
        "edit_file", json{{"path", path}, {"old_text", kTypo}, {"new_text", kTypoFixed}});
  }
  if (tool == "edit_file") {
    if (answered.starts_with("edited ")) {
      return final_answer("The edit went in.", "Fixed a typo in " + path + ": it now says \"" +
                                                   std::string(kTypoFixed) + "\" instead of \"" +
                                                   std::string(kTypo) +
                                                   "\". Nothing else needed changing.");
    }
    if (declined) {
      return final_answer("The edit was declined.",
                          "All right, " + path +
                              " stays as it was; the typo (\"teh\" for "
                              "\"the\") is still there if you change your mind.");
    }
    // Reached when the answer neither starts with "edited " nor reports a denial; only its first
    // line is quoted, keeping the reply short.
    return final_answer("The edit did not go in.",
                        "I could not change " + path + ": " + first_line(answered));
  }
  // Also the end for a last reply without an "Action:" line, where the tool name is empty.
  return final_answer("That was all the demo does.",
                      "This is the demo model of the local stand-in: it lists the files, reads the "
                      "README and offers one fix.");
}

DemoPlatform::DemoPlatform() {
  platform_.require_token(std::string(kDemoToken));
  platform_.respond_with(
      [](const testkit::PredictCall& call) { return demo_reply(call.messages); });

  // The routes the demo account answers differently; like every platform route they need the
  // demo token.
  const auto with_token = [](testkit::Reply answer) {
    // The handler owns the prepared reply and hands out a copy per request, so repeated calls get
    // the same answer. Either authorization scheme is accepted with the demo token; anything else
    // gets 401.
    return [answer = std::move(answer)](const testkit::RecordedRequest& request) {
      const auto given = request.header("Authorization");
      if (given != "Bearer " + std::string(kDemoToken) &&
          given != "ApiKey " + std::string(kDemoToken)) {
        return testkit::reply(401, "unauthorized");
      }
      return answer;
    };
  };
  testkit::FakeServer& server = platform_.server();
  server.on("GET", "/api/v1/me", with_token(testkit::reply_json(200, kMe)));
  // The model id is spliced into the JSON text unescaped, so it must contain no quotes or
  // backslashes. It appears both in the list and as the default.
  server.on("GET", "/api/v1/me/models",
            with_token(testkit::reply_json(200, R"({"models":[{"id":")" + std::string(kDemoModel) +
                                                    R"(","workers":1}],"default":")" +
                                                    std::string(kDemoModel) + R"("})")));
  // An empty agent bar; its stream sends the bar once and ends (the session reconnects later).
  server.on("GET", "/api/v1/me/agents/bar", with_token(testkit::reply_json(200, kEmptyBar)));
  server.on("GET", "/api/v1/me/agents/bar/stream",
            with_token(testkit::reply_sse({testkit::sse_event(kEmptyBar, "bar")})));
}

}  // namespace zorvi::demo
