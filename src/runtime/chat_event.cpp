/*
 * Turns one chat record into a JSON object whose fields depend on the alternative the variant
 * holds. The object and its "type" key are opened once, a visitor writes that key's value and the
 * alternative's own fields, and the closing brace is shared.
 */
#include "runtime/chat_event.h"

#include <type_traits>

namespace tq {

std::string ChatEvent::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The first string completes the "type" key already pending, so a branch must write its
        // name before any other key.
        auto text = [&](std::string_view type, const std::string& body) {
          w.string(type);
          w.key("text");
          w.string(body);
        };
        if constexpr (std::is_same_v<E, Chunk>) {
          text("Chunk", e.text);
        } else if constexpr (std::is_same_v<E, ReplaceChunk>) {
          text("ReplaceChunk", e.text);
        } else if constexpr (std::is_same_v<E, ReasoningChunk>) {
          text("ReasoningChunk", e.text);
        } else if constexpr (std::is_same_v<E, ToolCall>) {
          w.string("ToolCall");
          w.key("name");
          w.string(e.name);
          w.key("args");
          w.value(e.args);
        } else if constexpr (std::is_same_v<E, ToolResult>) {
          w.string("ToolResult");
          w.key("name");
          w.string(e.name);
          w.key("ok");
          w.boolean(e.ok);
          w.key("result");
          w.value(e.result);
        } else if constexpr (std::is_same_v<E, SidekickEvent>) {
          w.string("SidekickEvent");
          w.key("mode");
          w.string(e.mode);
          w.key("stage");
          w.string(e.stage);
          w.key("detail");
          w.string(e.detail);
        } else if constexpr (std::is_same_v<E, Error>) {
          w.string("Error");
          w.key("message");
          w.string(e.message);
        } else {
          // Whatever no branch above names lands here: a new alternative without its own branch
          // would go out as "Done".
          w.string("Done");
        }
      },
      value);
  w.end_object();
  return w.take();
}

}  // namespace tq
