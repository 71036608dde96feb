// SPDX-License-Identifier: MIT
#include "services_view.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "json_fields.h"
#include "support.h"

namespace quenlith {

namespace {

// Reads the browse results from JSON into rows, picks out those that belong to chosen service
// types, and groups rows into a view that is printed as a table. For display the path is
// parse_rows, group_rows, render_view; the filter functions instead give back JSON with the
// unwanted items left out. Names are compared through fold while the spelling that was heard is
// kept for output. The type keys given to the filters must already be folded and carry their
// domain, as service_type_key followed by domain_keys makes them, because names_type compares them
// as they are.
bool ends_with_folded(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && fold(text.substr(text.size() - tail.size())) == fold(tail);
}

// A template, because parse_rows reads plain json and filter_document reads ordered_json, and both
// must fill a row in the same way.
template <typename Json>
cache_row row_from_json(const Json& item) {
  cache_row row;
  row.name = text_of(item, "name");
  row.rrtype = static_cast<int>(number_of(item, "rrtype"));
  row.ip = text_of(item, "ip");
  row.port = static_cast<int>(number_of(item, "port"));
  row.target = text_of(item, "target");
  row.txt = text_of(item, "txt");
  row.from = text_of(item, "from");
  row.expires_in = number_of(item, "expires_in");
  row.interface = text_of(item, "interface");
  row.family = static_cast<int>(number_of(item, "family"));
  return row;
}

// The records heard so far for one instance. The pointers lead into the rows given to group_rows
// and are null for a record not heard; type is the owner name of the PTR row, domain included, and
// stays empty without one.
struct pending_service {
  std::string full_name;
  std::string type;
  const cache_row* srv = nullptr;
  const cache_row* txt = nullptr;
  const cache_row* ptr = nullptr;
};

}  // namespace

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 characters pass through
// and the length stays the same. split_type_owner relies on that when it uses a position found in
// the folded text on the unfolded one.
std::string fold(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

cache_row row_of(const nlohmann::json& item) { return row_from_json(item); }

std::string protocol_name(int family) { return family == 4 ? "IPv4" : family == 6 ? "IPv6" : ""; }

// The text must be longer than the suffix, so "Printer.LOCAL" becomes "Printer" but ".local" alone
// comes back unchanged.
std::string without_local(const std::string& name) {
  return ends_with_folded(name, ".local") ? name.substr(0, name.size() - 6) : name;
}

bool is_enumeration_name(const std::string& owner) {
  static const std::string prefix = "_services._dns-sd._udp.";
  return owner.size() > prefix.size() && fold(owner.substr(0, prefix.size())) == prefix;
}

// With no keys, every owner matches except the enumeration name. With the key "_http._tcp.local",
// the subtype owner "_printer._sub._http._tcp.local" matches too.
bool names_type(const std::string& owner, const std::vector<std::string>& type_keys) {
  std::string f = fold(owner);
  if (type_keys.empty()) return !is_enumeration_name(f);
  for (const auto& t : type_keys)
    if (f == t || ends_with_folded(f, "._sub." + t)) return true;
  return false;
}

// The type is "_service._proto.DOMAIN" (RFC 6763 section 4.1), so the
// instance label is what stands before the last "_service" label ahead of a
// "_tcp" or "_udp" one; names are escaped (section 4.3), so only the dots
// that are not end labels. The label comes back unescaped.
void split_instance(const std::string& full, const std::string& known_type, std::string* label,
                    std::string* type) {
  // The PTR owner settles the split without a search. A subtype owner such as
  // "_printer._sub._http._tcp.local" is not the tail of the instance name, so that case falls
  // through to the scan below.
  if (!known_type.empty() && ends_with_folded(full, "." + known_type)) {
    *label = unescape_name(full.substr(0, full.size() - known_type.size() - 1));
    *type = known_type;
    return;
  }
  std::vector<std::size_t> dots;  // the dots that end labels
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Skipping the character after a backslash is enough for a decimal escape such as "\032" as
    // well, since the digits left over are not dots.
    if (full[i] == '\\')
      ++i;
    else if (full[i] == '.')
      dots.push_back(i);
  }
  // Searched from the right, so that an instance label that itself looks like a type does not win.
  // For "Office._http._tcp.local" the dots are at 6, 12 and 17: the label between 12 and 17 is
  // "_tcp", the one after 6 starts with "_", and the result is "Office" and "_http._tcp.local".
  for (std::size_t p = dots.size(); p-- > 1;) {
    const std::string proto = fold(full.substr(dots[p - 1] + 1, dots[p] - dots[p - 1] - 1));
    const std::size_t service = p >= 2 ? dots[p - 2] : std::string::npos;
    if ((proto != "_tcp" && proto != "_udp") || service == std::string::npos || service == 0 ||
        full[service + 1] != '_')
      continue;
    *label = unescape_name(full.substr(0, service));
    *type = full.substr(service + 1);
    return;
  }
  // No service type was found, so the name is cut at its first unescaped dot: "printer.local"
  // gives "printer" and "local".
  const std::size_t cut = dots.empty() ? std::string::npos : dots[0];
  *label = unescape_name(full.substr(0, cut));
  if (cut == std::string::npos)
    type->clear();
  else
    *type = full.substr(cut + 1);
}

// Parsing is told not to throw, so bad input shows as a discarded value. Items that are not
// objects are dropped, which means a row's index need not match its place in the document.
std::optional<std::vector<cache_row>> parse_rows(const std::string& document, std::string* why) {
  auto doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    *why = "the browse results are not a JSON array";
    return std::nullopt;
  }
  std::vector<cache_row> rows;
  for (const auto& item : doc)
    if (item.is_object()) rows.push_back(row_from_json(item));
  return rows;
}

