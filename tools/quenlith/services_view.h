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
};

struct service_view {
  std::string instance;  // the instance label, e.g. "Office Printer"
  std::string type;      // e.g. "_ipp._tcp"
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
// service_type_key), itself or as one of its subtypes; every owner but the
// enumeration name when types is empty.
bool names_type(const std::string& owner, const std::vector<std::string>& type_keys);
inline constexpr const char* kEnumerationName = "_services._dns-sd._udp.local";

// Reads the browse results document; nullopt (and *why) when it does not parse.
std::optional<std::vector<cache_row>> parse_rows(const std::string& document, std::string* why);

// A service type given on the command line ("_http._tcp", "_http._tcp.local.",
// "_printer._sub._http._tcp"), folded to lower case with ".local"; nullopt
// when it is not one.
std::optional<std::string> service_type_key(const std::string& text);
// Which rows belong to the given types (keys from service_type_key): their
// PTR rows and the enumeration rows naming them, the SRV and TXT rows of their
// instances, and the address rows of the hosts those SRV rows point to.
std::vector<bool> rows_of_types(const std::vector<cache_row>& rows, const std::vector<std::string>& type_keys);
// The browse results document with only the rows of the given types.
std::string filter_document(const std::string& document, const std::vector<std::string>& type_keys);

browse_view group_rows(const std::vector<cache_row>& rows);
std::string render_view(const browse_view& view);

}  // namespace quenlith
