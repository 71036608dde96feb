// SPDX-License-Identifier: MIT
#include "cli.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "mdns.h"
#include "services_view.h"
#include "support.h"
#include "txt_input.h"

namespace quenlith {

namespace {

// A check of one option's text; the message names what was given.
CLI::Validator check(std::function<std::string(const std::string&)> problem) {
  // CLI11 takes an empty string as accepted and any other text as the error. The check sees the
  // text as const, so it can't rewrite the value, and the empty description adds nothing to the
  // help.
  return CLI::Validator([problem](std::string& text) { return problem(text); }, "");
}

// A positive number of seconds, with a message a person can read.
const CLI::Validator kSeconds = check([](const std::string& text) {
  double value = 0;
  // The comparisons also turn away what a floating-point reader may accept: a NaN fails value > 0
  // and an infinity fails the upper bound.
  bool ok = CLI::detail::lexical_cast(text, value) && value > 0 && value <= 1e9;
  return ok ? std::string() : "must be a positive number of seconds, got '" + text + "'";
});

// Every option that takes a text takes a non-empty one: an empty value is
// a slip (an unset shell variable), never a choice.
const CLI::Validator kNotEmpty = check([](const std::string& text) {
  return text.empty() ? std::string("needs a value, got an empty one") : std::string();
});

bool is_address(int family, const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families. The bytes are thrown away;
  // only inet_pton's verdict counts, and just 1 means a valid address.
  unsigned char bytes[16];
  return inet_pton(family, text.c_str(), bytes) == 1;
}

CLI::Validator address_check(int family, bool or_auto) {
  // Both settings are captured by value because the validator runs during parsing, long after this
  // function has returned.
  return check([family, or_auto](const std::string& text) {
    if ((or_auto && text == "auto") || is_address(family, text)) return std::string();
    return "'" + text + "' is not an " + (family == AF_INET ? "IPv4" : "IPv6") + " address" +
           (or_auto ? " (or auto)" : "");
  });
}

const CLI::Validator kHostLabel = check(host_label_problem);

// One adapter by its IPv4 address, or interfaces by name ("eth0,wlan0").
const CLI::Validator kInterfaces = check([](const std::string& text) {
  if (is_address(AF_INET, text) || interface_names_ok(text)) return std::string();
  return "'" + text + "' is neither an IPv4 address nor interface names (eth0 or eth0,wlan0: up to 15 characters " +
         "each, without '/', ':' or white space)";
});

// Stores an option's value in an optional, so that "not given" stays visible.
template <typename T>
CLI::Option* add_optional(CLI::App* app, const std::string& name, std::optional<T>& target,
                          const std::string& help) {
  // The callback runs only when the option was given, so the optional otherwise stays empty. It
  // holds a reference to the target, which must therefore outlive the parse.
  return app->add_option_function<T>(name, [&target](const T& value) { target = value; }, help);
}

// Each --service as given: TYPE NAME PORT [TXT-JSON].
using service_args = std::vector<std::vector<std::string>>;

// The --service words are only collected here, in the order given. check_services turns them into
// entries once parsing has succeeded, because its checks look at several words together.
void add_publish(CLI::App& app, publish_options& o, service_args& services) {
  auto* cmd = app.add_subcommand("publish", "Publish a host and its DNS-SD services until stopped");
  add_optional(cmd, "--hostname", o.hostname, "Host label, published as LABEL.local (default: quenlith)")
      ->check(kHostLabel)
      ->type_name("LABEL");
  // This field is a plain value and not an optional: capture_default_str copies what it holds now
  // into the help, so the default must be in place before the options are registered.
  cmd->add_option("--addr", o.addr, "IPv4 address of the A record, or auto to take the first adapter's")
      ->check(address_check(AF_INET, true))
      ->type_name("IPv4|auto")
      ->capture_default_str();
  add_optional(cmd, "--addr6", o.addr6, "IPv6 address of the AAAA record, or auto (default: none)")
      ->check(address_check(AF_INET6, true))
      ->type_name("IPv6|auto");
  add_optional(cmd, "--interface", o.interface,
               "Run only on these interfaces, by name, or on the adapter with this IPv4 address "
               "(default: every interface that is up with an address)")
      ->check(kInterfaces)
      ->type_name("NAME[,NAME...]|IPv4");
  // The range is already in the help sentence, so its own description is blanked to keep it from
  // being shown twice.
  cmd->add_option("--port", o.port, "UDP port of the responder, 0 to 65535 (0 means 5353)")
      ->check(CLI::Range(0, 65535).description(""))
      ->type_name("N")
      ->capture_default_str();
  // Taken one occurrence at a time: gathered at the end, an empty value
  // would be read as the border between two services.
  cmd->add_option_function<std::vector<std::string>>(
         "--service", [&services](const std::vector<std::string>& values) { services.push_back(values); },
         "A service to publish (repeatable); TXT-JSON is a flat JSON object such as '{\"path\":\"/\"}'")
      ->type_size(3, 4)
      ->allow_extra_args(false)
      ->trigger_on_parse()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("TYPE NAME PORT [TXT-JSON]");
  add_optional(cmd, "--file", o.file,
               "Publish the services listed in a JSON file: "
               "{\"services\": [{\"type\": ..., \"name\": ..., \"port\": ..., \"txt\": {...}}]}")
      ->check(kNotEmpty)
      ->type_name("FILE");
  add_optional(cmd, "--duration", o.duration, "Stop after this many seconds (default: run until Ctrl-C)")
      ->check(kSeconds)
      ->type_name("SECONDS");
  auto* domain = add_optional(cmd, "--domain", o.domain,
                              "Also publish in this DNS zone by signed updates (needs --server)")
                     ->check(kNotEmpty)
                     ->type_name("DOMAIN");
  auto* server = add_optional(cmd, "--server", o.server, "The zone's DNS server, port 53 by default")
                     ->check(kNotEmpty)
                     ->type_name("ADDR[:PORT]");
  auto* key = add_optional(cmd, "--key-file", o.key_file,
                           "TSIG key for the updates: an [algorithm:]name:secret line as nsupdate -y takes it, or the output of "
                           "tsig-keygen or keymgr -t")
                  ->check(kNotEmpty)
                  ->type_name("FILE");
  auto* browse_domain = cmd->add_flag("--browse-domain", o.browse_domain,
                                      "Also register b._dns-sd._udp.DOMAIN, so clients find the domain");
  // --domain and --server require each other. --key-file and --browse-domain require --domain, and
  // through it --server, but neither is demanded in return.
  domain->needs(server);
  server->needs(domain);
  key->needs(domain);
  browse_domain->needs(domain);
  cmd->add_flag("--stats", o.stats, "Print the status report periodically");
  cmd->add_option("--stats-interval", o.stats_interval, "Seconds between status reports")
      ->check(kSeconds)
      ->type_name("SECONDS")
      ->capture_default_str();
  cmd->footer(
      "Example:\n  quenlith publish --hostname office --service _ipp._tcp \"Office Printer\" 631 "
      "'{\"rp\":\"ipp/print\"}' --service _http._tcp \"Office Web\" 80\n"
      "  quenlith publish --hostname office --service _http._tcp Web 80 --domain example.com "
      "--server 192.0.2.53 --key-file office.key");
}

// TYPE words are stored as typed in o.types; check_types later derives o.type_keys from them, and
// those are what run_browse filters by.
void add_browse(CLI::App& app, browse_options& o) {
  auto* cmd = app.add_subcommand("browse", "Show the services that other hosts publish");
  cmd->add_option("TYPE", o.types, "Show only these service types, e.g. _http._tcp (default: every type)")
      ->type_name("TYPE");
  add_optional(cmd, "--duration", o.duration, "Stop after this many seconds (default: run until Ctrl-C)")
      ->check(kSeconds)
      ->type_name("SECONDS");
  // The three documents printed at the end exclude one another, and --parsable excludes all three,
  // since run_browse prints no change lines when a document is due. CLI11 applies an exclusion in
  // both directions, so each pair is declared once.
  auto* json = cmd->add_flag("--json", o.json, "Print the browse results document (one object per record) at the end");
  auto* services = cmd->add_flag("--services", o.services,
                                 "Print the resolved services document (one object per service) at the end")
                       ->excludes(json);
  auto* text = cmd->add_flag("--text", o.text, "Print the table of the services at the end")
                   ->excludes(json)
                   ->excludes(services);
  cmd->add_flag("-p,--parsable", o.parsable,
                "Print one line per change as it happens, fields separated by ';' where avahi-browse -p has "
                "them: +;IFACE;PROTO;INSTANCE;TYPE;DOMAIN appeared, "
                "=;IFACE;PROTO;INSTANCE;TYPE;DOMAIN;HOST;ADDRESSES;PORT;TXT resolved or changed, "
                "-;IFACE;PROTO;INSTANCE;TYPE;DOMAIN left")
      ->excludes(json)
      ->excludes(services)
      ->excludes(text);
  // The two seconds restart with every piece of news, so a busy link can keep the command running
  // longer. A --duration given as well still ends it at its own time.
  cmd->add_flag("-t,--terminate", o.terminate,
                "Exit once the link has answered: after about 2 seconds without news");
  add_optional(cmd, "--interface", o.interface,
               "Browse only on these interfaces, by name, or on the adapter with this IPv4 address "
               "(default: every interface that is up with an address)")
      ->check(kInterfaces)
      ->type_name("NAME[,NAME...]|IPv4");
  auto* domain = add_optional(cmd, "--domain", o.domain, "Also browse this DNS zone (needs --server)")
                     ->check(kNotEmpty)
                     ->type_name("DOMAIN");
  auto* server = add_optional(cmd, "--server", o.server, "The zone's DNS server, port 53 by default")
                     ->check(kNotEmpty)
                     ->type_name("ADDR[:PORT]");
  // run_browse reads the server without testing it whenever a domain is set, so it depends on this
  // pair of rules. Dropping the first would let it dereference an empty optional.
  domain->needs(server);
  server->needs(domain);
  // run_browse takes 0 to mean that the library's capacity is left alone. The lower bound of 16
  // keeps that value from being given on the command line.
  cmd->add_option("--cache", o.cache,
                  "Records the browse cache holds, 16 to 65536 (default 4096: about a thousand services)")
      ->check(CLI::Range(16, 65536))
      ->type_name("N");
  cmd->footer(
      "Without an option, one line per change is printed as it happens: the time, added, resolved,\n"
      "changed or removed, and the service (on a terminal cut to its width). Services published\n"
      "before browsing began are asked for, and show in full within moments. In --parsable lines\n"
      "a \\, ; or , inside a value, and control characters, are written \\DDD (the byte in decimal,\n"
      "\\059 for ;).");
}

// NAME has no validator here because what counts as a valid name depends on --address, which may
// come after it. check_names looks at the names when all options are known.
void add_resolve(CLI::App& app, resolve_options& o) {
  auto* cmd = app.add_subcommand("resolve", "Ask the link for host names, service instances and addresses");
  cmd->add_option("NAME", o.names,
                  "A host name (printer.local) for its addresses, a service instance "
                  "(\"Office Printer._ipp._tcp\") for its host, port, addresses and TXT, or an address "
                  "(192.168.1.30) for its host name")
      ->required()
      ->type_name("NAME");
  cmd->add_flag("-a,--address", o.addresses, "Every NAME is an address: print the host name it belongs to");
  cmd->add_flag("-4", o.ipv4, "Only IPv4 addresses of host names");
  cmd->add_flag("-6", o.ipv6, "Only IPv6 addresses of host names");
  cmd->add_option("--timeout", o.timeout, "Seconds to wait for the answers")
      ->check(kSeconds)
      ->type_name("SECONDS")
      ->capture_default_str();
  cmd->footer("Exit status 0 when every name was resolved, 1 when one was not within the timeout.");
}

void add_interfaces(CLI::App& app, interfaces_options& o) {
  auto* cmd = app.add_subcommand("interfaces", "List the network adapters that can carry Multicast DNS");
  cmd->add_flag("--json", o.json, "Print the interfaces report");
}

// CLI11's own failures (unknown options, missing values, ranges) read like
// the tool's: one line, "quenlith: " first, naming the help to look at.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  // get_subcommands lists the subcommands found on the command line, so a mistake after publish
  // points to 'quenlith publish --help' and one before any command to 'quenlith --help'.
  std::string help = "quenlith";
  for (const CLI::App* sub : app->get_subcommands()) help += " " + sub->get_name();
  return "quenlith: " + std::string(error.what()) + " (see '" + help + " --help')\n";
}

// A word as a message shows it: in quotation marks when it is empty or holds a space.
std::string shown_word(const std::string& word) {
  return word.empty() || word.find(' ') != std::string::npos ? "\"" + word + "\"" : word;
}

// The checks that look at several words at once; "" or the message.
std::string check_services(const service_args& given, std::vector<service_entry>* out) {
  // Stops at the first service with a problem, so out may already hold the ones before it; the
  // caller must use the list only when the returned message is empty.
  for (const auto& values : given) {
    if (values.size() < 3) return "--service needs TYPE NAME PORT [TXT-JSON]";
    service_entry s;
    s.type = values[0];
    s.name = values[1];
    // The origin is set before any check because it opens the message. A port of 0 for an office
    // printer reads: --service _ipp._tcp "Office Printer": port must be a number from 1 to 65535,
    // got '0'.
    s.origin = "--service " + shown_word(s.type) + " " + shown_word(s.name);
    auto port = parse_port(values[2]);
    std::string why = service_problem(s.type, s.name);
    // Only the first problem is kept: a bad type or name hides a bad port, and either one leaves
    // the TXT text unread.
    if (why.empty() && !port) why = "port must be a number from 1 to 65535, got '" + values[2] + "'";
    // An empty fourth word is what a service without TXT-JSON ends with.
    if (why.empty() && values.size() > 3 && !values[3].empty()) {
      s.txt = normalize_txt(values[3], &why);
      // The returned value decides whether the TXT text was accepted, not the message, so anything
      // left in why on success is cleared before it can be taken for a failure.
      if (s.txt) why.clear();
    }
    if (!why.empty()) return s.origin + ": " + why;
    // A missing port has always left a message in why and returned above, so the optional holds a
    // value here.
    s.port = *port;
    out->push_back(std::move(s));
  }
  // The last check needs the whole list, so it runs after every entry has passed alone. It also
  // runs on an empty list, when no --service was given.
  return service_list_problem(*out);
}

// Adds one key for each type, in the order given, and stops at the first bad one. With no types
// the keys stay empty, which makes browse show everything.
std::string check_types(const std::vector<std::string>& given, std::vector<std::string>* keys) {
  for (const auto& text : given) {
    auto key = service_type_key(text);
    if (!key)
      return "browse: '" + text +
             "' is not a service type; write it as _name._tcp or _name._udp (for example _http._tcp), "
             "or a subtype as _sub-name._sub._name._tcp";
    keys->push_back(*key);
  }
  return "";
}

std::string check_names(const resolve_options& o) {
  for (const auto& name : o.names)
    if (auto why = resolve_name_problem(name, o.addresses); !why.empty()) return "resolve: " + why;
  return "";
}

// The words as CLI11 reads them: an argv with the program's name first.
parse_result parse_words(CLI::App& app, const std::vector<std::string>& args) {
  // The array borrows the characters of args, whose strings must stay unchanged until the parse is
  // over.
  std::vector<const char*> argv = {"quenlith"};
  for (const auto& a : args) argv.push_back(a.c_str());
  parse_result r;
  // CLI11 reports --help and --version as exceptions too, so run becomes true only when the parse
  // returns normally and there is a command line to act on.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    r.run = true;
  } catch (const CLI::ParseError& e) {
    // exit writes to these streams instead of the terminal, which leaves the printing and the
    // choice of output to the caller.
    std::ostringstream out, err;
    // Help and version give 0. CLI11 has a different code for each kind of failure, such as 105
    // for a failed validation, and they are all folded into the one usage status.
    r.code = app.exit(e, out, err) == 0 ? 0 : kExitUsage;
    r.out = out.str();
    r.err = err.str();
  }
  return r;
}

}  // namespace

