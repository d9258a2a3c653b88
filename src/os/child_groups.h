// The process groups of the children this program has started and not yet reaped, so that the
// program's end, however it comes (an ending signal, a panic, exit), takes them along.
//
// `Process` enters each child's group when it starts it and takes it out just before it reaps the
// child: until then the child's zombie keeps the group id from being reused, so a kill through
// the registry never hits a stranger. Killing is async-signal-safe: the registry is a list of
// lock-free slots that only grows.
#pragma once

namespace zorvi::os {

// Sends SIGKILL to every group in the registry, as the program ends: a group registered from here
// on is refused. Async-signal-safe; the groups stay registered until their owners reap them.
void kill_child_groups() noexcept;

// For `Process`: enters the group `group` (the child's pid), before the child may run its program.
// False when the program's end has killed the groups, maybe before this one was in: the child must
// not run then.
[[nodiscard]] bool register_child_group(int group);
// For `Process`: takes `group` out. Returns once no kill that may have read it is still under way
// on another thread, so the caller may reap the child afterwards.
void forget_child_group(int group) noexcept;

}  // namespace zorvi::os
