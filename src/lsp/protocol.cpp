/*
 * Converts between the editor protocol's JSON messages and the server's own records. The read_
 * functions pull a document's URI and text out of incoming event params and return nothing when a
 * required member is absent or has the wrong type, so malformed input never throws. to_json and
 * the builders shape outgoing answers, registrations and notifications. Member lookups go through
 * anonymous-namespace helpers that treat a non-object or a non-string member as absent. Text is
 * moved out of the caller's Json, so after a read those members of params are left moved-from and
 * must not be relied on.
 */
#include "lsp/protocol.hpp"

#include <utility>

namespace dorv::lsp {
namespace {

// Numeric protocol values: full-document sync kind, the "change" watch kind, and the information
// message type.
constexpr int k_sync_full = 1;
constexpr int k_watch_change = 2;
constexpr int k_message_info = 3;
constexpr std::string_view k_utf8_encoding = "utf-8";

// Points into `object` without owning it, so the pointer lasts only while `object` does. It is
// null when `object` is not an object, lacks the member, or the member is not a string.
const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// Mutable twin of the overload above, so the read_ functions can move a large text out instead of
// copying it.
std::string* string_member(Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<std::string&>() : nullptr;
}

// Returns the member whatever its type; document_uri relies on string_member's object check to
// reject a non-object value.
const Json* text_document(const Json& params) {
  if (!params.is_object()) {
    return nullptr;
  }
  const auto document = params.find("textDocument");
  return document == params.end() ? nullptr : &*document;
}

const std::string* document_uri(const Json& params) {
  const Json* document = text_document(params);
  return document == nullptr ? nullptr : string_member(*document, "uri");
}

} // namespace

Json to_json(const Position& position) {
  return Json{{"line", position.line}, {"character", position.character}};
}

Json to_json(const Range& range) {
  return Json{{"start", to_json(range.start)}, {"end", to_json(range.end)}};
}

// The severity goes out as its enum number, error 1 and warning 2, which are the protocol's own
// values.
Json to_json(const Diagnostic& diagnostic) {
  return Json{{"range", to_json(diagnostic.range)},
              {"severity", static_cast<int>(diagnostic.severity)},
              {"code", diagnostic.code},
              {"source", diagnostic.source},
              {"message", diagnostic.message}};
}

std::optional<DocumentText> read_did_open(Json& params) {
  const std::string* uri = document_uri(params);
  // A second find is sound here: a non-null uri proves "textDocument" exists and is an object.
  std::string* text = uri ? string_member(*params.find("textDocument"), "text") : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  return DocumentText{*uri, std::move(*text)};
}

std::optional<DocumentText> read_did_change(Json& params) {
  const std::string* uri = document_uri(params);
  if (uri == nullptr) {
    return std::nullopt;
  }
  const auto changes = params.find("contentChanges");
  if (changes == params.end() || !changes->is_array()) {
    return std::nullopt;
  }
  // An empty change list gives the empty text rather than nothing.
  if (changes->empty()) {
    return DocumentText{*uri, ""};
  }
  // Whole texts are asked for, so the first change holds the document; its range is not read.
  std::string* text = string_member(changes->front(), "text");
  // Only the first entry is checked, so later entries of any shape are ignored.
  if (text == nullptr) {
    return std::nullopt;
  }
  return DocumentText{*uri, std::move(*text)};
}

std::optional<DocumentText> read_did_save(Json& params) {
  const std::string* uri = document_uri(params);
  if (uri == nullptr) {
    return std::nullopt;
  }
  // A missing or null text gives the empty text; only a present text of another type fails the
  // event.
  const auto text = params.find("text");
  if (text == params.end() || text->is_null()) {
    return DocumentText{*uri, ""};
  }
  if (!text->is_string()) {
    return std::nullopt;
  }
  return DocumentText{*uri, std::move(text->get_ref<std::string&>())};
}

// An empty "changes" array gives an empty list.
std::optional<std::vector<std::string>> read_watched_file_uris(const Json& params) {
  if (!params.is_object()) {
    return std::nullopt;
  }
  const auto changes = params.find("changes");
  if (changes == params.end() || !changes->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> uris;
  for (const Json& change : *changes) {
    const std::string* uri = string_member(change, "uri");
    // A single entry without a string uri fails the whole event rather than being skipped.
    if (uri == nullptr) {
      return std::nullopt;
    }
    uris.push_back(*uri);
  }
  return uris;
}

PositionEncoding read_position_encoding(const Json& params) {
  const Json* offered = &params;
  // Walks params.capabilities.general.positionEncodings; any missing or non-object step falls back
  // to UTF-16.
  for (const char* name : {"capabilities", "general", "positionEncodings"}) {
    if (!offered->is_object()) {
      return PositionEncoding::utf16;
    }
    const auto found = offered->find(name);
    if (found == offered->end()) {
      return PositionEncoding::utf16;
    }
    offered = &*found;
  }
  if (!offered->is_array()) {
    return PositionEncoding::utf16;
  }
  // Non-string entries are skipped. For example, ["utf-16", "utf-8"] gives utf8, because any place
  // in the list counts.
  for (const Json& encoding : *offered) {
    if (encoding.is_string() && encoding.get_ref<const std::string&>() == k_utf8_encoding) {
      return PositionEncoding::utf8;
    }
  }
  return PositionEncoding::utf16;
}

Json initialize_result(std::string_view version, PositionEncoding encoding) {
  // Asks for open/close events, full text on change and text on save, which is what
  // read_did_change and read_did_save expect to find.
  const Json sync{{"openClose", true}, {"change", k_sync_full}, {"save", {{"includeText", true}}}};
  Json capabilities{{"textDocumentSync", sync}};
  // UTF-16 is left unannounced because it is the protocol's default.
  if (encoding == PositionEncoding::utf8) {
    capabilities["positionEncoding"] = k_utf8_encoding;
  }
  return Json{{"capabilities", std::move(capabilities)},
              {"serverInfo", {{"name", "dorv"}, {"version", version}}}};
}

Json notebook_watcher_registration() {
  // The glob matches notebooks at any depth, and kind 2 asks only for change events.
  const Json watcher{{"globPattern", "**/*.ipynb"}, {"kind", k_watch_change}};
  const Json registration{{"id", "dorv-ipynb-watcher"},
                          {"method", "workspace/didChangeWatchedFiles"},
                          {"registerOptions", {{"watchers", Json::array({watcher})}}}};
  return Json{{"registrations", Json::array({registration})}};
}

Json log_message_params(std::string_view message) {
  return Json{{"type", k_message_info}, {"message", message}};
}

Json publish_diagnostics_params(std::string_view uri, const std::vector<Diagnostic>& diagnostics) {
  // An empty diagnostics vector still sends an empty array, which clears the editor's earlier
  // diagnostics for that URI.
  Json list = Json::array();
  for (const Diagnostic& diagnostic : diagnostics) {
    list.push_back(to_json(diagnostic));
  }
  return Json{{"uri", uri}, {"diagnostics", std::move(list)}};
}

} // namespace dorv::lsp
