#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lsp/protocol.hpp"

namespace dorv::lsp {

// What a check of one text gives: the diagnostics to publish, or nothing to publish.
using CheckResult = std::optional<std::vector<Diagnostic>>;

// The check of one text. `superseded` is set once a newer text of the same document has
// arrived; the check may then stop early, since its result will not be published.
using CheckWork = std::move_only_function<CheckResult(const std::atomic<bool>& superseded)>;

// What became of one text: its result when it is still the newest text of its document, or
// nothing when a newer text took its place (the check was skipped or its result dropped).
using CheckDone = std::move_only_function<void(std::optional<CheckResult>)>;

// Runs `work` elsewhere, then calls `finished` with its result back on the caller's thread.
using CheckStarter =
    std::function<void(CheckWork work, std::shared_ptr<const std::atomic<bool>> superseded,
                       std::move_only_function<void(CheckResult)> finished)>;

// Orders the checks of each document so that its newest text wins. Texts are numbered in the
// order their messages arrived (`arrival`), so neither the editor's versions, which start again
// when a document is reopened, nor events without a version, such as a watched file's, matter.
// Per document at most one check runs and at most one waits: a text that arrives while a check
// runs takes the waiting place, and the text that held it is skipped. A finished check is
// published only when no newer text arrived meanwhile, so no publication ever follows that of
// a newer text, and after the last edit at most the running check and the newest one remain.
//
// A document is remembered only while a check of it runs or waits, or while a text handed in
// late could still be older than its newest: so a server that sees many documents in turn keeps
// none of those it is done with.
//
// All calls, and every `CheckDone`, happen on one thread.
class DocumentChecks {
public:
  explicit DocumentChecks(CheckStarter start) : m_start(std::move(start)) {}

  // Checks a text of the document `uri` that arrived as message number `arrival`; `done` is
  // called once, when the text is checked or superseded. A text that arrived before one already
  // handed in for the document is not taken: false, and `done` is never called, so that a caller
  // going through many texts goes on in its own loop.
  bool submit(const std::string& uri, std::uint64_t arrival, CheckWork work, CheckDone done);

  // Texts of message `arrival` may be handed in after texts of newer messages (the entries of a
  // watched-files event are checked one after the other) until `end_late_texts(arrival)`; until
  // then, documents with a newer text are remembered so that those late texts are refused.
  void begin_late_texts(std::uint64_t arrival);
  void end_late_texts(std::uint64_t arrival);

  // The documents with a check running or waiting.
  std::size_t busy_documents() const;

  // The documents remembered.
  std::size_t documents() const { return m_documents.size(); }

private:
  struct Waiting {
    std::uint64_t arrival = 0;
    CheckWork work;
    CheckDone done;
  };
  struct Document {
    std::uint64_t newest = 0;
    bool running = false;
    std::shared_ptr<std::atomic<bool>> running_superseded;
    std::optional<Waiting> waiting;
  };

  void start_waiting(const std::string& uri, Document& document);
  void finished(const std::string& uri, CheckDone done, CheckResult result);
  // Forgets the idle `document` unless a late text could still be older than its newest.
  void forget_if_done(std::map<std::string, Document>::iterator document);

  CheckStarter m_start;
  // The documents with a check running or waiting, and idle ones kept for late texts. A
  // std::map keeps references stable while entries are added.
  std::map<std::string, Document> m_documents;
  // The messages whose texts may still be handed in late.
  std::multiset<std::uint64_t> m_late;
  // The idle documents kept because of `m_late`, looked at again when a late message ends.
  std::set<std::string> m_kept;
};

} // namespace dorv::lsp
