// The parts of a packaged workbook as they inflate: XML parsed in pieces (expat), the bytes of
// each value measured before a parser holds them, and xlsb records gathered one at a time. No
// part is ever held whole.

#include <cstring>

#include <fmt/format.h>

#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

// Matching goes by local name, so an attribute is found whatever its prefix; the first match wins,
// and null attrs give null. The result points into expat's memory, valid only during the start
// callback, so it must be copied to be kept.
const XML_Char* attribute(const XML_Char** attrs, std::string_view local) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (local_name(attrs[0]) == local) return attrs[1];
  }
  return nullptr;
}

StreamedPart::StreamedPart(std::string part, Handler handler) : part_(std::move(part)), handler_(std::move(handler)) {
  parser_ = XML_ParserCreate(nullptr);
  // Each callback gets this address back as its first argument, so the object must stay where it
  // is while the parser lives.
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &StreamedPart::on_start, &StreamedPart::on_end);
  XML_SetCharacterDataHandler(parser_, &StreamedPart::on_text);
  XML_SetCdataSectionHandler(parser_, &StreamedPart::on_cdata_start, &StreamedPart::on_cdata_end);
  XML_SetCommentHandler(parser_, &StreamedPart::on_comment);
  XML_SetProcessingInstructionHandler(parser_, &StreamedPart::on_pi);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetEntityDeclHandler(parser_, &StreamedPart::on_entity_decl);
}

StreamedPart::~StreamedPart() { XML_ParserFree(parser_); }

Status StreamedPart::parse(const char* data, std::size_t size, bool last) {
  // With `last` the loop runs once even without bytes: that is how expat learns the document has
  // ended and can report an element left open. The break below keeps such an empty call from
  // looping forever.
  while (size > 0 || last) {
    // XML_Parse takes its length as an int, so bigger input goes in slices of at most 2^30 bytes.
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    if (XML_Parse(parser_, data, piece, last) == XML_STATUS_ERROR) {
      // stop() makes XML_Parse fail too, so its message is looked at first; otherwise a handler's
      // refusal would be reported as malformed XML.
      if (!error_.empty()) return fail(std::move(error_));
      // The parser's own words name its grammar, not the file: where it broke off is what helps.
      return fail(fmt::format("its part {} is not well-formed XML at byte {}", text::debug_quote(part_),
                              XML_GetCurrentByteIndex(parser_)));
    }
    data += piece;
    size -= static_cast<std::size_t>(piece);
    if (last) break;
  }
  return {};
}

// The expat callbacks return nothing, so an error is left here for parse() to hand back. The first
// message is kept, since expat may still deliver a callback after the stop and that one could fail
// in turn. XML_FALSE makes the stop final.
void StreamedPart::stop(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  XML_StopParser(parser_, XML_FALSE);
}

// The text run read so far becomes a node; `closing`: the element's end tag follows it.
void StreamedPart::end_run(bool closing) {
  if (!capturing_ || run_.empty()) return;
  const bool blank = run_.find_first_not_of(" \t\r\n") == std::string::npos;
  // A blank run beside child markup is layout and is dropped, while a single space between a start
  // tag and its end tag is the element's whole content and is kept.
  if (!blank || (closing && !has_child_)) keep(std::move(run_));
  run_.clear();
}

// Only the first text node is held; later ones leave text_ alone. For "a", a comment, then "b",
// the captured text is "a".
void StreamedPart::keep(std::string&& text) {
  has_child_ = true;
  if (!has_text_) {
    text_ = std::move(text);
    has_text_ = true;
  }
}

void StreamedPart::pass_text(std::string_view text, Handler::Piece kind) {
  if (!handler_.text) return;
  if (auto ok = handler_.text(text, kind); !ok) stop(std::move(ok).error());
}

void StreamedPart::on_start(void* self_ptr, const XML_Char* name, const XML_Char** attrs) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  // This test comes before depth_ grows, while it still names the parent: only a direct child of
  // the captured element ends its run.
  if (self->capturing_ && self->depth_ == self->capture_depth_) {
    self->end_run(false);
    self->has_child_ = true;
  }
  ++self->depth_;
  bool capture = false;
  if (auto ok = self->handler_.start(self->depth_, local_name(name), attrs, capture); !ok) {
    return self->stop(std::move(ok).error());
  }
  // A capture asked for inside an open one is ignored, as it would wipe the outer element's text.
  if (capture && !self->capturing_) {
    self->capturing_ = true;
    self->capture_depth_ = self->depth_;
    self->has_child_ = self->has_text_ = false;
    self->text_.clear();
    self->run_.clear();
  }
}

