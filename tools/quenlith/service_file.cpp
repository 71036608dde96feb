// SPDX-License-Identifier: MIT
#include "service_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "names.h"
#include "services_view.h"
#include "strict_json.h"
#include "support.h"
#include "txt_input.h"

namespace quenlith {

namespace {

// Turns a services file into a list of checked entries, stopping at the first fault.
// read_service_file reads the text up to a size limit, parses it, finds the list and passes each
// item to read_service, which leaves the line and the reason of a fault for its caller to join to
// the path. Each entry carries its origin, because service_list_problem runs later on a finished
// list, when the file's lines are no longer at hand. read_service_file does not make that check
// itself, so duplicates and an excess of services are still in what it returns.
constexpr std::size_t kMaxServices = 64;   // the library's registry
constexpr std::size_t kFileMax = 1 << 20;  // far beyond 64 services

// Reads the whole file into *text, but never more than limit + 1 bytes of
// it: a device or a pipe given by mistake may never end. False with *why.
bool read_bounded(const std::string& path, std::size_t limit, std::string* text, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  text->clear();
  char chunk[65536];
  ssize_t n = 0;
  // The size is tested before each read, so text can end up to one chunk past the limit. A size
  // above the limit is how a file that is too long is told from one of exactly the limit, which
  // passes.
  while (text->size() <= limit && (n = read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  // Saved before close, which may set errno itself and spoil the message below.
  const int err = errno;
  close(fd);
  if (n < 0) {
    *why = path + ": cannot be read: " + std::strerror(err);
    return false;
  }
  if (text->size() > limit) {
    *why = path + ": larger than " + std::to_string(limit >> 20) + " MiB; is it a services file?";
    return false;
  }
  return true;
}

// One service object; *why names what is wrong (the caller adds the place).
struct located_problem {
  int line = 0;
  std::string why;
};

// problem->line is moved to the value about to be checked before each test, so that an early
// return already carries the right line. A key that is missing has no line of its own, and the
// line of the whole object stands in.
std::optional<service_entry> read_service(const jvalue& item, const std::string& path, located_problem* problem) {
  problem->line = item.line;
  if (item.kind != jvalue::object) {
    problem->why = std::string("a service must be an object with \"type\", \"name\" and \"port\", not ") +
                   kind_name(item.kind);
    return std::nullopt;
  }
  // The pointers lead into item.members, so item must stay alive and unchanged while this map is
  // in use.
  std::map<std::string, const jvalue*> fields;
  for (const auto& [key, value] : item.members) {
    problem->line = value.line;
    if (key != "type" && key != "name" && key != "port" && key != "txt") {
      problem->why = "unknown key \"" + key + "\" in a service; the keys are type, name, port and txt";
      return std::nullopt;
    }
    fields.emplace(key, &value);  // the reader refuses a key given twice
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
  // Both checks run before the loop starts, and the type's fault is the one reported when both
  // fail. The lookup in fields cannot miss here, since the loop above has returned if either key
  // was absent.
  for (auto [key, why] :
       {std::pair{"type", service_type_problem(s.type)}, std::pair{"name", instance_name_problem(s.name)}}) {
    if (why.empty()) continue;
    problem->line = fields[key]->line;
    problem->why = why;
    return std::nullopt;
  }
  auto port = fields.find("port");
  problem->line = port == fields.end() ? item.line : port->second->line;
  // A port given as a string, such as "80" in quotes, is refused by its kind and never reaches
  // parse_port.
  auto number = port == fields.end() || port->second->kind != jvalue::number ? std::nullopt
                                                                             : parse_port(port->second->text);
  if (!number) {
    problem->why = port == fields.end() ? "a service needs \"port\", a number from 1 to 65535"
                                        : "\"port\" must be a number from 1 to 65535, got " + port->second->text;
    return std::nullopt;
  }
  s.port = *number;
  // A "txt" of null counts the same as none at all: s.txt stays without a value.
  if (auto txt = fields.find("txt"); txt != fields.end() && txt->second->kind != jvalue::null) {
    problem->line = txt->second->line;
    if (txt->second->kind != jvalue::object) {
      problem->why = std::string("\"txt\" must be an object such as {\"path\": \"/\"}, not ") +
                     kind_name(txt->second->kind);
      return std::nullopt;
    }
    s.txt = txt_from_value(*txt->second, &problem->why);
    if (!s.txt) return std::nullopt;
  }
  return s;
}

}  // namespace

std::string service_problem(const std::string& type, const std::string& name) {
  std::string why = service_type_problem(type);
  return why.empty() ? instance_name_problem(name) : why;
}

std::optional<std::vector<service_entry>> read_service_file(const std::string& path, std::string* why) {
  std::string text;
  if (!read_bounded(path, kFileMax, &text, why)) return std::nullopt;
  auto at = [&](int line, const std::string& what) {
    *why = path + ":" + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  jvalue doc;
  json_fault fault;
  if (!read_strict_json(text, &doc, &fault)) return at(fault.line, fault.why);
  // A bare array is used as it stands; for an object, list is cleared and must be found again
  // under "services", so {} ends in the message about the missing list.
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
  // A file that lists nothing is more likely the wrong file, or one cut
  // short, than a wish to publish nothing.
  if (list->items.empty()) return at(list->line, "the list of services is empty");
  std::vector<service_entry> out;
  for (const auto& item : list->items) {
    located_problem problem;
    auto s = read_service(item, path, &problem);
    if (!s) return at(problem.line, problem.why);
    out.push_back(std::move(*s));
  }
  return out;
}

// The newline marks where the type ends, so that a type and a name cannot run together into
// another pair's key.
std::string service_key(const service_entry& s) { return fold(base_type(s.type)) + "\n" + fold(s.name); }

std::string service_list_problem(const std::vector<service_entry>& services) {
  std::map<std::string, const service_entry*> seen;
  for (const auto& s : services) {
    // emplace leaves the earlier entry in place, so the message can name both the repeat and the
    // first one. This runs before the count is checked: in a list of 70 with a repeat, the repeat
    // is what gets reported.
    auto [it, added] = seen.emplace(service_key(s), &s);
    if (!added)
      return s.origin + ": \"" + s.name + "\" of type " + s.type + " is given twice (first at " +
             it->second->origin + ")";
  }
  // Index 64 is the 65th service, the first one too many, and it exists because the size is above
  // 64. With 70 services the message points at the 65th and says 70 were given.
  if (services.size() > kMaxServices)
    return services[kMaxServices].origin + ": " + std::to_string(services.size()) +
           " services given; quenlith publishes at most 64";
  return "";
}

}  // namespace quenlith
