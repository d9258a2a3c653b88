// The agents card as rows, the changes between two bars, and the bar as the model reads it.
// Pure functions of a bar's agents; the agent-bar client applies them to its snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/run_event.h"
#include "records/bar.h"

namespace zorvi::bar {

using coding::BarChange;
using coding::CardRow;
using coding::RowState;

// One row per agent, in the bar's order, each followed by one row per step of its plan. An
// agent's percent is steps_done × 100 / steps_total rounded down, worked out in 64 bits: kept
// when below 256 (101 to 255 mean more steps done than planned), 100 from 256 on, none without
// planned steps.
std::vector<CardRow> card_rows(const std::vector<records::BarAgent>& agents);

// What changed from `before` to `after`, in order: for each new row, Added when no old row has its
// id, Changed when the old row with its id differs in text, state, due time, or (for a row
// without planned steps) percent; then Left for each old row whose id no new row has. Order and
// groups are not compared. Where rows share an id, the n-th new row is held against the n-th old
// one with that id, or against the first when there are fewer old ones. Linear in the rows.
std::vector<BarChange> bar_changes(const std::vector<CardRow>& before,
                                   const std::vector<CardRow>& after);

// The word of a row state in the model's block: "not started", "working", "done", …
std::string_view row_state_word(RowState state);

// The block of instructions that tells the model what else is on the person's bar, for the
// rows of the latest snapshot at `now` (Unix seconds): a header, then the first 40 rows, then
// how many more there are. None without rows.
std::optional<std::string> context_block(const std::vector<CardRow>& rows, std::int64_t now);

// Texts of the row lookup.
std::string step_row_text(std::uint64_t n);
std::string no_such_row_text(std::size_t rows, std::uint64_t n);
inline constexpr std::string_view kNoCardYet =
    "There is no agents card on screen yet; /agents shows it.";

// Row `n` (from 1) of `rows` when it is an agent's row, else the text that says why not.
struct RowLookup {
  std::optional<CardRow> row;
  std::string problem;  // set when `row` is none
};
RowLookup find_agent_row(const std::vector<CardRow>& rows, std::uint64_t n);

}  // namespace zorvi::bar