void StreamedPart::on_end(void* self_ptr, const XML_Char* name) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  std::string text;
  if (self->capturing_ && self->depth_ == self->capture_depth_) {
    self->end_run(true);
    self->capturing_ = false;
    text = std::move(self->text_);
    self->text_.clear();
  }
  // The handler gets the same depth as at the element's start, and the count drops afterwards: the
  // root both starts and ends at 1.
  const int depth = self->depth_--;
  if (auto ok = self->handler_.end(depth, local_name(name), std::move(text)); !ok) self->stop(std::move(ok).error());
}

void StreamedPart::on_text(void* self_ptr, const XML_Char* text, int length) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  const std::string_view piece(text, static_cast<std::size_t>(length));
  if (self->in_cdata_) {
    // Expat may deliver one section in several calls. They are gathered so that the handler gets a
    // single Cdata piece, and skipped when neither a handler nor a capture would use them.
    if (self->handler_.text || (self->capturing_ && self->depth_ == self->capture_depth_)) self->cdata_.append(piece);
    return;
  }
  self->pass_text(piece, Handler::Piece::Chars);
  if (self->capturing_ && self->depth_ == self->capture_depth_) self->run_.append(piece);
}

void StreamedPart::on_cdata_start(void* self_ptr) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  self->in_cdata_ = true;
  self->cdata_.clear();
  // Characters ahead of the section are a node of their own and must be closed before it, to keep
  // their order.
  if (self->capturing_ && self->depth_ == self->capture_depth_) self->end_run(false);
}

void StreamedPart::on_cdata_end(void* self_ptr) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  if (!self->in_cdata_) return;
  self->in_cdata_ = false;
  // The handler goes first, because keep() below may move the text out of cdata_.
  self->pass_text(self->cdata_, Handler::Piece::Cdata);
  // A CDATA section is a text node even when blank.
  if (self->capturing_ && self->depth_ == self->capture_depth_) self->keep(std::move(self->cdata_));
  self->cdata_.clear();
}

// Comments and processing instructions are no nodes, but they end a text run.
void StreamedPart::on_comment(void* self_ptr, const XML_Char*) { static_cast<StreamedPart*>(self_ptr)->split_run(); }

void StreamedPart::on_pi(void* self_ptr, const XML_Char*, const XML_Char*) {
  static_cast<StreamedPart*>(self_ptr)->split_run();
}

void StreamedPart::split_run() {
  // The empty Boundary piece carries no text; it lets a handler that gathers its own runs, as
  // CellText does, close the current one.
  pass_text({}, Handler::Piece::Boundary);
  if (capturing_ && depth_ == capture_depth_) end_run(false);
}

// The first entity declaration ends the parse, so no entity a part defines gets expanded. The
// predefined ones of XML need no declaration and still work.
void StreamedPart::on_entity_decl(void* self_ptr, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* self = static_cast<StreamedPart*>(self_ptr);
  self->stop(fmt::format("its part {} is not well-formed XML: it declares entities", text::debug_quote(self->part_)));
}

std::string part_too_large(std::string_view part, const Limits& limits) {
  return fmt::format("zip member {} is larger than {} bytes", text::debug_quote(part), limits.max_part_bytes);
}

Status stream_part(zip::Archive& archive, std::size_t member, const std::string& part, StreamedPart& parser,
                   const Limits& limits, bool again) {
  // Each chunk is counted, then metered, and only then parsed, so an oversized part or value is
  // refused before the parser sees the chunk that passes the limit. The count is of bytes as
  // delivered, not of a size the archive states.
  ValueMeter meter(part, limits);
  std::uint64_t fed = 0;
  auto feed = [&](std::string_view chunk) -> Status {
    fed += chunk.size();
    if (fed > limits.max_part_bytes) return fail(part_too_large(part, limits));
    TQ_CHECK(meter.feed(chunk));
    return parser.feed(chunk);
  };
  TQ_CHECK(again ? archive.read_again_to(member, feed) : archive.read_to(member, feed));
  return parser.finish();
}

