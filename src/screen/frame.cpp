/*
 * Lays out a whole console frame on a new Canvas: header, sidebar when there is room, transcript,
 * input box and status row. layout_frame fixes the column widths, then asks input_rows how many
 * rows the input needs, since the transcript gets the height that is left. The state is not only
 * read: the transcript's width and scroll and the visible height are written back to it.
 */
#include "screen/frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/saturating.h"
#include "screen/layout.h"
#include "screen/picker.h"
#include "screen/renderers.h"
#include "screen/text_width.h"
#include "screen/texts.h"

namespace zorvi::screen {

namespace {

StyledLine span_line(const Span& s) { return StyledLine::single(s.text, s.style); }

Style row_text_style(std::uint8_t mark) {
  if (mark == 1) return kStrong;
  if (mark == 2 || mark == 4) return kDim;
  return kPlain;
}

std::string unit(std::size_t n) {
  return n == 1 ? std::string(texts::kLine) : fmt::format(texts::kPlural, texts::kLine);
}

// Rows for the inside of the input box. The cursor column leaves out the two columns of the mark
// or indent before the text, which layout_frame adds.
struct InputRows {
  std::vector<StyledLine> rows;
  std::optional<std::pair<std::size_t, std::size_t>> cursor;  // (column, row) among the rows
  bool choice = false;
};

// A choice replaces the typed input: its details come first, then its options, and there is no
// cursor. Otherwise the rows show the input, or a placeholder when it is empty. m is the columns
// lost to borders, padding and sidebar.
InputRows input_rows(const ScreenState& state, std::size_t width, std::size_t m) {
  InputRows out;
  const auto* choice =
      state.prompt ? std::get_if<ScreenPrompt::Choice>(&state.prompt->value) : nullptr;
  if (choice != nullptr) {
    out.choice = true;
    out.rows = choice->details;
    std::size_t highlighted = choice->options.size();  // past the end: none
    if (choice->picker.phase != PickerState::Phase::Cancelled) highlighted = choice->picker.index;
    auto options = option_rows(choice->options, highlighted);
    out.rows.insert(out.rows.end(), std::make_move_iterator(options.begin()),
                    std::make_move_iterator(options.end()));
    return out;
  }
  // The 2 is for the mark or indent: at width 120 with m 40 this leaves 78 of the 80 columns
  // inside the box.
  const std::size_t lw = base::saturating_sub(base::saturating_sub(width, m), 2);
  if (state.input.empty()) {
    std::string_view placeholder = texts::kPlaceholderIdle;
    if (state.prompt) {
      placeholder = std::holds_alternative<ScreenPrompt::ReadLine>(state.prompt->value)
                        ? texts::kPlaceholderRequest
                        : texts::kPlaceholderQuestion;
    } else if (state.busy_since) {
      placeholder = texts::kPlaceholderBusy;
    }
    out.rows.push_back(StyledLine::single(texts::kInputMark, kLabel).push(placeholder, kDim));
    out.cursor = {0, 0};
    return out;
  }
  InputLayout layout = state.input.layout_window(lw, 6);
  for (std::size_t i = 0; i < layout.rows.size(); ++i) {
    // In a long input the window may start further down. Then first_row is above 0, no row gets
    // the mark, and the cursor row is counted from the window's top.
    const bool first = layout.first_row + i == 0;
    StyledLine row = StyledLine::single(first ? texts::kInputMark : "  ", kLabel);
    row.append(std::move(layout.rows[i]));
    out.rows.push_back(std::move(row));
  }
  out.cursor = {layout.cursor_column, layout.cursor_row - layout.first_row};
  return out;
}

StyledLine status_words(const ScreenState& state) {
  StyledLine right;
  if (state.remote) {
    right.push(*state.remote ? texts::kRemote : texts::kLocal, *state.remote ? kSuccess : kDim);
    right.push(texts::kDot, kDim);
  }
  right.push(state.busy_since ? texts::kRunning : texts::kStopped,
             state.busy_since ? kLabel : kDim);
  // kModeStyles is indexed by a number checked against kModeWords alone, so a new mode needs an
  // entry in both.
  if (state.mode && *state.mode < texts::kModeWords.size()) {
    static constexpr Style kModeStyles[] = {kLabel, kPlain, kSuccess};
    right.push(texts::kDot, kDim);
    right.push(texts::kModeWords[*state.mode], kModeStyles[*state.mode]);
  }
  return right;
}

// Fills the left 36 columns below the header, with text in columns 2 to 33, inside a border and a
// blank on each side.
void draw_sidebar(Canvas& c, const ScreenState& state, std::size_t hdr, std::size_t height) {
  std::optional<StyledLine> bottom;
  {
    StyledLine b = StyledLine::single(texts::kThisMonth, kDim);
    if (state.budget) b.push(*state.budget, kPlain);
    bottom = std::move(b);
  }
  const std::size_t box_h = base::saturating_sub(height - 1, hdr);
  c.draw_box(Rect{0, hdr, 36, box_h}, kDim, std::nullopt, bottom);
  const auto* list = std::get_if<std::vector<AgentRow>>(&state.agents);
  if (list == nullptr || list->empty()) {
    // The hint wraps at a word rather than lose its end; rows past its first are drawn only
    // inside the box.
    const std::string_view hint = std::holds_alternative<AgentsUnreadable>(state.agents)
                                      ? texts::kAgentsUnreadable
                                      : texts::kNoOpenTasks;
    const auto rows = wrapped_rows(StyledLine::single(hint, kDim), 0, 32);
    for (std::size_t i = 0; i < rows.size() && (i == 0 || i + 2 < box_h); ++i) {
      c.draw_line(2, hdr + 1 + i, 32, rows[i]);
    }
    return;
  }
  // Keeps box_h - 2 below from wrapping around when the box has no room inside.
  if (box_h <= 2) return;
  const std::size_t n = std::min(list->size(), box_h - 2);
  for (std::size_t i = 0; i < n; ++i) {
    const AgentRow& a = (*list)[i];
    std::string right;
    if (a.steps_total != 0) {
      right = fmt::format("{}/{}", a.steps_done, a.steps_total);
    } else if (a.percent) {
      right = fmt::format("{}%", *a.percent);
    }
    const std::size_t w = display_width(right);
    StyledLine line;
    if (a.parent) line.push("  ", kPlain);
    const std::uint8_t mark = row_mark(a);
    line.append(span_line(status_mark(mark)));
    line.push(a.text, row_text_style(mark));
    const std::size_t row = hdr + 1 + i;
    // The text ends one column short of the right-aligned progress. For "3/7" w is 3: the text has
    // 28 columns, 2 to 29, column 30 stays blank and the progress takes 31 to 33.
    c.draw_line(2, row, w <= 31 ? 31 - w : 0, line);
    if (w > 0) c.draw_line(34 > w ? 34 - w : 0, row, w, StyledLine::single(right, kDim));
  }
}

std::vector<StyledLine> welcome_rows() {
  std::vector<StyledLine> rows;
  rows.push_back(StyledLine::single(texts::kWelcomeTitle, kStrong));
  rows.emplace_back();
  rows.push_back(StyledLine::single(texts::kWelcome1, kPlain));
  rows.push_back(StyledLine::single(texts::kWelcome2, kPlain));
  rows.emplace_back();
  rows.push_back(StyledLine::single(texts::kAgentsCommand, kLabel)
                     .push(texts::kYourAgents, kDim)
                     .push(texts::kModelCommand, kLabel)
                     .push(texts::kSwitchModel, kDim)
                     .push(texts::kHelpCommand, kLabel)
                     .push(texts::kEverythingElse, kDim));
  return rows;
}

// Draws the rows top .. top + count - 1 of the transcript at `tw`, laying out only the items
// that hold them.
void draw_transcript_rows(Canvas& c, const Transcript& t, std::size_t tw, std::size_t top,
                          std::size_t count, std::size_t column, std::size_t row) {
  std::size_t item = 0;
  std::size_t first = 0;  // the first row of `item`
  const auto& items = t.items();
  while (item < items.size()) {
    const std::size_t n = t.rows_of(item, tw);
    // Stops at the item that holds row top. With items of 3, 5 and 4 rows and top 6, the first is
    // passed over, the second spans rows 3 to 7, and 3 of its rows are then skipped.
    if (first + n > top) break;
    first += n;
    ++item;
  }
  ItemRows rows(items, tw, item);
  for (std::size_t skip = top - first; skip > 0; --skip) rows.next();
  for (std::size_t drawn = 0; drawn < count; ++drawn) {
    const StyledLine* r = rows.next();
    if (r == nullptr) break;
    c.draw_line(column, row + drawn, tw, *r);
  }
}

}  // namespace

Canvas layout_frame(ScreenState& state, std::size_t width, std::size_t height,
                    std::chrono::steady_clock::time_point now, std::int64_t unix_seconds) {
  // From here on W and H stand in for the arguments, which can be larger than the canvas.
  const std::size_t W = std::min(width, kMaxCanvasColumns);
  const std::size_t H = std::min(height, kMaxCanvasRows);
  Canvas c(W, H, state.theme);

  // Width class.
  const bool wide = W >= 110;
  // S is the sidebar's width, and m adds the 4 columns of borders and padding of the box beside
  // it. At W 120, MW is 84 and TW 80; at W 80 they are 80 and 76.
  const std::size_t S = wide ? 36 : 0;
  const std::size_t m = wide ? 40 : 4;
  const auto* agent_list = std::get_if<std::vector<AgentRow>>(&state.agents);
  std::optional<StyledLine> hint;
  if (!wide && agent_list != nullptr && !agent_list->empty()) {
    hint = StyledLine::single(texts::kAgentsHint, kDim)
               .push(fmt::format(texts::kOpenCount, agent_list->size()), kLabel)
               .push(texts::kDot, kDim)
               .push(texts::kAgentsCommand, kLabel);
  }
  const std::size_t MW = W - S;
  const std::size_t TW = base::saturating_sub(MW, 4);

  // Input rows.
  InputRows input = input_rows(state, W, m);
  const std::size_t n_in = input.rows.size();

  // Vertical plan.
  const std::size_t hdr = std::min<std::size_t>(H, 3);
  // Bounded by the room left after header and status row, by half the height, and by the rows plus
  // two borders. With H 40 and one input row it is 3: the header takes rows 0 to 2, the transcript
  // 3 to 35, the input 36 to 38 and the status 39.
  const std::size_t inputH = std::min({base::saturating_sub(H, hdr + 1), H / 2, n_in + 2});
  const std::size_t input_top = base::saturating_sub(base::saturating_sub(H, 1), inputH);
  const std::size_t mid = base::saturating_sub(input_top, hdr);
  // Dropped when fewer than 8 rows would be left for the transcript box. A kept hint thus means
  // mid is at least 9, and mid - hint_lines cannot wrap around.
  if (hint && mid < 1 + 8) hint.reset();
  const std::size_t hint_lines = hint ? 1 : 0;
  const std::size_t box_h = mid - hint_lines;

  // Header.
  c.draw_box(Rect{0, 0, W, hdr}, kDim, StyledLine::single(texts::kTitlePhrase, kAccent),
             std::nullopt);
  {
    const StyledLine left = header_line(state.folder, state.model, state.third, state.git);
    const StyledLine right = status_words(state);
    const std::size_t inner = base::saturating_sub(W, 4);
    // The words on the right get at most a third, and the left text stops two columns before them.
    // At W 80 with 20 columns of words, the left has columns 2 to 55 and the right 58 to 77.
    const std::size_t r = std::min(display_width(right), inner / 3);
    c.draw_line(2, 1, base::saturating_sub(inner, r + 2), left);
    c.draw_line(inner - r + 2, 1, r, right);
  }

  if (wide) draw_sidebar(c, state, hdr, H);

  // Transcript.
  {
    Transcript& t = state.transcript;
    const std::size_t VH = base::saturating_sub(box_h, 2);
    t.width = TW;
    state.view_height = VH;
    const std::size_t T = t.total_rows(TW);
    // scroll counts rows up from the end, so 0 shows the newest. The clamp fits it to the present
    // size and keeps T - t.scroll from wrapping around. With T 100, VH 31 and scroll 10, rows 59
    // to 89 are shown, 59 are told as earlier and 10 as newer.
    t.scroll = std::min(t.scroll, base::saturating_sub(T, VH));
    const std::size_t bottom = T - t.scroll;
    const std::size_t top = base::saturating_sub(bottom, VH);
    std::optional<StyledLine> top_title;
    std::optional<StyledLine> bottom_title;
    if (top > 0) {
      top_title = StyledLine::single(fmt::format(texts::kEarlier, top, unit(top)), kLabel)
                      .push(texts::kPageUp, kDim);
    }
    if (t.scroll > 0) {
      bottom_title =
          StyledLine::single(fmt::format(texts::kNewer, t.scroll, unit(t.scroll)), kLabel)
              .push(texts::kPageDown, kDim);
    }
    c.draw_box(Rect{S, hdr, MW, box_h}, kDim, top_title, bottom_title);
    if (t.empty()) {
      const auto rows = welcome_rows();
      for (std::size_t i = 0; i < rows.size() && i < VH; ++i) {
        c.draw_line(S + 2, hdr + 1 + i, TW, rows[i]);
      }
    } else {
      draw_transcript_rows(c, t, TW, top, bottom - top, S + 2, hdr + 1);
    }
  }

  // The last row above the input box, set aside by hint_lines.
  if (hint && input_top > 0) c.draw_line(1, input_top - 1, base::saturating_sub(MW, 2), *hint);

  // Input box.
  {
    Style style = kDim;
    std::optional<StyledLine> title;
    if (state.prompt) {
      std::visit(
          [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ScreenPrompt::Choice>) {
              style = p.style;
              title = p.title;
            } else if constexpr (std::is_same_v<T, ScreenPrompt::Question>) {
              style = kLabel;
              title = p.label;
            } else {
              style = kLabel;
            }
          },
          state.prompt->value);
    }
    c.draw_box(Rect{S, input_top, MW, inputH}, style, title, std::nullopt);
    const std::size_t shown = std::min(base::saturating_sub(inputH, 2), n_in);
    for (std::size_t i = 0; i < shown; ++i) {
      c.draw_line(S + 2, input_top + 1 + i, TW, input.rows[i]);
    }
    // The canvas keeps no cursor for a choice, for a closed state, or when the cursor's row is cut
    // off by the box.
    if (!input.choice && !state.closed && input.cursor) {
      const auto [cx, cr] = *input.cursor;
      if (cr < base::saturating_sub(inputH, 2)) {
        // Border and padding take 2 columns and the mark 2 more, so column 0 of the input stands
        // at S + 4.
        const std::size_t x = S + 4 + cx;
        const std::size_t y = input_top + 1 + cr;
        if (x < W && y < H) c.cursor = {x, y};
      }
    }
  }

