// The header is read as HTML only as far as finding marks needs: tags with
// their quoted attribute values, comments, and the raw text of style and
// script (where "<" and a mark's name may stand for other things).

#include "conversation/theme_marks.h"

#include <algorithm>

#include "pages/escape.h"

namespace gabbleton {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::size_t FindIgnoringCase(std::string_view text, std::string_view wanted, std::size_t from) {
  const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                              wanted.begin(), wanted.end(),
                              [](char x, char y) { return Lower(x) == Lower(y); });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

// Where the tag starting at `start` ends: its ">" outside quoted values.
std::size_t TagEnd(std::string_view text, std::size_t start) {
  char quote = 0;
  for (std::size_t at = start + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

struct Tag {
  std::string_view name;
  bool marked = false;
};

// The name of the tag (its "<" and ">" taken off) and whether one of its
// attributes is the mark; a value that happens to read like the mark is no mark.
Tag ReadTag(std::string_view inside) {
  const auto nameEnd = [&](std::size_t at) {
    while (at < inside.size() && !IsSpace(inside[at]) && inside[at] != '/' && inside[at] != '>' &&
           inside[at] != '=') {
      ++at;
    }
    return at;
  };
  Tag tag;
  std::size_t at = nameEnd(0);
  tag.name = inside.substr(0, at);
  while (at < inside.size()) {
    if (IsSpace(inside[at]) || inside[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::max(nameEnd(at), at + 1);
    if (SameIgnoringCase(inside.substr(at, end - at), ForumNameMark)) tag.marked = true;
    at = end;
    while (at < inside.size() && IsSpace(inside[at])) ++at;
    if (at >= inside.size() || inside[at] != '=') continue;
    ++at;
    while (at < inside.size() && IsSpace(inside[at])) ++at;
    if (at < inside.size() && (inside[at] == '"' || inside[at] == '\'')) {
      const std::size_t close = inside.find(inside[at], at + 1);
      at = close == std::string_view::npos ? inside.size() : close + 1;
    } else {
      while (at < inside.size() && !IsSpace(inside[at])) ++at;
    }
  }
  return tag;
}

}  // namespace

std::string NameTheForum(std::string_view header, std::string_view forumName) {
  if (forumName.empty()) return std::string(header);
  const std::string name = EscapeHtml(forumName);
  std::string named;
  named.reserve(header.size() + 2 * name.size());
  std::size_t pos = 0;
  // Every pass moves pos on by at least one byte.
  while (pos < header.size()) {
    const std::size_t open = header.find('<', pos);
    if (open == std::string_view::npos || open + 1 >= header.size()) break;
    std::size_t next = open + 1;
    if (header.substr(open, 4) == "<!--") {
      const std::size_t close = header.find("-->", open + 4);
      next = close == std::string_view::npos ? header.size() : close + 3;
    } else if (IsLetter(header[open + 1])) {
      const std::size_t close = TagEnd(header, open);
      if (close == std::string_view::npos) break;
      const Tag tag = ReadTag(header.substr(open + 1, close - open - 1));
      named.append(header.substr(pos, close + 1 - pos));
      pos = close + 1;
      if (SameIgnoringCase(tag.name, "style") || SameIgnoringCase(tag.name, "script")) {
        const std::size_t end = FindIgnoringCase(header, "</" + std::string(tag.name), pos);
        next = end == std::string_view::npos ? header.size() : end;
      } else if (tag.marked) {
        // The element's text, up to the next tag, is the name.
        named.append(name);
        pos = std::min(header.find('<', pos), header.size());
        continue;
      } else {
        continue;
      }
    }
    named.append(header.substr(pos, next - pos));
    pos = next;
  }
  named.append(header.substr(std::min(pos, header.size())));
  return named;
}

}  // namespace gabbleton
