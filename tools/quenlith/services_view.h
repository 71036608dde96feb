// SPDX-License-Identifier: MIT
// Turns the browse cache (one row per record) into what a person wants to
// see: services with their host, address, port and TXT data.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int kTypeA = 1;
inline constexpr int kTypePtr = 12;
inline constexpr int kTypeTxt = 16;
inline constexpr int kTypeAaaa = 28;
inline constexpr int kTypeSrv = 33;

// One row of the browse results document.
struct cache_row {
  std::string name;
  int rrtype = 0;
  std::string ip;
  int port = 0;
  std::string target;
  std::string txt;
  std::string from;
  long long expires_in = 0;
  std::string interface;  // the link it was heard on; "" for none (a DNS zone)
  int family = 0;         // 4 or 6 (of from); 0 for none
};

// "IPv4" or "IPv6" for a family as the reports give it (4 or 6), "" for none.
std::string protocol_name(int family);

struct service_view {
  std::string instance;  // the instance label, e.g. "Office Printer"
  std::string type;      // e.g. "_ipp._tcp"
  std::string domain;    // "local", or the zone it was heard from
  std::string host;      // SRV target, e.g. "office.local"; empty until heard
  std::string address;   // A record of the host; empty until heard
  int port = 0;          // 0 until the SRV record is heard
  std::string txt;       // the TXT strings joined with ";"
  std::string from;      // who sent the records
  long long seconds_left = 0;  // the soonest expiry among the records shown
};

struct browse_view {
  std::vector<service_view> services;
  // Types announced through the enumeration name without any instance heard.
  std::vector<std::string> bare_types;
  // Hosts with an address that no service points to: {name, address}.
  std::vector<std::pair<std::string, std::string>> hosts;
};

// One object of the browse results (or of a browse event) as a row.
cache_row row_of(const nlohmann::json& item);

// Splits "Office Printer._ipp._tcp.local" into its instance label and its
// type ("_ipp._tcp.local"); known_type, when given, is the type the name is
// known to have (the owner of the PTR record that named it).
void split_instance(const std::string& full, const std::string& known_type, std::string* label,
                    std::string* type);
// The name without a trailing ".local", in any case.
std::string without_local(const std::string& name);
// Folded to ASCII lower case, as DNS names compare (RFC 1035 section 2.3.3).
std::string fold(std::string text);
// True for a PTR owner that names one of the types (keys from
// domain_keys), itself or as one of its subtypes; every owner but an
// enumeration name when types is empty.
bool names_type(const std::string& owner, const std::vector<std::string>& type_keys);
inline constexpr const char* kEnumerationName = "_services._dns-sd._udp.local";
// The owner of the PTR records that list a domain's service types (RFC 6763
// section 9), on the link or in any zone browsed.
bool is_enumeration_name(const std::string& owner);

// Reads the browse results document; nullopt (and *why) when it does not parse.
std::optional<std::vector<cache_row>> parse_rows(const std::string& document, std::string* why);

// A service type given on the command line ("_http._tcp", "_http._tcp.local.",
// "_printer._sub._http._tcp"), folded to lower case without a domain; nullopt
// when it is not one.
std::optional<std::string> service_type_key(const std::string& text);
// The keys of the types under each domain browsed ("local", a zone's
// "example.com"), as the PTR records of those types are owned.
std::vector<std::string> domain_keys(const std::vector<std::string>& type_keys,
                                     const std::vector<std::string>& domains);
// A service type and the domain it is in, from the owner of the PTR record
// that named one of its instances ("_http._tcp.example.com", or a subtype's
// "_printer._sub._http._tcp.example.com"): "_http._tcp" and "example.com".
void split_type_owner(const std::string& owner, std::string* type, std::string* domain);
// Which rows belong to the given types (keys from domain_keys): their
// PTR rows and the enumeration rows naming them, the SRV and TXT rows of their
// instances, and the address rows of the hosts those SRV rows point to.
std::vector<bool> rows_of_types(const std::vector<cache_row>& rows, const std::vector<std::string>& type_keys);
// The browse results document with only the rows of the given types.
std::string filter_document(const std::string& document, const std::vector<std::string>& type_keys);

// The resolved services document with only the services of the given types:
// those a PTR row of the types names (a subtype's among them), and those whose
// type and domain are one of the types.
std::string filter_services_document(const std::string& document, const std::vector<cache_row>& rows,
                                     const std::vector<std::string>& type_keys);

browse_view group_rows(const std::vector<cache_row>& rows);
std::string render_view(const browse_view& view);

}  // namespace quenlith
