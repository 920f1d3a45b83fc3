#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::config_editor::toml {

// A format-preserving TOML document. Every piece of the source text is kept in
// the tree (whitespace, comments, key and value spellings, line ends), so
// printing an untouched document gives back the input byte for byte; edited
// parts are rendered fresh.

// One simple key of a (possibly dotted) key, with the blanks around it.
struct Key {
  std::string prefix;
  std::string repr;  // as written: bare, "basic" or 'literal'
  std::string name;  // decoded
  std::string suffix;
};
using DottedKey = std::vector<Key>;

struct InlineEntry;

struct Value {
  enum class Type { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

  Type type = Type::String;
  std::string prefix;                // decoration before the value (after "=", "[" or ",")
  std::string repr;                  // scalars: the text as written
  std::string suffix;                // decoration after the value (blanks and a comment on a key's line)
  std::vector<Value> items;          // array elements, each with its own decoration
  std::vector<InlineEntry> entries;  // inline table members
  bool trailing_comma = false;       // array
  std::string trailing;  // array: text after the trailing comma, or inside "[]"; inline table: inside "{}"
};

struct InlineEntry {
  DottedKey key;
  Value value;
};

// A statement line of a table body: blank/comment text, or key = value.
struct Line {
  bool is_trivia = true;
  std::string text;  // trivia: the raw text including its line end
  DottedKey key;
  Value value;          // value.suffix holds the blanks and comment after it
  std::string newline;  // "\n", "\r\n" or "" at the end of the input
};

// A [table] or [[array of tables]] header with the body that follows it. The
// first section of a document is the root and has no header.
struct Section {
  std::string lead;  // comment lines directly above the header (they go with it)
  bool has_header = false;
  bool is_array = false;
  std::string indent;  // blanks before the bracket
  DottedKey key;
  std::string header_suffix;  // blanks and comment after the closing bracket
  std::string newline;
  std::vector<Line> body;
};

struct ParseError {
  std::string description;
  std::size_t line = 0;  // 1-based
  std::size_t column = 0;

  // "{description} at line {line}, column {column}": never quotes the input.
  std::string message() const;
};

// What a key of a table holds.
enum class ItemKind { None, Value, Table, InlineTable, ArrayOfTables };

// A table reached from the root: `path` names it; the first `std_len`
// segments are standard tables (with a header, made by dotted keys, or implicit);
// the rest lie inside an inline table held by the key path[std_len]. `exists`
// counts how many leading segments are present in the text: tables past that
// point are new and get a header only once something is written into them.
struct TableRef {
  std::vector<std::string> path;
  std::size_t std_len = 0;
  std::size_t exists = 0;
};

class Document {
 public:
  Document() : sections_(1) {}  // an empty document: just the root table

  // Checks the full TOML 1.0 grammar and its rules on keys and tables.
  static std::expected<Document, ParseError> parse(std::string_view text);

  std::string print() const;
  void print_to(std::string& out) const;

  TableRef root() const { return {}; }
  ItemKind kind(const TableRef& table, const std::string& key) const;
  // The table under `key` when it holds a standard or inline table.
  bool descend(TableRef& table, const std::string& key) const;
  // Like descend, but first replaces a value or array of tables by a new
  // empty standard table (inside an inline table, by an empty inline table).
  // A new standard table stays implicit (no header line) until a key is
  // written directly into it.
  void descend_or_create(TableRef& table, const std::string& key);
  // Removes whatever the key holds; a missing key is not an error.
  void remove(const TableRef& table, const std::string& key);
  // Puts a value under the key. A plain value already there keeps its place
  // and hands its decoration to the new one; a table there is replaced.
  void set_value(const TableRef& table, const std::string& key, Value value);
  // Replaces whatever the key holds by a new standard table with a header
  // (inside an inline table: an inline table) holding these members in order.
  void set_new_table(const TableRef& table, const std::string& key,
                     std::vector<std::pair<std::string, Value>> members);

  const std::vector<Section>& sections() const { return sections_; }

 private:
  struct Hit;
  Hit find(const TableRef& table, const std::string& key) const;
  Value* resolve_inline(const TableRef& table, std::vector<std::string>& rel);
  const Value* resolve_inline(const TableRef& table, std::vector<std::string>& rel) const;
  void insert_line(const TableRef& table, const std::string& key, Value value);
  std::size_t ensure_header(const std::vector<std::string>& path);
  std::size_t new_section_index(const std::vector<std::string>& path) const;
  std::size_t header_section(const std::vector<std::string>& path) const;

  std::vector<Section> sections_;
};

// Value construction for new content.
Value make_string(std::string_view s);
Value make_integer(long long v);
Value make_float(double v);
Value make_boolean(bool v);
Value make_array(std::vector<Value> items);
Value make_inline_table(std::vector<std::pair<std::string, Value>> members);
// A key as it is written into new text: bare when it can be, else a basic string.
std::string render_key(std::string_view name);

}  // namespace tv4::config_editor::toml