  // Status row.
  if (H > 0) {
    StyledLine left;
    // The first case that holds wins, so a notice hides the hints. A prompt that is neither
    // question nor choice reaches the command list at the end, even while work runs.
    if (state.notice) {
      left = *state.notice;
    } else if (state.ctrl_c_kept && !(state.prompt && state.prompt->is_question())) {
      left = StyledLine::single(texts::kCtrlCKept, kWorking);
    } else if (state.busy_since && !state.prompt) {
      // A start later than now counts as zero, since a negative number cast to size_t below would
      // become a huge one.
      const auto since = now > *state.busy_since ? now - *state.busy_since
                                                 : std::chrono::steady_clock::duration::zero();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      // Moves one step every 100 ms: 1234 ms gives step 12, taken modulo the number of steps. The
      // seconds beside it are cut, not rounded, so they show 1.
      left.push(texts::kSpinner[static_cast<std::size_t>(ms / 100) % texts::kSpinner.size()],
                kLabel);
      left.push(fmt::format(texts::kWorkingFor, secs), kPlain);
      left.push("  ", kDim);
      left.append(key_hints({{texts::kKeyCtrlC, "stop"}}));
    } else if (const auto* question =
                   state.prompt ? std::get_if<ScreenPrompt::Question>(&state.prompt->value)
                                : nullptr) {
      // Ctrl-C at a question of a running turn stops the turn; at any other it skips the question.
      left = key_hints(
          {{texts::kKeyEnter, "send"}, {texts::kKeyCtrlC, question->of_turn ? "stop" : "skip"}});
    } else if (const auto* ch = state.prompt
                                    ? std::get_if<ScreenPrompt::Choice>(&state.prompt->value)
                                    : nullptr) {
      left = key_hints({{texts::kKeyArrows, "move"},
                        {texts::kKeyEnter, "choose"},
                        {fmt::format(texts::kKeyDigits, ch->options.size()), "jump"},
                        {texts::kKeyEsc, "cancel"}});
    } else {
      left = StyledLine::single(texts::kHelpCommand, kLabel)
                 .push(texts::kDot, kDim)
                 .push(texts::kAgentsCommand, kLabel)
                 .push(texts::kDot, kDim)
                 .push(texts::kModelCommand, kLabel)
                 .push(texts::kDot, kDim)
                 .push(texts::kClearCommand, kLabel)
                 .push(texts::kDot, kDim)
                 .push(texts::kExitCommand, kLabel);
    }
    StyledLine right;
    if (agent_list != nullptr) {
      // Takes the first agent with mark 1 in list order.
      for (const AgentRow& a : *agent_list) {
        if (row_mark(a) == 1) {
          right = task_line(RunningTask{a.text, a.percent, a.due}, unix_seconds);
          break;
        }
      }
    }
    const std::size_t w2 = base::saturating_sub(W, 2);
    // The task gets at most half of the row. At W 80 with a task 30 columns wide, the left text
    // has columns 1 to 46 and the task 49 to 78.
    const std::size_t r = std::min(display_width(right), w2 / 2);
    c.draw_line(1, H - 1, base::saturating_sub(w2, r + 2), left);
    if (r > 0) c.draw_line(w2 - r + 1, H - 1, r, right);
  }
  return c;
}

}  // namespace zorvi::screen
