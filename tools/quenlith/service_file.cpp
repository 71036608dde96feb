/*
 * Turns a JSON services file into checked service entries, and holds the checks that --service
 * shares. read_service_file loads the text, reader builds a tree of jvalue nodes that carry line
 * numbers, and read_service turns each list element into a service_entry, with txt_text rebuilding
 * its TXT. The first fault ends the work: no entry is returned, and *why reads path:line: reason,
 * or path: reason when the file as a whole is at fault. service_key gives the identity by which
 * service_list_problem finds duplicates and reload pairs old entries with new ones.
 */
#include "service_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "services_view.h"
#include "support.h"

namespace quenlith {

namespace {

constexpr std::size_t kLabelMax = 63;         // one DNS label (RFC 1035 section 2.3.4)
constexpr std::size_t kMaxServices = 64;      // the library's registry
constexpr std::size_t kFileMax = 1 << 20;     // far beyond 64 services
// Bounds the recursion of value, object and array, so that a file of nothing but brackets cannot
// exhaust the stack.
constexpr int kDepthMax = 32;

// A JSON value that remembers the line it starts on. The general reader
// cannot say where a value stood, and a message without a line number
// leaves the user to hunt for the fault.
struct jmember;
struct jvalue {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  int line = 0;
  std::string text;  // a string's contents; a number's or boolean's source text
  std::vector<jvalue> items;
  std::vector<jmember> members;  // in file order, duplicates kept
};
struct jmember {
  std::string key;
  jvalue value;
};

const char* kind_name(jvalue::kind_t kind) {
  // Indexed by kind_t, so the order must follow the enum.
  static const char* const names[] = {"null", "a boolean", "a number", "a string", "an array", "an object"};
  return names[kind];
}

// RFC 8259 JSON, strictly: no comments, no trailing commas.
class reader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit reader(const std::string& text) : text_(text) {}