// Works in two stages: CLI11 checks the words one by one, then the chosen command's own check
// looks at them together. Fields of line may be filled even when the result is a failure, so they
// count only when run is true.
parse_result parse_command_line(const std::vector<std::string>& args, command_line* line) {
  try {
    CLI::App app{"quenlith: publish and browse Multicast DNS (RFC 6762) and DNS-SD (RFC 6763) services"};
    app.set_version_flag("--version", std::string(mdns_version()));
    // No command at all is allowed through the parser so that the message further down can name
    // the four choices.
    app.require_subcommand(0, 1);
    app.failure_message(usage_failure);
    app.footer("Library failures print 'quenlith: <message>' and exit 1; mistakes in the command line or "
               "the services file exit 2.");
    // The --service callback keeps a reference to this list, so it has to live in this scope until
    // parse_words is done.
    service_args services;
    add_publish(app, line->publish, services);
    add_browse(app, line->browse);
    add_resolve(app, line->resolve);
    add_interfaces(app, line->interfaces);

    parse_result r = parse_words(app, args);
    // Help, version and parse failures leave here with their text and status already set, before
    // which is assigned.
    if (!r.run) return r;
    std::string why;
    if (app.got_subcommand("publish")) {
      line->which = command_line::command::publish;
      why = check_services(services, &line->publish.services);
    } else if (app.got_subcommand("browse")) {
      line->which = command_line::command::browse;
      why = check_types(line->browse.types, &line->browse.type_keys);
    } else if (app.got_subcommand("resolve")) {
      line->which = command_line::command::resolve;
      why = check_names(line->resolve);
    } else if (app.got_subcommand("interfaces")) {
      line->which = command_line::command::interfaces;
    } else {
      why = "a command is required: publish, browse, resolve or interfaces (see 'quenlith --help')";
    }
    if (why.empty()) return r;
    return {false, kExitUsage, "", "quenlith: " + why + "\n"};
  } catch (const std::exception& e) {
    // Reached by errors that parse_words doesn't catch, such as CLI11 refusing an option's
    // definition or a failed allocation. They become a message and the usage status, so no
    // standard exception gets out to the caller.
    return {false, kExitUsage, "", std::string("quenlith: cannot read the command line: ") + e.what() + "\n"};
  }
}

}  // namespace quenlith
