#!/usr/bin/env bash
# Runs screen_probe in a tmux pane, as a person at a terminal would: the inline screen reading a
# request with a bracketed paste of several lines and an edit around wide characters, then a
# choice with the arrow keys; a paste taller than the console; a picker wider than the console;
# the same with standard output redirected (plain lines, typed choice, no escape sequences in the
# file); the full screen drawing, resized, answering a request and a choice and leaving the
# conversation in the scrollback. After each run the terminal's settings (`stty -a`) must be what
# they were before it. Every wait is for something to appear, bounded by a generous limit.
set -u
export LC_ALL=C.UTF-8  # ${#line} counts characters
probe=$1
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d)
socket="zorvi-screen-$$"
t() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  t kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  t capture-pane -p -t probe 2>/dev/null
  for f in "$work"/result*; do [ -e "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  exit 1
}
# wait_for WHAT COMMAND...: retries COMMAND until it succeeds, for at most 60 seconds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
pane_has() { t capture-pane -p -J -S -100 -t probe | grep -qF -- "$1"; }
file_has() { grep -qxF -- "$2" "$1" 2>/dev/null; }

t new-session -d -s probe -x 100 -y 30 \
  "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 HOME=$work bash --norc --noprofile"
t send-keys -t probe "PS1='\$ '; stty -a > $work/stty.before; echo shell-\$((1))" Enter
wait_for "the shell" pane_has "shell-1"

# --- The inline screen ---------------------------------------------------------------------
t send-keys -t probe "clear; ZORVI_SCREEN=inline $probe $work/result1; echo probe-\$((1))" Enter
wait_for "the inline request prompt" pane_has "/help  ·  /agents"
t set-buffer -b block $'first line\nsecond line'
t paste-buffer -p -d -b block -t probe
t send-keys -t probe -l "世界"
t send-keys -t probe BSpace Left
t send-keys -t probe -l "x"
t send-keys -t probe Enter
wait_for "the request" file_has "$work/result1" "request first line\\nsecond linex世"
wait_for "the inline picker" pane_has "Pick one"
t send-keys -t probe Down Down Up Enter
wait_for "the inline probe to end" pane_has "probe-1"
file_has "$work/result1" "kind inline" || fail "the inline screen was not chosen"
file_has "$work/result1" "choice 1" || fail "the inline choice"
file_has "$work/result1" "done" || fail "the inline probe did not finish"
pane_has "› first line" || fail "the request is not shown where it was typed"
t send-keys -t probe "stty -a > $work/stty.inline; echo saved-\$((1))" Enter
wait_for "the settings" pane_has "saved-1"
cmp -s "$work/stty.before" "$work/stty.inline" || fail "the inline screen changed the terminal: $(diff "$work/stty.before" "$work/stty.inline")"

# --- A paste taller than the console, then keys: the input is redrawn in place ---------------
# Rows of the input that scrolled away cannot be drawn over: a redraw that tried would leave a
# copy of the whole paste in the scrollback for every key.
t clear-history -t probe
t send-keys -t probe "clear; ZORVI_SCREEN=inline $probe $work/result4; echo probe-\$((4))" Enter
wait_for "the inline request prompt" pane_has "/help  ·  /agents"
t set-buffer -b tall "$(seq -f 'pasted row %g' 1 200)"
t paste-buffer -p -d -b tall -t probe
t send-keys -t probe -l "abcde"
wait_for "the keys after the paste" pane_has "pasted row 200abcde"
t send-keys -t probe Enter
wait_for "the tall request" file_has "$work/result4" \
  "request $(seq -f 'pasted row %g' 1 200 | paste -sd '#' | sed 's/#/\\n/g')abcde"