  // One value with nothing but white space around it; on false, error() and line() tell what
  // stopped the reading and where.
  bool read(jvalue* out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    if (pos_ < text_.size()) return fail("unexpected " + here() + " after the end of the document");
    return true;
  }
  int line() const { return line_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Gives '\0' at the end, which matches none of the characters the grammar tests for, so callers
  // need no check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::string here() const {
    if (at_end()) return "end of file";
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c < 0x20) return "control character";
    return std::string("'") + text_[pos_] + "'";
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      // The only place that counts lines. That suffices because a string may not contain a raw
      // line break.
      if (peek() == '\n') ++line_;
      ++pos_;
    }
  }
  // Moves on only after a full match. What follows the word is left to the caller: in [truex] the
  // word true is read and the array then fails at 'x'.
  bool literal(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  bool value(jvalue* out, int depth) {
    if (depth > kDepthMax) return fail("nested too deeply");
    // Callers skip white space first, so this is the line of the value's first character.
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

  // Called on the opening brace. A comma must be followed by another key, so a trailing comma
  // fails at the '}' after it.
  bool object(jvalue* out, int depth) {
    out->kind = jvalue::object;
    ++pos_;
    skip_space();
    if (peek() == '}') return ++pos_, true;
    for (;;) {
      skip_space();
      if (peek() != '"') return fail("expected a key in quotation marks, found " + here());
      std::string key;
      if (!string(&key)) return false;
      skip_space();
      if (peek() != ':') return fail("expected ':' after the key \"" + key + "\", found " + here());
      ++pos_;
      skip_space();
      jvalue member;
      if (!value(&member, depth + 1)) return false;
      out->members.push_back({std::move(key), std::move(member)});
      skip_space();
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return fail("expected ',' or '}' after a member, found " + here());
      ++pos_;
    }
  }

  // Called on the opening bracket; after a comma, value() meets the ']' in [1,] and refuses it.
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

  bool number(jvalue* out) {
    out->kind = jvalue::number;
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > from;
    };
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: 080 is read as 0, and the caller then fails at the '8'.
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
    // Kept as written, so that parse_port judges the digits of the file and not a converted
    // number.
    out->text = text_.substr(start, pos_ - start);
    return true;
  }

  bool hex4(unsigned* out) {
    // One test covers the four reads below.
    if (pos_ + 4 > text_.size()) return fail("\\u needs four hex digits");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("\\u needs four hex digits");
      v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  }

  // Example: 0xE9 lies below 0x800 and becomes 0xC3 0xA9, from 0xC0 | 3 and 0x80 | 0x29.
  // Surrogates do not get here, because escape pairs or refuses them.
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

  // string() has stepped over the backslash and made sure that a character follows.
  bool escape(std::string* out) {
    char c = text_[pos_++];
    // The two strings pair up by position: n is at index 5 of plain, and meant[5] is the line
    // feed.
    static const std::string plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (auto i = plain.find(c); i != std::string::npos) return out->push_back(meant[i]), true;
    if (c != 'u') return fail(std::string("unknown escape \\") + c);
    unsigned cp = 0;
    if (!hex4(&cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair (RFC 8259 section 7)
      unsigned low = 0;
      if (!literal("\\u")) return fail("\\u escape of a lone surrogate");
      if (!hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("\\u escape of a lone surrogate");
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
      // A raw line break has not been counted yet, so the message names the line where the string
      // began.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail(c == '\n' ? "a string is not closed at the end of the line" : "control character in a string");
      ++pos_;
      if (c != '\\') {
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

// "_http._tcp" or, with subtypes, "_http._tcp,_printer,_color" (RFC 6763
// section 7.1); the library takes the string as it stands.
std::string type_problem(const std::string& type) {
  std::string base = base_type(type);
  auto key = service_type_key(base);
  if (!key || key->find("._sub.") != std::string::npos || base.size() > kLabelMax)
    return "\"" + base + "\" is not a service type; write it as _name._tcp or _name._udp (for example _http._tcp)";
  // at stands on the comma before a subtype. In _http._tcp,_printer it starts at 10, next becomes
  // 19 and sub is the 8 characters from 11. A trailing comma leaves an empty sub, which is
  // refused.
  for (std::size_t at = base.size(); at < type.size();) {
    std::size_t next = std::min(type.find(',', at + 1), type.size());
    std::string sub = type.substr(at + 1, next - at - 1);
    if (sub.empty() || sub.size() > kLabelMax)
      return "subtype \"" + sub + "\" of " + base + " must be one DNS label of 1 to 63 bytes (for example _printer)";
    at = next;
  }
  return "";
}

std::string name_problem(const std::string& name) {
  if (name.empty()) return "the instance name is empty";
  // Bytes count, not letters: 32 times é takes 64 bytes in UTF-8 and is refused.
  if (name.size() > kLabelMax)
    return "the instance name \"" + name + "\" is " + std::to_string(name.size()) +
           " bytes long; a DNS label holds at most 63";
  return "";
}

// The TXT object as the library's JSON text, rebuilt from the file's values.
std::optional<std::string> txt_text(const jvalue& txt, std::string* why) {
  if (txt.kind != jvalue::object) {
    *why = std::string("\"txt\" must be an object such as {\"path\": \"/\"}, not ") + kind_name(txt.kind);
    return std::nullopt;
  }
  // Ordered, so that the keys reach normalize_txt in the order of the file.
  auto doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : txt.members) {
    if (value.kind == jvalue::string)
      doc[key] = value.text;
    else if (value.kind == jvalue::array || value.kind == jvalue::object)
      doc[key] = nlohmann::ordered_json::array();  // refused by normalize_txt with its message
    else
      doc[key] = nlohmann::ordered_json::parse(value.text, nullptr, false);
  }
  return normalize_txt(doc.dump(), why);
}

// One service object; *why names what is wrong (the caller adds the place).
struct located_problem {
  int line = 0;
  std::string why;
};

std::optional<service_entry> read_service(const jvalue& item, const std::string& path, located_problem* problem) {
  // The line is moved along before each check, so that it already points at the offending member
  // when a check fails; a missing member is reported at the line of the service itself.
  problem->line = item.line;
  if (item.kind != jvalue::object) {
    problem->why = std::string("a service must be an object with \"type\", \"name\" and \"port\", not ") +
                   kind_name(item.kind);
    return std::nullopt;
  }
  std::map<std::string, const jvalue*> fields;
  for (const auto& [key, value] : item.members) {
    problem->line = value.line;
    if (key != "type" && key != "name" && key != "port" && key != "txt") {
      problem->why = "unknown key \"" + key + "\" in a service; the keys are type, name, port and txt";
      return std::nullopt;
    }
    // emplace leaves an existing entry alone and says so, which is how a repeated key shows.
    if (!fields.emplace(key, &value).second) {
      problem->why = "\"" + key + "\" is given twice in one service";
      return std::nullopt;
    }
  }
  service_entry s;
  s.origin = path + ":" + std::to_string(item.line);
  for (const char* key : {"type", "name"}) {
    auto it = fields.find(key);
    problem->line = it == fields.end() ? item.line : it->second->line;
    if (it == fields.end() || it->second->kind != jvalue::string) {
      problem->why = std::string("a service needs \"") + key + "\" as a string" +
                     (it == fields.end() ? "" : std::string(", not ") + kind_name(it->second->kind));
      return std::nullopt;
    }
    (key[0] == 't' ? s.type : s.name) = it->second->text;
  }
  // Both members exist by now, so fields[key] finds them. The type is reported before the name.
  for (auto [key, why] : {std::pair{"type", type_problem(s.type)}, std::pair{"name", name_problem(s.name)}}) {
    if (why.empty()) continue;
    problem->line = fields[key]->line;
    problem->why = why;
    return std::nullopt;
  }
  auto port = fields.find("port");
  problem->line = port == fields.end() ? item.line : port->second->line;
  // Only a JSON number counts: 631 in quotation marks is refused, although its digits are the
  // same.
  auto number = port == fields.end() || port->second->kind != jvalue::number ? std::nullopt
                                                                             : parse_port(port->second->text);
  if (!number) {
    problem->why = port == fields.end() ? "a service needs \"port\", a number from 1 to 65535"
                                        : "\"port\" must be a number from 1 to 65535, got " + port->second->text;
    return std::nullopt;
  }
  s.port = *number;
  // null counts as no TXT at all, and s.txt stays empty.
  if (auto txt = fields.find("txt"); txt != fields.end() && txt->second->kind != jvalue::null) {
    problem->line = txt->second->line;
    s.txt = txt_text(*txt->second, &problem->why);
    if (!s.txt) return std::nullopt;
  }
  return s;
}

}  // namespace

std::string base_type(const std::string& type) { return type.substr(0, type.find(',')); }

// For --service. read_service calls the two checks separately, because there each fault has its
// own line.
std::string service_problem(const std::string& type, const std::string& name) {
  std::string why = type_problem(type);
  return why.empty() ? name_problem(name) : why;
}

std::optional<std::vector<service_entry>> read_service_file(const std::string& path, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *why = path + ": cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  if (text.size() > kFileMax) {
    *why = path + ": larger than 1 MiB; is it a services file?";
    return std::nullopt;
  }
  jvalue doc;
  reader r(text);
  if (!r.read(&doc)) {
    *why = path + ":" + std::to_string(r.line()) + ": " + r.error();
    return std::nullopt;
  }
  // Writes the message and gives back nullopt, so that one return statement does both.
  auto at = [&](int line, const std::string& what) {
    *why = path + ":" + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  // A bare array is taken as the list itself; an object must carry it under "services" and have no
  // other key.
  const jvalue* list = &doc;
  if (doc.kind == jvalue::object) {
    list = nullptr;
    for (const auto& [key, value] : doc.members) {
      if (key != "services") return at(value.line, "unknown key \"" + key + "\"; the file holds {\"services\": [...]}");
      list = &value;
    }
    if (list == nullptr) return at(doc.line, "no \"services\" list");
  }
  if (list->kind != jvalue::array)
    return at(list->line, std::string("expected a list of services, found ") + kind_name(list->kind));
  std::vector<service_entry> out;
  for (const auto& item : list->items) {
    located_problem problem;
    auto s = read_service(item, path, &problem);
    if (!s) return at(problem.line, problem.why);
    out.push_back(std::move(*s));
  }
  return out;
}

// _http._tcp,_printer and _HTTP._tcp with the same name give one key, since subtypes are cut off
// and case is folded.
std::string service_key(const service_entry& s) { return fold(base_type(s.type)) + "\n" + fold(s.name); }

std::string service_list_problem(const std::vector<service_entry>& services) {
  std::map<std::string, const service_entry*> seen;
  for (const auto& s : services) {
    // The map keeps the first entry for a key, so the message can name both places.
    auto [it, added] = seen.emplace(service_key(s), &s);
    if (!added)
      return s.origin + ": \"" + s.name + "\" of type " + s.type + " is given twice (first at " +
             it->second->origin + ")";
  }
  // Index 64 is the 65th service, the first one too many, and the message carries its origin.
  if (services.size() > kMaxServices)
    return services[kMaxServices].origin + ": " + std::to_string(services.size()) +
           " services given; quenlith publishes at most 64";
  return "";
}

}  // namespace quenlith