std::optional<std::string> service_type_key(const std::string& text) {
  std::string t = fold(text);
  // The final dot has to go first, or ".local" would not be found at the end: "_IPP._tcp.local."
  // becomes "_ipp._tcp".
  if (!t.empty() && t.back() == '.') t.pop_back();
  if (ends_with_folded(t, ".local")) t.resize(t.size() - 6);
  std::vector<std::string> labels;
  // Empty labels are kept, so a doubled dot changes the count: "_http.._tcp" has three labels and
  // is refused.
  for (std::size_t start = 0;;) {
    std::size_t dot = t.find('.', start);
    labels.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  auto n = labels.size();
  // RFC 6763 section 7: "_service._proto", or a subtype
  // "label._sub._service._proto" (section 7.1). The service name is meant to
  // be at most 15 characters, but older types in use are longer; one label
  // is the hard limit.
  bool base = n >= 2 && (labels[n - 1] == "_tcp" || labels[n - 1] == "_udp") && labels[n - 2].size() >= 2 &&
              labels[n - 2].size() <= 63 && labels[n - 2][0] == '_';
  bool shape = n == 2 || (n == 4 && labels[1] == "_sub" && !labels[0].empty() && labels[0].size() <= 63);
  if (!base || !shape) return std::nullopt;
  return t;
}

// Pairs every key with every domain, all keys for the first domain first. The key "_ipp._tcp" with
// the domain "Local." gives "_ipp._tcp.local", the form the filters compare with.
std::vector<std::string> domain_keys(const std::vector<std::string>& type_keys,
                                     const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& domain : domains) {
    std::string d = fold(domain);
    if (!d.empty() && d.back() == '.') d.pop_back();
    for (const auto& key : type_keys) out.push_back(key + "." + d);
  }
  return out;
}

// type must not point at owner itself, since it is written before the domain is cut from owner.
// "_printer._sub._http._tcp.local" gives "_http._tcp" and "local"; with fewer than two dots after
// the start, all the rest is the type and the domain is empty.
void split_type_owner(const std::string& owner, std::string* type, std::string* domain) {
  // Past a subtype's "._sub.", the owner is "_service._proto.DOMAIN" (RFC
  // 6763 sections 4.1 and 7.1): the type is its first two labels.
  std::size_t sub = fold(owner).find("._sub.");
  std::size_t start = sub == std::string::npos ? 0 : sub + 6;
  std::size_t first = owner.find('.', start);
  std::size_t second = first == std::string::npos ? first : owner.find('.', first + 1);
  *type = owner.substr(start, second == std::string::npos ? std::string::npos : second - start);
  *domain = second == std::string::npos ? "" : owner.substr(second + 1);
}

