#include "lsp/document_checks.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace dorv::lsp {

namespace {

bool idle(const auto& document) { return !document.running && !document.waiting; }

// Whether a late text of one of `late` could be older than `newest`, which must then stay known.
bool kept_for_late(const std::multiset<std::uint64_t>& late, std::uint64_t newest) {
  return !late.empty() && *late.begin() < newest;
}

} // namespace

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
  if (newest) {
    forget_if_done(found);
  } else {
    start_waiting(uri, document);
  }
  done(newest ? std::optional<CheckResult>(std::move(result)) : std::nullopt);
}

void DocumentChecks::forget_if_done(std::map<std::string, Document>::iterator document) {
  if (!idle(document->second)) {
    return;
  }
  if (kept_for_late(m_late, document->second.newest)) {
    m_kept.insert(document->first);
  } else {
    m_kept.erase(document->first);
    m_documents.erase(document);
  }
}

void DocumentChecks::begin_late_texts(std::uint64_t arrival) { m_late.insert(arrival); }

void DocumentChecks::end_late_texts(std::uint64_t arrival) {
  if (const auto found = m_late.find(arrival); found != m_late.end()) {
    m_late.erase(found);
  }
  for (auto uri = m_kept.begin(); uri != m_kept.end();) {
    const auto document = m_documents.find(*uri);
    // A busy document is looked at again when its check ends.
    const bool done = document != m_documents.end() && idle(document->second);
    if (done && kept_for_late(m_late, document->second.newest)) {
      ++uri;
      continue;
    }
    if (done) {
      m_documents.erase(document);
    }
    uri = m_kept.erase(uri);
  }
}

std::size_t DocumentChecks::busy_documents() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(m_documents, [](const auto& entry) { return !idle(entry.second); }));
}

} // namespace dorv::lsp
