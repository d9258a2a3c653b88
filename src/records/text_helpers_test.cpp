// The small texts built from records: the session's budget text, the media block, the widening
// line, the status words, and the debug forms that must never show a credential.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "records/account.h"
#include "records/bar.h"
#include "records/budget_overview.h"
#include "records/models.h"
#include "records/policy_outcome.h"
#include "records/predict.h"
#include "records/usage.h"

namespace zorvi::records {
namespace {

// Builds a tile with just the two texts that the budget text uses; its other members keep their
// defaults.
BudgetTile tile(std::string spent, std::optional<std::string> cap) {
  BudgetTile t;
  t.spent_mtd = std::move(spent);
  t.cap = std::move(cap);
  return t;
}

TEST(BudgetText, FirstTileSpentThenCap) {
  struct Case {
    const char* name;
    std::vector<BudgetTile> rows;
    bool unreadable;
    std::optional<std::string> want;
  };
  // Whether a cap is present decides on the " of " part, not what it contains: an empty cap gives
  // "$1 of ", a missing one gives "$12.40" alone. Later tiles never fill a gap in the first, so
  // "A" without a cap stays "A" even when the second tile has "D".
  const Case cases[] = {
      {"cap present", {tile("$12.40", "$100.00")}, false, "$12.40 of $100.00"},
      {"no cap", {tile("$12.40", std::nullopt)}, false, "$12.40"},
      {"empty cap still counts", {tile("$1", "")}, false, "$1 of "},
      {"only the first tile counts", {tile("A", "B"), tile("C", "D")}, false, "A of B"},
      {"first without cap, second with", {tile("A", std::nullopt), tile("C", "D")}, false, "A"},
      {"unreadable flag is not consulted", {tile("A", "B")}, true, "A of B"},
      {"texts kept exactly", {tile(" 1,5 € ", "∞")}, false, " 1,5 €  of ∞"},
      {"no rows", {}, false, std::nullopt},
      {"no rows, unreadable", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    BudgetOverview overview;
    overview.tile.rows = c.rows;
    // Set independently of the rows, so the table can pair the flag with a readable tile and show
    // that it changes nothing.
    overview.tile.unreadable = c.unreadable;
    EXPECT_EQ(budget_text(overview), c.want) << c.name;
  }
}

TEST(MediaBlock, VerbFromHowIsCaseSensitive) {
  struct Case {
    const char* how;
    const char* verb;
  };
  // Three exact words are expected to map to themselves with a capital; everything else falls back
  // to "Read". A capital or a trailing space is enough to miss, so "Seen" and "seen " both give
  // "Read".
  const Case cases[] = {{"seen", "Seen"},  {"heard", "Heard"},  {"read", "Read"},
                        {"Seen", "Read"},  {"HEARD", "Read"},   {"", "Read"},
                        {"seen ", "Read"}, {"listened", "Read"}};
  for (const auto& c : cases) EXPECT_EQ(media_verb(c.how), c.verb) << c.how;
}

// The braces hold the text, the model and the way it was perceived, in that order. The line break
// after the header is written even when the text is empty, and line breaks within the text are
// kept.
TEST(MediaBlock, FirstLineThenText) {
  EXPECT_EQ(media_block({"a cat on a mat", "vision-model", "seen"}, "cat.png"),
            "[Seen from cat.png by vision-model]\na cat on a mat");
  EXPECT_EQ(media_block({"", "ears", "heard"}, "a b.wav"), "[Heard from a b.wav by ears]\n");
  EXPECT_EQ(media_block({"line 1\nline 2", "m", "Seen"}, "x.pdf"),
            "[Read from x.pdf by m]\nline 1\nline 2");
}

TEST(WideningText, AllowsThenExampleInParentheses) {
  EXPECT_EQ(widening_text({"write to /srv/data", "writing /srv/data/a.txt"}),
            "write to /srv/data (for example: writing /srv/data/a.txt)");
  // Empty parts get no special treatment: the fixed words around them remain.
  EXPECT_EQ(widening_text({"", ""}), " (for example: )");
}

TEST(StatusWords, ReadWholeWordsAndUnknownForTheRest) {
  EXPECT_EQ(agent_status_from_word("held"), AgentStatus::Held);
  EXPECT_EQ(agent_status_from_word("running"), AgentStatus::Running);
  EXPECT_EQ(agent_status_from_word("paused"), AgentStatus::Paused);
  EXPECT_EQ(agent_status_from_word("idle"), AgentStatus::Idle);
  EXPECT_EQ(agent_status_from_word("done"), AgentStatus::Done);
  EXPECT_EQ(agent_status_from_word("failed"), AgentStatus::Failed);
  // "pending" is a valid step word but not an agent word; the two vocabularies are separate, and
  // "held" below is the reverse case.
  for (const char* word : {"Running", "archived", "", "running ", "pending"}) {
    EXPECT_EQ(agent_status_from_word(word), AgentStatus::Unknown) << word;
  }
  EXPECT_EQ(step_status_from_word("pending"), StepStatus::Pending);
  EXPECT_EQ(step_status_from_word("active"), StepStatus::Active);
  EXPECT_EQ(step_status_from_word("done"), StepStatus::Done);
  EXPECT_EQ(step_status_from_word("failed"), StepStatus::Failed);
  for (const char* word : {"Done", "later", "", "skipped", "held"}) {
    EXPECT_EQ(step_status_from_word(word), StepStatus::Unknown) << word;
  }
}

// Writing and reading must be inverse for the four known statuses, so a word changed on one side
// alone fails here.
TEST(StatusWords, StepStatusWrittenAsItsWordExceptUnknown) {
  for (auto status :
       {StepStatus::Pending, StepStatus::Active, StepStatus::Done, StepStatus::Failed}) {
    auto word = step_status_word(status);
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(step_status_from_word(*word), status);
  }
  // Unknown stands for any unrecognised word, so there is no single word to write back.
  EXPECT_EQ(step_status_word(StepStatus::Unknown), std::nullopt);
}

TEST(BudgetSetting, UnlimitedOrNoAmountRemovesTheBudget) {
  EXPECT_EQ(BudgetSetting::from_arguments("12.50", "USD", true, false),
            (BudgetSetting{"12.50", "USD", true}));
  // `unlimited` wins over the given amount: "250" is dropped, while the currency and the hard cap
  // flag are still taken from the arguments.
  EXPECT_EQ(BudgetSetting::from_arguments("250", "EUR", false, true),
            (BudgetSetting{std::nullopt, "EUR", false}));
  EXPECT_EQ(BudgetSetting::from_arguments(std::nullopt, "USD", true, false),
            (BudgetSetting{std::nullopt, "USD", true}));
  EXPECT_EQ(BudgetSetting::from_arguments("not a number", "usd", true, false).monthly_budget,
            "not a number");
}

// Captures what `operator<<` writes, so the stream form can be checked beside the others.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Runs the credential records through the different ways they can reach a log or a test message.
TEST(DebugForms, NeverShowCredentials) {
  // One distinctive value goes into all four records, so a single search covers each text.
  const std::string secret = "zorvi_pat_secretvalue";
  LoginResponse login{secret, 99, {"u1", "ada", "ada@example.org", "2024-01-01"}};
  SignInLink link{secret, "ABCD-EFGH", "/device", "/device?code=ABCD-EFGH", 600, 5};
  IssuedToken issued{"t1", "laptop", secret};
  Minted minted{secret};
  // `PrintToString` is what a failed googletest comparison uses to print a value, so a leak there
  // would show up in test output.
  for (const std::string& text :
       {debug_string(login), streamed(login), debug_string(link), streamed(link),
        debug_string(issued), streamed(issued), debug_string(minted), streamed(minted),
        fmt::format("{}", login), fmt::format("{}", link), fmt::format("{}", issued),
        fmt::format("{}", minted), ::testing::PrintToString(login),
        ::testing::PrintToString(issued)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Without this check an empty text, or one that drops the field, would pass the search above.
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  }
  EXPECT_EQ(debug_string(login),
            "LoginResponse { token: [REDACTED], expires_at: 99, user: UserResponse { id: \"u1\", "
            "username: \"ada\", email: \"ada@example.org\", created_at: \"2024-01-01\" } }");
  // The short code is expected to stay visible; only the token value given first is redacted.
  EXPECT_NE(debug_string(link).find("\"ABCD-EFGH\""), std::string::npos);
}

}  // namespace
}  // namespace zorvi::records
