// Turns the browse cache (one row per record) into what a person wants to
// see: services with their host, address, port and TXT data.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenlith {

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
