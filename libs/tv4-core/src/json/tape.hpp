#pragma once

// The flat form the reader produces first: one node per value in text order,
// with positions and parsed scalars, but no decoded strings. Editors that only
// need positions walk it directly; the Value tree is built from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace tv4::json {

inline constexpr std::size_t kNoName = static_cast<std::size_t>(-1);

struct TapeNode {
  std::size_t begin = 0;  // value text [begin, end)
  std::size_t end = 0;
  std::size_t name_begin = kNoName;  // member name text, quotes included; kNoName outside objects
  std::size_t name_end = kNoName;
  std::uint32_t next = 0;   // index one past this node's subtree (its next sibling)
  std::uint32_t count = 0;  // children of an array or object
  Kind kind = Kind::Null;
  bool boolean = false;
  bool name_escaped = false;    // the quoted name holds a backslash
  bool string_escaped = false;  // the string holds a backslash
  union {
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value;
    double float_value;
  };
};

class Tape {
 public:
  std::string_view text() const { return text_; }
  const std::vector<TapeNode>& nodes() const { return nodes_; }
  const TapeNode& operator[](std::size_t i) const { return nodes_[i]; }
  static constexpr std::size_t root() { return 0; }

  // Children of node i: the first is i + 1, each next one at nodes[c].next.
  std::size_t first_child(std::size_t i) const { return i + 1; }
  std::size_t next_sibling(std::size_t c) const { return nodes_[c].next; }

  // Decoded member name and string value of node i.
  std::string name(std::size_t i) const;
  std::string string(std::size_t i) const;
  // Compares the decoded member name of node i with `name` without building it.
  bool name_equals(std::size_t i, std::string_view name) const;

 private:
  friend class Parser;
  friend std::expected<void, ParseError> parse_tape_into(std::string_view, Tape&, ParseOptions);
  std::string_view text_;
  std::vector<TapeNode> nodes_;
};

// The text must outlive the tape.
std::expected<Tape, ParseError> parse_tape(std::string_view text, ParseOptions options = {});
// The same into an existing tape, whose storage is reused: for reading many
// small documents one after another.
std::expected<void, ParseError> parse_tape_into(std::string_view text, Tape& tape, ParseOptions options = {});

// Checks the whole text as parse_tape does but keeps only the root and those
// of its members whose decoded names are listed, repeated ones included, each
// without children (count 0): a look at a few members of a large document in
// memory that does not grow with it.
std::expected<Tape, ParseError> parse_tape_members(std::string_view text,
                                                   std::span<const std::string_view> names,
                                                   ParseOptions options = {});

}  // namespace tv4::json