// Follows the records from type to instance to host: PTR targets give the instances, their SRV
// rows give the hosts, and those select the address rows. Each step has its own pass, because a
// row may stand in the array before the one that makes it wanted. The result has one flag per row,
// in the same order.
std::vector<bool> rows_of_types(const std::vector<cache_row>& rows, const std::vector<std::string>& type_keys) {
  auto named = [&](const std::string& name) { return names_type(name, type_keys); };
  auto instance_of_named = [&](const std::string& name) {
    for (const auto& t : type_keys)
      if (ends_with_folded(name, "." + t)) return true;
    return false;
  };
  std::map<std::string, bool> instances, hosts;
  for (const auto& row : rows)
    if (row.rrtype == kTypePtr && named(row.name)) instances[fold(row.target)] = true;
  std::vector<bool> keep(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const cache_row& row = rows[i];
    if (row.rrtype == kTypePtr) {
      // An enumeration PTR has the same owner for every type, so it is judged by the type it
      // points at.
      keep[i] = is_enumeration_name(row.name) ? named(row.target) : named(row.name);
    } else if (row.rrtype == kTypeSrv || row.rrtype == kTypeTxt) {
      // The name test keeps SRV and TXT rows whose PTR was not heard. For a subtype key only the
      // PTR can help, as an instance name does not contain its subtype.
      keep[i] = instances.count(fold(row.name)) > 0 || instance_of_named(row.name);
      if (keep[i] && row.rrtype == kTypeSrv) hosts[fold(row.target)] = true;
    }
  }
  // hosts is complete only after the loop above, so addresses need a pass of their own. An address
  // is kept only if a kept SRV row names its host.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].rrtype == kTypeA || rows[i].rrtype == kTypeAaaa) keep[i] = hosts.count(fold(rows[i].name)) > 0;
  return keep;
}

