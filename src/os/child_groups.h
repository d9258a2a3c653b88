// The children this program has started and not yet reaped, and the threads that are starting one
// right now, so that the program's end, however it comes (an ending signal, a panic, exit), takes
// every child along.
//
// A child leads a process group of its own. `Process` starts it on a thread of its own (a spawner),
// which enters itself here before the child exists: the kernel lists the child under that thread
// (/proc/self/task/<tid>/children) from the moment it is made, before it runs anything, so the
// end finds a child whose spawn is under way, however long the spawn takes. Once the spawn has
// returned, the spawner enters the child's pid, and only then takes itself out. The end kills each
// child by pid and by group: by pid, so a child that moved to another group still dies; by group,
// so what it started and left in its group dies with it.
//
// A pid stays entered until just before its child is reaped, and a spawner until its child's pid
// is entered: until then the child, alive or a zombie, keeps its pid and group id from going to
// another process, so a kill through the registry never hits a stranger. Killing is
// async-signal-safe: the registry is made of lock-free slots that only grow.
#pragma once

namespace zorvi::os {

// Sends SIGKILL to every child in the registry and to its group, as the program ends: a child or
// spawner registered from here on is refused. A spawner whose child is not made yet (a thread
// between its check and its clone) is looked at again until it has one or leaves, for at most
// `posix::ending_signal_hooks.most_spawn_wait`. Async-signal-safe; the entries stay registered
// until their owners take them out.
void kill_children() noexcept;

// For `Process`: enters the calling thread, whose id is `tid`, as a spawner, before it spawns.
// False when the program's end has begun: it must not spawn then (it is entered all the same, and
// takes itself out as usual).
[[nodiscard]] bool register_spawner(int tid);
// For `Process`: takes the spawner `tid` out, once the pid of what it spawned is entered. Returns
// once no kill that may have read it is still under way, so its children may be reaped afterwards.
void forget_spawner(int tid) noexcept;

// For `Process`: enters the child `pid`. False when the program's end has begun (it is entered all
// the same): the child must not run on then.
[[nodiscard]] bool register_child(int pid);
// For `Process`: takes `pid` out. Returns once no kill that may have read it is still under way,
// so the caller may reap the child afterwards.
void forget_child(int pid) noexcept;

// Sends SIGKILL to the child `pid` and to its group. Async-signal-safe.
void kill_child(int pid) noexcept;

// Sends SIGKILL to every child thread `tid` of this process has made and not yet reaped, and to its
// group: a spawn given up before it returned. Async-signal-safe.
void kill_children_of_thread(int tid) noexcept;

}  // namespace zorvi::os
