#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace dorv::lsp {

// How a position's `character` counts along its line: UTF-16 code units, as the protocol does
// unless the editor offers another, or bytes of the UTF-8 text.
enum class PositionEncoding { utf16, utf8 };

// A place in a document: 0-based line, and the column in the line, counted in the position
// encoding the editor and the server agreed on.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start;
  Position end;
  bool operator==(const Range&) const = default;
};

enum class DiagnosticSeverity { error = 1, warning = 2 };

// A diagnostic as editors show it; fields the editor is not sent stay out of this record.
struct Diagnostic {
  Range range;
  DiagnosticSeverity severity = DiagnosticSeverity::error;
  std::string code;
  std::string source;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

Json to_json(const Position& position);
Json to_json(const Range& range);
Json to_json(const Diagnostic& diagnostic);

// The whole text of a document as an open, change or save event carries it.
struct DocumentText {
  std::string uri;
  std::string text;
};

// The params of the document events; nothing when they lack what the event needs. A change
// carries the text of its first content change, or the empty text when it has none; a save
// without text carries the empty text. The text is moved out of `params`, not copied: a
// notebook's text may be many megabytes.
std::optional<DocumentText> read_did_open(Json& params);
std::optional<DocumentText> read_did_change(Json& params);
std::optional<DocumentText> read_did_save(Json& params);

// The URIs of the entries of a watched-files event, in order.
std::optional<std::vector<std::string>> read_watched_file_uris(const Json& params);

// The position encoding for an editor that sent these "initialize" `params`: UTF-8 when its
// `capabilities.general.positionEncodings` lists "utf-8", else UTF-16, which every editor knows.
PositionEncoding read_position_encoding(const Json& params);

// What the server announces in answer to "initialize": full-text synchronisation, and the
// position encoding when it is not the protocol's default.
Json initialize_result(std::string_view version, PositionEncoding encoding);

// The params of "client/registerCapability" that ask for changes of every notebook file.
Json notebook_watcher_registration();

// The params of an information line for the editor's log.
Json log_message_params(std::string_view message);

Json publish_diagnostics_params(std::string_view uri, const std::vector<Diagnostic>& diagnostics);

} // namespace dorv::lsp