std::string filter_document(const std::string& document, const std::vector<std::string>& type_keys) {
  // Ordered, so that the rows keep the members in the library's order.
  auto doc = nlohmann::ordered_json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return document;
  std::vector<cache_row> rows;
  // An item that is not an object still gets a blank row, so that rows[i], keep[i] and doc[i] go
  // on meaning the same item.
  for (const auto& item : doc) rows.push_back(item.is_object() ? row_from_json(item) : cache_row{});
  auto keep = rows_of_types(rows, type_keys);
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(doc[i]);
  // Written on one line. The replace handler puts a substitute character for bytes that are not
  // valid UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string filter_services_document(const std::string& document, const std::vector<cache_row>& rows,
                                     const std::vector<std::string>& type_keys) {
  if (type_keys.empty()) return document;
  auto doc = nlohmann::ordered_json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return document;
  // Instances that a matching PTR points at. This is what finds services for a subtype key, since
  // an item's own type and domain are compared only with whole keys.
  std::map<std::string, bool> named;
  for (const auto& row : rows)
    if (row.rrtype == kTypePtr && !is_enumeration_name(row.name) && names_type(row.name, type_keys))
      named[fold(row.target)] = true;
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    // Joined into the form of a key: "_ipp._tcp" and "local" give "_ipp._tcp.local".
    const std::string type = fold(text_of(item, "type") + "." + text_of(item, "domain"));
    if (named.count(fold(text_of(item, "name"))) ||
        std::find(type_keys.begin(), type_keys.end(), type) != type_keys.end())
      out.push_back(item);
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gathers the rows of each instance first, whatever order they come in, and builds the view
// afterwards. When a record is heard more than once, the last row wins. Addresses come from A rows
// only; AAAA rows are passed over.
browse_view group_rows(const std::vector<cache_row>& rows) {
  std::map<std::string, const cache_row*> addresses;  // folded host name -> A row
  std::map<std::string, pending_service> services;    // folded instance name -> records
  std::vector<std::string> order;                      // instances as first heard
  std::vector<std::string> enumerated;                 // types named by the enumeration PTR

  // The returned reference stays good when more services are added, because std::map does not move
  // its elements. The first row to mention an instance sets its spelling and its place in order.
  auto service_for = [&](const std::string& full) -> pending_service& {
    auto [it, added] = services.try_emplace(fold(full));
    if (added) {
      it->second.full_name = full;
      order.push_back(it->first);
    }
    return it->second;
  };

  for (const auto& row : rows) {
    if (row.rrtype == kTypeA) {
      addresses[fold(row.name)] = &row;
    } else if (row.rrtype == kTypePtr && is_enumeration_name(row.name)) {
      enumerated.push_back(row.target);
    } else if (row.rrtype == kTypePtr && !row.target.empty()) {
      auto& s = service_for(row.target);
      s.type = row.name;
      s.ptr = &row;
    } else if (row.rrtype == kTypeSrv) {
      service_for(row.name).srv = &row;
    } else if (row.rrtype == kTypeTxt) {
      service_for(row.name).txt = &row;
    }
  }

  browse_view view;
  std::map<std::string, bool> types_with_instances;
  std::map<std::string, bool> hosts_referenced;
  for (const auto& key : order) {
    const pending_service& p = services[key];
    service_view s;
    std::string type;
    split_instance(p.full_name, p.type, &s.instance, &type);
    split_type_owner(type, &s.type, &s.domain);
    // Kept with the domain, since the enumeration targets it is compared with below still have
    // theirs.
    types_with_instances[fold(type)] = true;
    // The service is shown with the time left of its shortest-lived record: PTR 4500, SRV 120, TXT
    // 4500 and address 90 give 90. The -1 means that none has been counted yet.
    long long left = -1;
    auto keep_soonest = [&](const cache_row* r) {
      if (r != nullptr && (left < 0 || r->expires_in < left)) left = r->expires_in;
    };
    for (const cache_row* r : {p.ptr, p.srv, p.txt}) {
      keep_soonest(r);
      // The sender comes from the first record that has one, in the order PTR, SRV, TXT.
      if (r != nullptr && s.from.empty()) s.from = r->from;
    }
    if (p.srv != nullptr) {
      s.host = p.srv->target;
      s.port = p.srv->port;
      auto a = addresses.find(fold(s.host));
      if (a != addresses.end()) {
        s.address = a->second->ip;
        keep_soonest(a->second);
        // Marks the host as shown with a service, so that it is not listed again among the hosts
        // on their own.
        hosts_referenced[a->first] = true;
      }
    }
    if (p.txt != nullptr) s.txt = p.txt->txt;
    s.seconds_left = std::max(left, 0LL);
    view.services.push_back(std::move(s));
  }
  // Sorted by type, then domain, then instance, without regard to case. Being stable, the sort
  // leaves entries that compare equal in the order they were first heard.
  std::stable_sort(view.services.begin(), view.services.end(), [](const service_view& a, const service_view& b) {
    return std::make_tuple(fold(a.type), fold(a.domain), fold(a.instance)) <
           std::make_tuple(fold(b.type), fold(b.domain), fold(b.instance));
  });
  // Only types with no instance in the table are listed, and these lose ".local" for display.
  for (const auto& type : enumerated)
    if (!types_with_instances.count(fold(type))) view.bare_types.push_back(without_local(type));
  for (const auto& [key, row] : addresses)
    if (!hosts_referenced.count(key)) view.hosts.emplace_back(row->name, row->ip);
  return view;
}

std::string render_view(const browse_view& view) {
  std::string out;
  if (view.services.empty() && view.bare_types.empty() && view.hosts.empty()) return "no services heard yet\n";
  if (!view.services.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : view.services) {
      // A "?" stands for what has not been heard, and port 0 counts as that; "-" stands for an
      // empty TXT.
      rows.push_back({printable(s.instance), printable(s.type), printable(s.domain),
                      s.host.empty() ? "?" : printable(s.host), s.address.empty() ? "?" : s.address,
                      s.port == 0 ? "?" : std::to_string(s.port), s.txt.empty() ? "-" : printable(s.txt),
                      std::to_string(s.seconds_left) + "s"});
    }
    out += render_table({"INSTANCE", "TYPE", "DOMAIN", "HOST", "ADDRESS", "PORT", "TXT", "LEFT"}, rows);
  }
  if (!view.bare_types.empty()) {
    out += "types announced, no instance heard yet:";
    for (const auto& t : view.bare_types) out += " " + printable(t);
    out += "\n";
  }
  if (!view.hosts.empty()) {
    out += "hosts:";
    for (const auto& [name, ip] : view.hosts) out += " " + printable(name) + " " + ip + ";";
    // Turns the semicolon after the last host into the line end; view.hosts is not empty here, so
    // there is one to replace.
    out.back() = '\n';
  }
  return out;
}

}  // namespace quenlith
