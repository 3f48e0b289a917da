#pragma once

// The window's chat-channel record. The bridge makes six of its variants from runtime events;
// the chat command adds Error and Done. Declared here, below chat, so both can use it.

#include <string>
#include <variant>

#include "core/json/json.h"

namespace tq {

struct ChatEvent {
  struct Chunk {
    std::string text;
  };
  struct ReplaceChunk {
    std::string text;
  };
  struct ReasoningChunk {
    std::string text;
  };
  struct ToolCall {
    std::string name;
    json::Value args;
  };
  struct ToolResult {
    std::string name;
    bool ok = false;
    json::Value result;
  };
  struct SidekickEvent {
    std::string mode;
    std::string stage;
    std::string detail;
  };
  struct Error {
    std::string message;
  };
  struct Done {};

  std::variant<Chunk, ReplaceChunk, ReasoningChunk, ToolCall, ToolResult, SidekickEvent, Error,
               Done>
      value;

  // Compact JSON: "type" with the variant's name first, then its fields in declared order.
  std::string serialize() const;
};

}  // namespace tq
