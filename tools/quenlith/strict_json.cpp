// SPDX-License-Identifier: MIT
#include "strict_json.h"

#include <cstdio>

namespace quenlith {

namespace {

// Parses a JSON text into a jvalue tree by recursive descent, once a pass over the whole text has
// found its UTF-8 valid. read_strict_json runs both steps; value() chooses by the next character,
// and object() and array() call it again one level deeper. The parsing methods share one cursor
// and one line counter. A fault is recorded by fail() and handed up as false at once, so the
// caller gets the first fault and the line reached by then.
constexpr int kDepthMax = 32;

// The length of the UTF-8 sequence at text[at], or 0 when it is not one
// (RFC 3629 section 4: the shortest form only, no surrogates, at most U+10FFFF).
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and leads
  // above 0xF4 would pass U+10FFFF; these all give 0.
  std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // ASCII has returned already, so a second byte exists. Its range is narrower after four leads:
  // E0 and F0 would otherwise admit overlong forms, ED the surrogates, and F4 code points beyond
  // U+10FFFF.
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return n;
}

// RFC 8259, strictly: no comments, no trailing commas.
class reader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the reader.
  explicit reader(const std::string& text) : text_(text) {}

  bool read(jvalue* out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    if (pos_ < text_.size()) return fail("unexpected " + here() + " after the end of the document");
    return true;
  }
  json_fault fault() const { return {line_, error_}; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end, so callers can compare without a bounds check. A real NUL byte looks
  // the same here; here() tells the two apart for the message.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::string here() const {
    if (at_end()) return "end of file";
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == 0) return "a NUL byte";
    if (c < 0x20) return "control character";
    return std::string("'") + text_[pos_] + "'";
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      // The one place where lines are counted. That suffices because string() refuses a raw
      // newline, so newlines are only ever passed as white space.
      if (peek() == '\n') ++line_;
      ++pos_;
    }
  }
  // Moves the cursor only on a match. No word boundary is checked: "truex" matches, and the caller
  // then refuses the 'x'.
  bool literal(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  bool value(jvalue* out, int depth) {
    // Bounds the recursion, and with it the stack. The document is depth 0, so 33 nested arrays
    // still read if the innermost is empty, but a value inside that one is at depth 33 and fails.
    if (depth > kDepthMax) return fail("nested too deeply");
    // Taken before the value is read, so an object spanning several lines carries the line of its
    // opening brace.
    out->line = line_;
    char c = peek();
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->kind = jvalue::string;
      return string(&out->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    for (const char* word : {"true", "false", "null"}) {
      if (literal(word)) {
        out->kind = word[0] == 'n' ? jvalue::null : jvalue::boolean;
        out->text = word;
        return true;
      }
    }
    return fail("expected a value, found " + here());
  }

  bool object(jvalue* out, int depth) {
    out->kind = jvalue::object;
    ++pos_;
    skip_space();
    if (peek() == '}') return ++pos_, true;
    for (;;) {
      skip_space();
      // Also reached after a comma, so {"a":1,} fails here on the '}'.
      if (peek() != '"') return fail("expected a key in quotation marks, found " + here());
      std::string key;
      if (!string(&key)) return false;
      // RFC 8259 section 4 leaves a repeated name to the reader; one reader
      // keeps the first, another the last, so neither is what was meant.
      for (const auto& m : out->members)
        if (m.key == key) return fail("\"" + key + "\" is given twice in one object");
      skip_space();
      if (peek() != ':') return fail("expected ':' after the key \"" + key + "\", found " + here());
      ++pos_;
      skip_space();
      jvalue member;
      if (!value(&member, depth + 1)) return false;
      // Added only once its value is complete; a failing member is never stored.
      out->members.push_back({std::move(key), std::move(member)});
      skip_space();
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return fail("expected ',' or '}' after a member, found " + here());
      ++pos_;
    }
  }

  bool array(jvalue* out, int depth) {
    out->kind = jvalue::array;
    ++pos_;
    skip_space();
    if (peek() == ']') return ++pos_, true;
    for (;;) {
      skip_space();
      jvalue item;
      if (!value(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      skip_space();
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return fail("expected ',' or ']' after an element, found " + here());
      ++pos_;
    }
  }

  // Checks the grammar and keeps the source text without converting it, so "1e999" reads and range
  // or precision is left to whoever uses the value.
  bool number(jvalue* out) {
    out->kind = jvalue::number;
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part: in "01" the number is "0", and the caller then fails
    // on the '1'.
    if (peek() == '0')
      ++pos_;
    else if (!digits())
      return fail("a number needs digits");
    if (peek() == '.' && (++pos_, !digits())) return fail("a number needs digits after '.'");
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return fail("a number needs digits in its exponent");
    }
    out->text = text_.substr(start, pos_ - start);
    return true;
  }

  bool hex4(unsigned* out) {
    if (pos_ + 4 > text_.size()) return fail("\\u needs four hex digits");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("\\u needs four hex digits");
      // Four digits give at most 0xFFFF; "0041" becomes 0x41, the letter A.
      v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  }

  // Expects no surrogate, which escape() has ruled out. U+20AC takes the three-byte branch and
  // becomes E2 82 AC.
  static void put_utf8(unsigned cp, std::string* out) {
    auto put = [out](unsigned v) { out->push_back(static_cast<char>(v)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    }
  }

  // Called with the cursor just past the backslash; string() has made sure that a character
  // follows.
  bool escape(std::string* out) {
    char c = text_[pos_++];
    // The two strings pair up by position: 'n' is at index 5 in the first, the newline at index 5
    // in the second.
    static const std::string plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (auto i = plain.find(c); i != std::string::npos) return out->push_back(meant[i]), true;
    if (c != 'u') return fail(std::string("unknown escape \\") + c);
    unsigned cp = 0;
    if (!hex4(&cp)) return false;
    // Every text the tool hands on ends at its first NUL, so one would
    // silently cut a name short.
    if (cp == 0) return fail("\\u0000 (NUL) cannot stand in a string");
    if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair (RFC 8259 section 7)
      unsigned low = 0;
      if (!literal("\\u")) return fail("\\u escape of a lone surrogate");
      if (!hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("\\u escape of a lone surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return fail("\\u escape of a lone surrogate");
    }
    put_utf8(cp, out);
    return true;
  }

  bool string(std::string* out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
      if (at_end()) return fail("a string is not closed before the end of file");
      char c = text_[pos_];
      if (c == '"') return ++pos_, true;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail(c == '\n'   ? "a string is not closed at the end of the line"
                    : c == '\0' ? "a NUL byte in a string"
                                : "control character in a string");
      ++pos_;
      if (c != '\\') {
        // Multi-byte characters pass through byte by byte; their encoding was checked before the
        // reader started.
        out->push_back(c);
      } else if (at_end()) {
        return fail("a string is not closed before the end of file");
      } else if (!escape(out)) {
        return false;
      }
    }
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::string error_;
};

int line_of(const std::string& text, std::size_t at) {
  int line = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

const char* kind_name(jvalue::kind_t kind) {
  // Indexed by the enum's value, so the order must follow kind_t.
  static const char* const names[] = {"null", "a boolean", "a number", "a string", "an array", "an object"};
  return names[kind];
}

bool valid_utf8(const std::string& text, std::size_t* bad_at) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_length(text, at);
    if (n == 0) {
      if (bad_at != nullptr) *bad_at = at;
      return false;
    }
    at += n;
  }
  return true;
}

// On failure *out may already hold the part read before the fault, so use it only when this
// returns true.
bool read_strict_json(const std::string& text, jvalue* out, json_fault* fault) {
  // RFC 8259 section 8.1: JSON text exchanged between systems is UTF-8.
  if (std::size_t bad = 0; !valid_utf8(text, &bad)) {
    char byte[8];
    // Four characters and the terminator, within the eight bytes.
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    *fault = {line_of(text, bad), std::string("not valid UTF-8 (byte ") + byte + ")"};
    return false;
  }
  reader r(text);
  if (r.read(out)) return true;
  *fault = r.fault();
  return false;
}

}  // namespace quenlith