Result<Relationships> read_relationships(zip::Archive& archive, const std::string& rels_part, std::string_view folder,
                                         const Limits& limits, HeldBytes& kept) {
  Relationships out;
  auto member = archive.find(rels_part);
  // A part without relationships is no error: the result is simply empty.
  if (!member) return out;
  // <Relationships><Relationship Id=".." Type=".." Target=".."/>...
  bool in_root = false;
  StreamedPart parser(rels_part, {
      .start = [&](int depth, std::string_view local, const XML_Char** attrs, bool&) -> Status {
        if (depth == 1) in_root = local == "Relationships";
        if (depth != 2 || !in_root || local != "Relationship") return {};
        // Unlike attribute(), this compares the whole name, so a prefixed Id does not match. An
        // absent attribute reads as empty.
        auto exact = [&](std::string_view name) -> std::string_view {
          for (const XML_Char** a = attrs; a && a[0]; a += 2) {
            if (name == a[0]) return a[1];
          }
          return {};
        };
        // External targets are dropped before the target check, so one with an empty target does
        // not fail the read.
        if (exact("TargetMode") == "External") return {};
        // A relationship is followed by its target: one without names no part to read.
        if (exact("Target").empty()) return fail(fmt::format("its part \"{}\" holds a relationship without a target", rels_part));
        Relationship rel{std::string(exact("Type")), resolve_part(folder, exact("Target"))};
        const std::string id(exact("Id"));
        // A map entry: its key, its value and some sixty bytes of node and bucket.
        const std::uint64_t size = held_size(id) + held_size(rel.type) + held_size(rel.target) + 64;
        TQ_CHECK(kept.take(size));
        out.held += size;
        out.by_id[id] = std::move(rel);
        return {};
      },
      .end = [](int, std::string_view, std::string&&) { return Status(); },
      .text = {},
  });
  TQ_CHECK(stream_part(archive, *member, rels_part, parser, limits));
  return out;
}

// Scans the raw bytes alternately as text and as tags. All state lives in members, so a tag, a
// quote or a value may be split between chunks at any byte.
Status ValueMeter::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (!in_tag_) {
      const void* lt = std::memchr(chunk.data() + i, '<', chunk.size() - i);
      const std::size_t at =
          lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - chunk.data()) : chunk.size();
      offset_ += at - i;
      // A value counts its text, not the markup around or inside it.
      if (!value_.empty()) value_bytes_ += at - i;
      if (depth_ == 0) {
        // loose_ covers one stretch of text outside the root; tag_end() sets it back to 0.
        loose_ += at - i;
        if (loose_ > limits_.max_value_bytes) {
          return fail(fmt::format("its part {} is not well-formed XML: it holds more than {} bytes of text outside its root "
                                  "element",
                                  text::debug_quote(part_), limits_.max_value_bytes));
        }
      }
      i = at;
      if (!lt) break;
      in_tag_ = true;
      quote_ = 0;
      last_ = 0;
      tag_start_ = offset_;
      head_.clear();
    }
    // Inside a tag: up to its '>', past any in a quoted attribute (comments, CDATA and
    // declarations have no attributes: their quotes are text).
    for (; i < chunk.size(); ++i, ++offset_) {
      const char c = chunk[i];
      // The first 64 bytes are enough to tell the tag's kind and name; the rest is only counted,
      // so a long attribute takes no memory here.
      if (head_.size() < 64) head_ += c;
      if (quote_) {
        if (c == quote_) quote_ = 0;
      } else if ((c == '"' || c == '\'') && head_.size() > 1 && head_[1] != '!') {
        quote_ = c;
      } else if (c == '>' && head_.size() > 1) {
        break;
      }
      // The break above skips this for the closing '>', so last_ ends as the character before it:
      // '/' marks an element that closes itself.
      last_ = c;
    }
    // The chunk ran out inside the tag: in_tag_ stays set and the next chunk carries on from here.
    if (i == chunk.size()) break;
    ++i;
    ++offset_;
    in_tag_ = false;
    TQ_CHECK(tag_end());
  }
  // Tags and values still open are checked after every chunk too, so one that never ends is
  // refused without waiting for its end.
  if (in_tag_ && offset_ - tag_start_ > limits_.max_value_bytes) {
    return fail(value_too_large("a tag", part_, limits_));
  }
  if (!value_.empty() && value_bytes_ > limits_.max_value_bytes) {
    return fail(value_too_large(value_ == "si" ? "a shared string" : "a cell", part_, limits_));
  }
  return {};
}

