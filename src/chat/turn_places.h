#pragma once

// Places for the conversation turns that outside agents run at once (over /v1 turns, the chat
// completion route and the MCP tool). A running turn holds no thread while it waits on the
// runtime, but it holds two connections and keeps its model busy, so each slot (a local model or
// the outside model it names) runs what its model serves at once, with no total shared across
// slots: a hung model costs only its own callers. Turns past a slot's places wait in order
// (core/admission.h), holding their connection and a few hundred bytes, until a place frees or
// their caller goes; none is turned away for a count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/admission.h"
#include "core/result.h"

namespace tq::chat {

// Turns one slot runs at once. The runtime works on every running turn at once, and the slot's
// model server takes each request as it comes (a local server computes one at a time and holds
// the rest on their connections): more running turns than this only move the line from here,
// where a waiter costs a few hundred bytes, into the runtime and the model server, where it costs
// a run's memory and two connections.
inline constexpr std::size_t kTurnsPerSlot = 8;

// One turn's place on its slot, given back when destroyed. The slot's place lives while a turn
// holds or waits for it, so a caller naming slot after slot leaves nothing behind.
struct TurnPlace {
  std::shared_ptr<const admission::Place> place;
  admission::Pass pass;  // after `place`: it goes first
};

// A place for a turn on `slot_id`, waiting in order for one; fails only when the caller leaves
// first (`leave` cancelled): "conversation turns (slot {}): the caller went away before a place
// came free".
boost::asio::awaitable<Result<TurnPlace>> take_turn_place(std::uint32_t slot_id, const tasks::CancelToken* leave = nullptr);
// Turns holding a place now, on one slot and in all, and turns waiting for one on a slot.
std::size_t turns_running(std::uint32_t slot_id);
std::size_t turns_running();
std::size_t turns_waiting(std::uint32_t slot_id);

}  // namespace tq::chat
