#!/usr/bin/env bash
# demo_tmux_test.sh DEMO ZORVI STAND_IN: runs scripts/demo.sh (what `run.sh` runs without
# arguments) with the given zorvi and stand-in in a tmux pane, as a newcomer would: on the full
# screen the demo turn asks "Allow this edit?", is answered yes and ends with the fix in the
# project's copy; on the inline screen it is answered no and the copy stays as it was, and a Ctrl-C
# that the terminal sends as SIGINT to the whole job (zorvi takes it) leaves the demo to end as
# zorvi does: with its status, after the demo's last line; a demo whose window is closed removes
# its temporary home all the same. After each run zorvi and the stand-in have ended. Every wait is for something to appear, bounded by a generous limit.
set -u
export LC_ALL=C.UTF-8
demo=$1
zorvi=$2
stand_in=$3
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d)
socket="zorvi-demo-$$"
t() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  t kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  t capture-pane -p -J -S -100 -t demo 2>/dev/null
  for f in "$work"/zorvi-demo.*/stand-in.log; do [ -e "$f" ] && { echo "--- $f:"; cat "$f"; }; done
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
pane_has() { t capture-pane -p -J -S -100 -t demo | grep -qF -- "$1"; }
# The request prompt is open, empty: its "›" is drawn once it reads keys, on the last row written.
prompt_open() { t capture-pane -p -J -t demo | awk 'NF { last = $0 } END { sub(/ +$/, "", last); exit !(last == "›") }'; }
# The temporary folders the demo runs made (each makes its own).
runs() { for d in "$work"/zorvi-demo.*; do [ -d "$d" ] && echo "$d"; done; }

t new-session -d -s demo -x 100 -y 30 \
  "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 HOME=$work TMPDIR=$work bash --norc --noprofile"
t send-keys -t demo "PS1='\$ '; echo shell-\$((1))" Enter
wait_for "the shell" pane_has "shell-1"

# --- The full screen (what run.sh opens): the edit allowed -----------------------------------
t send-keys -t demo "clear; $demo $zorvi $stand_in; echo demo-\$((1))" Enter
wait_for "the request prompt" pane_has "Describe what you want done"
pane_has "model zorvi-demo" || fail "the demo model was not chosen"
! pane_has "Work in this folder?" || fail "the project's copy was not trusted"
t send-keys -t demo -l "Have a look at this project"
t send-keys -t demo Enter
wait_for "the approval" pane_has "Allow this edit?"
t send-keys -t demo "1"
wait_for "the turn's end" pane_has 'Fixed a typo in README.md: it now says "prints the greeting"'
t send-keys -t demo -l "/exit"
t send-keys -t demo Enter
wait_for "the demo to end" pane_has "demo-1"
! pane_has "demo.sh: line" || fail "the demo script printed an error of its own"
first=$(runs)
[ "$(echo "$first" | wc -l)" -eq 1 ] || fail "one folder per demo run: $first"
readme1=$first/project/README.md
grep -qF "prints the greeting" "$readme1" || fail "the README was not fixed: $(cat "$readme1")"
! grep -qF "prints teh greeting" "$readme1" || fail "the typo is still there"
[ ! -e "$work/home" ] || fail "the demo wrote into the real home"

# --- The inline screen: the edit declined -----------------------------------------------------
t clear-history -t demo
t send-keys -t demo "clear; ZORVI_SCREEN=inline $demo $zorvi $stand_in; echo demo-\$((2))-exit-\$?" Enter
wait_for "the second demo's prompt" pane_has "/help  ·  /agents"
t send-keys -t demo -l "Have a look at this project"
t send-keys -t demo Enter
wait_for "the second approval" pane_has "Allow this edit?"
t send-keys -t demo "3"
wait_for "the question what to do instead" pane_has "What should ZORVI do instead?"
t send-keys -t demo -l "leave it"
t send-keys -t demo Enter
wait_for "the declined turn's end" pane_has "README.md stays as it was"
wait_for "the prompt after it" prompt_open
# Ctrl-C as the terminal sends it outside raw mode: SIGINT to the foreground job, the script
# around zorvi included. Sent once the prompt shows typed text, which zorvi then clears.
t send-keys -t demo -l "typed then cut"
wait_for "the typed text on the prompt" pane_has "› typed then cut"
job=$(ps -o tpgid= -p "$(t display-message -p -t demo '#{pane_pid}')" | tr -d ' ')
[ -n "$job" ] && [ "$job" -gt 0 ] || fail "no foreground job in the pane"
kill -INT -- "-$job"
wait_for "Ctrl-C to clear the prompt" eval '! pane_has "typed then cut"'
t send-keys -t demo -l "/exit"
t send-keys -t demo Enter
wait_for "the second demo to end" pane_has "demo-2-exit-"
pane_has "demo-2-exit-0" || fail "the demo did not end with zorvi's status 0"
! pane_has "demo.sh: line" || fail "the demo script printed an error of its own"
[ "$(t capture-pane -p -J -S -100 -t demo | grep -cF "the sample project's copy stays in")" -eq 1 ] ||
  fail "the demo did not print its last line"
second=$(runs | grep -vxF "$first")
[ "$(echo "$second" | wc -l)" -eq 1 ] || fail "one folder per demo run: $(runs)"
grep -qF "prints teh greeting" "$second/project/README.md" || fail "the declined edit changed the README"

# --- A hang-up: the demo's window closed while zorvi runs -------------------------------------
t new-session -d -s hup -x 100 -y 30 \
  "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 HOME=$work TMPDIR=$work ZORVI_SCREEN=inline bash --norc --noprofile $demo $zorvi $stand_in"
hup_has() { t capture-pane -p -J -S -100 -t hup 2>/dev/null | grep -qF -- "$1"; }
wait_for "the hung-up demo's prompt" hup_has "/help  ·  /agents"
third=$(runs | grep -vxF "$first" | grep -vxF "$second")
[ "$(echo "$third" | wc -l)" -eq 1 ] || fail "one folder per demo run: $(runs)"
[ -e "$third/home" ] || fail "the hung-up demo has no home of its own"
t kill-session -t hup
wait_for "the hung-up demo to remove its home (and the token in it)" test ! -e "$third/home"
wait_for "the hung-up demo to stop its stand-in" test ! -e "$third/stand-in.out"

# Each run stopped its stand-in and removed its home and configuration.
for d in "$work"/zorvi-demo.*; do
  [ ! -e "$d/home" ] || fail "$d/home was left behind"
  [ ! -e "$d/stand-in.out" ] || fail "the stand-in of $d was not stopped"
done
echo "demo flow: ok"
