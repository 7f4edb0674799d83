#include "cli/handlers.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/notebook_input.hpp"
#include "cli/record_warnings.hpp"
#include "cli/run.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/filter.hpp"
#include "notebook/metadata.hpp"

namespace dorv::cli {
namespace {

// `status` lists the cells that are not valid, by id and status only.
constexpr const char* k_status_filter = "status.valid:false";
constexpr const char* k_status_fields = "cell_id,status";

// What `view` shows of one code cell.
struct CellView {
  std::string cell_id;
  std::string source;
  CellStatus status;
  std::optional<FixtureMap> fixtures;
  std::optional<std::string> diff;
  std::optional<TestMeta> test;
};

CellView build_cell_view(FilterContext& context, std::size_t index) {
  const Notebook& notebook = context.notebook();
  DORV_ASSERT(index < notebook.cells.size());
  const Cell& cell = notebook.cells[index];
  CellView view{cell.id, cell.joined_source(), context.cell_status(index), {}, {}, {}};
  // The snapshot list is not shown: borrowing it spares copying most of the record.
  if (auto record = read_dorv_data_borrowed(cell.metadata)) {
    view.fixtures = std::move(record->data.fixtures);
    view.diff = std::move(record->data.diff);
    view.test = std::move(record->data.test);
  }
  return view;
}

Json cell_view_to_value(const CellView& view) {
  Json object = Json::object();
  object["cell_id"] = view.cell_id;
  object["source"] = view.source;
  object["fixtures"] = view.fixtures ? fixtures_to_json(*view.fixtures) : Json(nullptr);
  object["diff"] = view.diff ? Json(*view.diff) : Json(nullptr);
  object["test"] = view.test ? test_meta_to_json(*view.test) : Json(nullptr);
  object["status"] = to_json(view.status);
  return object;
}

// Names as listed with `--fields`: split at ",", each trimmed, empty names kept.
std::set<std::string, std::less<>> parse_field_list(std::string_view text) {
  const std::vector<std::string> names = split_trimmed(text, ',');
  return {names.begin(), names.end()};
}

bool field_selected(std::string_view key, const std::set<std::string, std::less<>>& names) {
  return key == "cell_id" || names.contains(key);
}

// The view's object, narrowed to the listed keys when there is a list; "cell_id" always stays.
Json cell_view_json(const CellView& view,
                    const std::optional<std::set<std::string, std::less<>>>& fields) {
  Json object = cell_view_to_value(view);
  if (fields) {
    for (auto it = object.begin(); it != object.end();) {
      it = field_selected(it.key(), *fields) ? std::next(it) : object.erase(it);
    }
  }
  return object;
}

enum class WhenListed { succeed, fail };

// Prints the selected code cells' views as one JSON array, then ends the process (rather than
// spend time taking the notebook apart), with exit code 1 when a cell was listed and
// `when_listed` says so.
[[noreturn]] void print_cell_views(const std::filesystem::path& path, bool from_stdin,
                                   const std::vector<std::string>& filter_texts,
                                   std::optional<std::string_view> extra_filter,
                                   std::optional<std::string_view> fields_text,
                                   WhenListed when_listed) {
  const Notebook notebook = read_command_notebook(path, from_stdin);
  std::vector<CellFilter> filters = parse_filters(filter_texts);
  if (extra_filter) {
    filters.push_back(parse_filter(*extra_filter));
  }
  std::optional<std::set<std::string, std::less<>>> fields;
  if (fields_text) {
    fields = parse_field_list(*fields_text);
  }
  warn_unreadable_records(notebook);
  const std::vector<Json> views =
      matching_cell_views(notebook, filters, [&](FilterContext& context, std::size_t index) {
        return cell_view_json(build_cell_view(context, index), fields);
      });
  const std::string text =
      with_context("serializing output", [&] { return write_json(Json(views), 2) + "\n"; });
  print_stdout(text);
  exit_process(!views.empty() && when_listed == WhenListed::fail ? 1 : 0);
}

} // namespace

void run_view(const ViewCommand& command) {
  print_cell_views(command.path, command.stdin_, command.filters, std::nullopt,
                   command.fields ? std::optional<std::string_view>(*command.fields) : std::nullopt,
                   WhenListed::succeed);
}

void run_status(const StatusCommand& command) {
  print_cell_views(command.path, command.stdin_, command.filters, k_status_filter, k_status_fields,
                   WhenListed::fail);
}

} // namespace dorv::cli
