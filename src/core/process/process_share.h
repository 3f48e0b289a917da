// Places for child processes: which place a command's child takes before it starts is decided by
// one process-wide rule, consulted by every start (process::Child::spawn and process::run).
#pragma once

#include <functional>

#include "core/admission.h"
#include "core/process/process.h"

namespace tq::process {

// The place a command's child takes before it starts, held until the child is reaped; none for a
// child that belongs to no place, or whose caller already holds its place (a job of the place's
// own lane). A start that finds no place free waits for one in order, for as long as it takes:
// callers that must not hold a thread while they wait take their place in the lane first.
using ShareRule = std::function<const admission::Place*(const Command&)>;

// Replaces the process-wide rule (none at first: no child takes a place).
void set_share_rule(ShareRule rule);

}  // namespace tq::process
