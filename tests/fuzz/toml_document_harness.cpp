#include "toml_document_harness.hpp"

#include <toml++/toml.h>

#include "config_editor/toml_document.hpp"

namespace tv4::fuzz {

namespace tdoc = tv4::config_editor::toml;

std::optional<std::string> check_toml_document(std::string_view data) {
  auto doc = tdoc::Document::parse(data);
  bool reference_ok = true;
  try {
    (void)::toml::parse(data);
  } catch (const ::toml::parse_error&) {
    reference_ok = false;
  }
  if (!doc) {
    // A leading byte-order mark is dropped before a file reaches the document.
    if (reference_ok && !data.starts_with("\xEF\xBB\xBF"))
      return "valid TOML refused: " + doc.error().message();
    return std::nullopt;
  }
  if (!reference_ok) return "accepted text that toml++ refuses";
  if (doc->print() != data) return "printing changed the text";

  auto root = doc->root();
  doc->set_value(root, "fuzz_key", tdoc::make_string("v"));
  auto t = doc->root();
  doc->descend_or_create(t, "fuzz_table");
  doc->descend_or_create(t, "inner");
  doc->set_value(t, "k", tdoc::make_integer(7));
  for (const auto& sec : doc->sections()) {
    if (!sec.has_header) continue;
    std::string first = sec.key.front().name;
    if (first != "fuzz_table" && first != "fuzz_key") {
      doc->remove(root, first);
      break;
    }
  }
  std::string edited = doc->print();
  auto again = tdoc::Document::parse(edited);
  if (!again) return "edited text no longer parses: " + again.error().message();
  try {
    auto table = ::toml::parse(edited);
    if (table["fuzz_key"].value<std::string>() != "v") return "new root key lost";
    if (table["fuzz_table"]["inner"]["k"].value<std::int64_t>() != 7) return "new nested key lost";
  } catch (const ::toml::parse_error&) {
    return "edited text refused by toml++";
  }
  return std::nullopt;
}

}  // namespace tv4::fuzz
