#pragma once

#include "base/json.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

// An nbformat 4.0-4.4 notebook as 4.5: missing ids generated; fails with
// "Duplicate Cell ID found: {}".
Notebook convert_early4_notebook(Notebook notebook);

// An nbformat 3 notebook (parsed JSON) as 4.5.
Notebook convert_v3_notebook(const Json& v3);

// Any readable notebook as 4.5: current as it is, older ones converted; `origin` names the
// source in the context lines ("upgrading legacy notebook {origin}").
Notebook notebook_as_current(ReadNotebook read, const std::string& legacy_context,
                             const std::string& v3_context);

} // namespace dorv
