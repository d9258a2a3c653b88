// Widening a policy by the accesses its sandbox refused, so that a proposal asks for exactly
// what a session was refused.
#pragma once

#include <span>

#include "sandbox/denial.h"
#include "sandbox/policy.h"

namespace zorvi::sandbox {

// A copy of `policy` with, in the order of `denials`, a direct address appended for each refused
// connection not yet listed, and an HTTP rule (exact host, the port, every method, path "/", no
// credential) appended for each refused request that no such open rule already covers. Refusals
// whose host is not a valid host pattern are dropped. Folders and process limits never change.
Policy policy_allow_denials(const Policy& policy, std::span<const Denial> denials);

}  // namespace zorvi::sandbox
