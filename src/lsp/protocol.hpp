#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace dorv::lsp {

// A place in a document: 0-based line, and the byte of the line's UTF-8 text.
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
// without text carries the empty text.
std::optional<DocumentText> read_did_open(const Json& params);
std::optional<DocumentText> read_did_change(const Json& params);
std::optional<DocumentText> read_did_save(const Json& params);

// The URIs of the entries of a watched-files event, in order.
std::optional<std::vector<std::string>> read_watched_file_uris(const Json& params);

// What the server announces in answer to "initialize": full-text synchronisation only.
Json initialize_result(std::string_view version);

// The params of "client/registerCapability" that ask for changes of every notebook file.
Json notebook_watcher_registration();

// The params of an information line for the editor's log.
Json log_message_params(std::string_view message);

Json publish_diagnostics_params(std::string_view uri, const std::vector<Diagnostic>& diagnostics);

} // namespace dorv::lsp
