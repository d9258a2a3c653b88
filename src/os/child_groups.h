// The children this program has started and not yet reaped, and the threads that are starting one
// right now, so that the program's end, however it comes (an ending signal, a panic, exit), takes
// every child along.
//
// A child leads a process group of its own. `Process` starts it on a thread of its own (a spawner),
// which opens its list of children (/proc/thread-self/children) and enters itself here with that
// list before the child exists: the kernel lists the child there from the moment it is made,
// before it runs anything, so the end finds a child whose spawn is under way, however long the
// spawn takes, and needs no free descriptor to do so. Once the spawn has returned, the spawner
// enters the child's pid, and only then takes itself out. The end kills each child by pid and by
// group: by pid, so a child that moved to another group still dies; by group, so what it started
// and left in its group dies with it.
//
// A pid stays entered until just before its child is reaped, and taking it out waits for every kill
// that may have read it: until then the child, alive or a zombie, keeps its pid and group id from
// going to another process, so a kill by an entered pid never hits a stranger. A spawner stays
// entered until its child's pid is, and holds that child unreaped the same way, but for one case:
// when the child's exec fails, posix_spawn (glibc) reaps it before it returns, so a kill that read
// its pid from the spawner's list just before (the program's end, or a spawn given up) may come
// after the pid was freed, and would hit whatever process the system gave that pid to in between.
// Likewise a spawner's list stays open until it has taken itself out. Killing is
// async-signal-safe and opens nothing: the registry is made of lock-free slots that only grow.
#pragma once

namespace zorvi::os {

// The list of the calling thread's children that `open_own_children` opens.
inline constexpr char kOwnChildrenList[] = "/proc/thread-self/children";

// Sends SIGKILL to every child in the registry and to its group, as the program ends: a child or
// spawner registered from here on is refused. A spawner whose child is not made yet (a thread
// between its check and its clone), or whose list cannot be read, is looked at again until it has
// one or leaves, for at most
// `posix::ending_signal_hooks.most_spawn_wait`. Async-signal-safe; the entries stay registered
// until their owners take them out.
void kill_children() noexcept;

// For `Process`: opens the calling thread's list of its children (`kOwnChildrenList`), for the
// calls below; -1 (errno set) when it cannot be opened. The caller closes it.
int open_own_children();
// For `Process`: enters the calling thread, whose id is `tid` and whose open list of children is
// `list`, as a spawner, before it spawns. False when the program's end has begun: it must not spawn
// then (it is entered all the same, and takes itself out as usual).
[[nodiscard]] bool register_spawner(int tid, int list);
// For `Process`: takes the spawner out, once the pid of what it spawned is entered. Returns once
// no kill that may have read it is still under way: its list may be closed and its children
// reaped afterwards.
void forget_spawner(int tid, int list) noexcept;

// For `Process`: enters the child `pid`. False when the program's end has begun (it is entered all
// the same): the child must not run on then.
[[nodiscard]] bool register_child(int pid);
// For `Process`: takes `pid` out. Returns once no kill that may have read it is still under way,
// so the caller may reap the child afterwards.
void forget_child(int pid) noexcept;

// Sends SIGKILL to the child `pid` and to its group. Async-signal-safe.
void kill_child(int pid) noexcept;

// Sends SIGKILL to every child listed in `list` (from open_own_children on the thread that made
// them, still open), and to its group: a spawn given up before it returned. Async-signal-safe.
void kill_listed_children(int list) noexcept;

}  // namespace zorvi::os
