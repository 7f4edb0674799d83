#include "lsp/protocol.hpp"

namespace dorv::lsp {
namespace {

constexpr int k_sync_full = 1;
constexpr int k_watch_change = 2;
constexpr int k_message_info = 3;

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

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

Json to_json(const Diagnostic& diagnostic) {
  return Json{{"range", to_json(diagnostic.range)},
              {"severity", static_cast<int>(diagnostic.severity)},
              {"code", diagnostic.code},
              {"source", diagnostic.source},
              {"message", diagnostic.message}};
}

std::optional<DocumentText> read_did_open(const Json& params) {
  const std::string* uri = document_uri(params);
  const std::string* text = uri ? string_member(*text_document(params), "text") : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  return DocumentText{*uri, *text};
}

std::optional<DocumentText> read_did_change(const Json& params) {
  const std::string* uri = document_uri(params);
  if (uri == nullptr) {
    return std::nullopt;
  }
  const auto changes = params.find("contentChanges");
  if (changes == params.end() || !changes->is_array()) {
    return std::nullopt;
  }
  if (changes->empty()) {
    return DocumentText{*uri, ""};
  }
  // Whole texts are asked for, so the first change holds the document; its range is not read.
  const std::string* text = string_member(changes->front(), "text");
  if (text == nullptr) {
    return std::nullopt;
  }
  return DocumentText{*uri, *text};
}

std::optional<DocumentText> read_did_save(const Json& params) {
  const std::string* uri = document_uri(params);
  if (uri == nullptr) {
    return std::nullopt;
  }
  const auto text = params.find("text");
  if (text == params.end() || text->is_null()) {
    return DocumentText{*uri, ""};
  }
  if (!text->is_string()) {
    return std::nullopt;
  }
  return DocumentText{*uri, text->get<std::string>()};
}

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
    if (uri == nullptr) {
      return std::nullopt;
    }
    uris.push_back(*uri);
  }
  return uris;
}

Json initialize_result(std::string_view version) {
  const Json sync{{"openClose", true}, {"change", k_sync_full}, {"save", {{"includeText", true}}}};
  return Json{{"capabilities", {{"textDocumentSync", sync}}},
              {"serverInfo", {{"name", "dorv"}, {"version", version}}}};
}

Json notebook_watcher_registration() {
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
  Json list = Json::array();
  for (const Diagnostic& diagnostic : diagnostics) {
    list.push_back(to_json(diagnostic));
  }
  return Json{{"uri", uri}, {"diagnostics", std::move(list)}};
}

} // namespace dorv::lsp