Status ValueMeter::tag_end() {
  if (offset_ - tag_start_ > limits_.max_value_bytes) return fail(value_too_large("a tag", part_, limits_));
  const bool closing = head_.size() > 1 && head_[1] == '/';
  const std::size_t from = closing ? 2 : 1;
  std::size_t end = from;
  while (end < head_.size() && !std::strchr(" \t\r\n/>", head_[end])) ++end;
  std::string_view name = std::string_view(head_).substr(from, end - from);
  // For a closing tag named x:row, the name starts at index 2, stops at '>', and loses its prefix
  // to become "row".
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  loose_ = 0;
  if (head_.size() > 1 && head_[1] != '!' && head_[1] != '?') {
    if (closing) {
      // A stray closing tag leaves the depth at 0 instead of wrapping the unsigned count round.
      depth_ -= std::min<std::uint64_t>(depth_, 1);
    } else if (last_ != '/') {
      ++depth_;
    }
  }
  // Only the outermost value is metered: an "is" inside a "c" counts towards the cell. A cell with
  // formula text "A1+B1" and value "12" measures 5 + 2 = 7 bytes.
  if (value_.empty()) {
    const bool value = name == "c" || name == "si" || name == "is" || name == "table-cell" ||
                       name == "covered-table-cell";
    if (!closing && last_ != '/' && value) {
      value_ = name;
      value_bytes_ = 0;
    }
  } else if (closing && name == value_) {
    // A value that ends within the chunk is judged here, since clearing value_ hides it from the
    // check at the end of feed().
    if (value_bytes_ > limits_.max_value_bytes) {
      return fail(value_too_large(value_ == "si" ? "a shared string" : "a cell", part_, limits_));
    }
    value_.clear();
  }
  return {};
}

// State 0 reads the type, 1 the size, 2 the body, and each may be split between chunks. The body
// is gathered whole in data_, which is emptied for the next record once visit_ returns.
Status RecordStream::feed(std::string_view chunk) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    if (state_ == 2) {
      const std::size_t n = std::min<std::size_t>(size_ - data_.size(), chunk.size() - at);
      data_.append(chunk.substr(at, n));
      at += n;
      if (data_.size() == size_) {
        TQ_CHECK(visit_(type_, data_));
        data_.clear();
        state_ = 0;
      }
      continue;
    }
    const auto b = static_cast<unsigned char>(chunk[at++]);
    // Each byte adds seven bits, lowest first, and its top bit says that another follows: 0x81
    // 0x01 gives 1 + (1 << 7) = 129.
    value_ |= static_cast<std::uint32_t>(b & 0x7F) << shift_;
    shift_ += 7;
    ++count_;
    if (b & 0x80) {
      // A type has at most two bytes and a size at most four, so a size stays below 2^28 and the
      // shift never passes 21.
      if (count_ == (state_ == 0 ? 2 : 4)) return fail(fmt::format("{} holds a damaged record", part_));
      continue;
    }
    if (state_ == 0) {
      type_ = value_;
      state_ = 1;
    } else {
      // The stated size is refused before any of the body is gathered.
      if (value_ > limits_.max_value_bytes) {
        // Cell records are types 1 to 18 and 62 (a rich string).
        const bool cell = (type_ >= 1 && type_ <= 18) || type_ == 62;
        return fail(value_too_large(strings_ ? "a shared string" : cell ? "a cell" : "a record", part_, limits_));
      }
      size_ = value_;
      // An empty record is visited at once: state 2 acts only when another byte arrives, which the
      // last record of a part would not get.
      if (size_ == 0) {
        TQ_CHECK(visit_(type_, {}));
        state_ = 0;
      } else {
        state_ = 2;
      }
    }
    value_ = 0;
    shift_ = 0;
    count_ = 0;
  }
  return {};
}

Status RecordStream::finish() const {
  // A half-read type leaves state_ at 0, so count_ is needed to notice it.
  if (state_ != 0 || count_ != 0) return fail(fmt::format("{} ends inside a record", part_));
  return {};
}

}  // namespace tq::spreadsheet::detail
