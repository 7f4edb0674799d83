// The parse floor of a notebook file: reads it and builds simdjson's DOM of it, nothing else.
// Usage: simdjson_parse NOTEBOOK.ipynb   (prints the number of cells)
#include <cstdio>

#include <simdjson.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NOTEBOOK.ipynb\n", argv[0]);
    return 2;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto error = parser.load(argv[1]).get(root)) {
    std::fprintf(stderr, "%s\n", simdjson::error_message(error));
    return 1;
  }
  simdjson::dom::array cells;
  if (const auto error = root["cells"].get(cells)) {
    std::fprintf(stderr, "%s\n", simdjson::error_message(error));
    return 1;
  }
  std::printf("%zu\n", cells.size());
  return 0;
}