wait_for "the inline picker" pane_has "Pick one"
t send-keys -t probe Enter
wait_for "the tall probe to end" pane_has "probe-4"
history=$(t capture-pane -p -S - -E - -t probe)
copies=$(grep -cx "  pasted row 100" <<<"$history")
lines=$(wc -l <<<"$history")
echo "scrollback after a 200-row paste and five keys: $lines lines, $copies copies of row 100"
((copies == 1)) || fail "the paste was drawn $copies times"
((lines < 300)) || fail "$lines lines in the scrollback for a paste of 200"

# --- The picker on a console narrower than its box: wrapped rows are redrawn whole --------------
t resize-window -t probe -x 30 -y 30
t send-keys -t probe "clear; ZORVI_SCREEN=inline $probe $work/result5; echo probe-\$((5))" Enter
wait_for "the narrow request prompt" pane_has "/help"
t send-keys -t probe -l "narrow"
t send-keys -t probe Enter
wait_for "the narrow picker" pane_has "Pick one"
t send-keys -t probe Down Down Up Enter
wait_for "the narrow probe to end" pane_has "probe-5"
file_has "$work/result5" "choice 1" || fail "the narrow choice"
picture=$(t capture-pane -p -t probe | sed -n '/Pick one/,$p')
for option in "1. alpha" "› 2. beta" "3. gamma" "╰"; do
  count=$(grep -cF -- "$option" <<<"$picture")
  ((count == 1)) || fail "\"$option\" is shown $count times on a 30-column console"
done
t resize-window -t probe -x 100 -y 30

# --- Standard output redirected: inline, plain text, lines read as the terminal gives them ------
t send-keys -t probe "clear; $probe $work/result3 > $work/out3; echo probe-\$((3))" Enter
wait_for "the redirected probe" file_has "$work/result3" "kind inline"
t send-keys -t probe -l "plain request"
t send-keys -t probe Enter
wait_for "the plain request" file_has "$work/result3" "request plain request"
t send-keys -t probe -l "no"
t send-keys -t probe Enter
wait_for "the redirected probe to end" pane_has "probe-3"
file_has "$work/result3" "choice 2" || fail "the typed choice"
grep -qF "choose 1, 2 or 3" "$work/out3" || fail "the typed choice was not asked"
! grep -q $'\x1b' "$work/out3" || fail "escape sequences were written to a file"

# --- The full screen -----------------------------------------------------------------------
t send-keys -t probe "clear; $probe $work/result2; echo probe-\$((2))" Enter
wait_for "the full screen" file_has "$work/result2" "kind full"
wait_for "the first frame" pane_has "ready for a request"
t resize-window -t probe -x 72 -y 24
# The frame is drawn again at the new width: its lines end at column 72.
frame_fits() {
  local line first=""
  while IFS= read -r line; do
    [ -z "$first" ] && first=$line
    ((${#line} > 72)) && return 1
  done < <(t capture-pane -p -t probe)
  ((${#first} == 72)) && pane_has "ready for a request"
}
wait_for "the redraw after the resize" frame_fits
t send-keys -t probe -l "hello"
t send-keys -t probe Enter
wait_for "the full-screen request" file_has "$work/result2" "request hello"
wait_for "the full-screen picker" pane_has "gamma"
t send-keys -t probe 3
wait_for "the full-screen probe to end" pane_has "probe-2"
file_has "$work/result2" "choice 2" || fail "the full-screen choice"
file_has "$work/result2" "done" || fail "the full-screen probe did not finish"
pane_has "YOU  hello" || fail "the conversation was not left in the scrollback"
t send-keys -t probe "stty -a > $work/stty.full; echo saved-\$((2))" Enter
wait_for "the settings" pane_has "saved-2"
# The window was resized on purpose: its size is left out of the comparison.
size_out() { sed 's/rows [0-9]*; columns [0-9]*;//' "$1"; }
cmp -s <(size_out "$work/stty.before") <(size_out "$work/stty.full") ||
  fail "the full screen changed the terminal: $(diff "$work/stty.before" "$work/stty.full")"

echo "ok"
