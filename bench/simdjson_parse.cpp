// The parse floor of the reading benchmarks: loads a file and parses it into a simdjson DOM.
// Usage: simdjson_parse FILE.json
#include <cstdio>

#include <simdjson.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.json\n", argv[0]);
    return 2;
  }
  simdjson::padded_string text;
  if (simdjson::padded_string::load(argv[1]).get(text) != simdjson::SUCCESS) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto error = parser.parse(text).get(root); error != simdjson::SUCCESS) {
    std::fprintf(stderr, "%s\n", simdjson::error_message(error));
    return 1;
  }
  return root.is_object() ? 0 : 1;
}
