#include "lsp/document_checks.hpp"

#include <algorithm>
#include <utility>

namespace dorv::lsp {

bool DocumentChecks::submit(const std::string& uri, std::uint64_t arrival, CheckWork work,
                            CheckDone done) {
  Document& document = m_documents[uri];
  if (arrival < document.newest) {
    return false;
  }
  document.newest = arrival;
  std::optional<Waiting> superseded =
      std::exchange(document.waiting, Waiting{arrival, std::move(work), std::move(done)});
  if (document.running) {
    document.running_superseded->store(true);
  } else {
    start_waiting(uri, document);
  }
  // Last, since it may hand in the next text at once (a watched-files event goes on with its
  // next entry), which may touch this document again.
  if (superseded) {
    superseded->done(std::nullopt);
  }
  return true;
}

void DocumentChecks::start_waiting(const std::string& uri, Document& document) {
  Waiting next = std::move(*document.waiting);
  document.waiting.reset();
  document.running = true;
  document.running_superseded = std::make_shared<std::atomic<bool>>(false);
  m_start(std::move(next.work), document.running_superseded,
          [this, uri, done = std::move(next.done)](CheckResult result) mutable {
            finished(uri, std::move(done), std::move(result));
          });
}

void DocumentChecks::finished(const std::string& uri, CheckDone done, CheckResult result) {
  const auto found = m_documents.find(uri);
  Document& document = found->second;
  document.running = false;
  // A text waiting is newer than the one just checked, whose result is then dropped.
  const bool newest = !document.waiting;
  if (!newest) {
    start_waiting(uri, document);
  }
  done(newest ? std::optional<CheckResult>(std::move(result)) : std::nullopt);
}

std::size_t DocumentChecks::busy_documents() const {
  return static_cast<std::size_t>(std::ranges::count_if(m_documents, [](const auto& entry) {
    return entry.second.running || entry.second.waiting.has_value();
  }));
}

} // namespace dorv::lsp
