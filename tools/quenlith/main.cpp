// quenlith: publish, browse and resolve Multicast DNS services from the command line.
// Every failure of the library is printed with the library's own message
// and ends with status 1; a wrong command line ends with status 2.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"
#include "mdns.h"
#include "support.h"

namespace {

// A positive number of seconds, with a message a person can read.
const CLI::Validator kSeconds(
    [](std::string& text) {
      // The validator's answer is the error text: an empty string accepts the value.
      double value = 0;
      // NaN fails value > 0 and infinity fails the upper bound. The bound also keeps later clock
      // sums in range: 1e9 seconds are 1e18 nanoseconds, and a signed 64-bit count holds about
      // 9.2e18.
      bool ok = CLI::detail::lexical_cast(text, value) && value > 0 && value <= 1e9;
      return ok ? std::string() : "must be a positive number of seconds, got '" + text + "'";
    },
    "");

// Stores an option's value in an optional, so that "not given" stays visible.
template <typename T>
CLI::Option* add_optional(CLI::App* app, const std::string& name, std::optional<T>& target,
                          const std::string& help) {
  // The callback runs only when the option is on the command line, so an optional left out stays
  // empty. It holds a reference to the target, which must therefore outlive the parsing.
  return app->add_option_function<T>(name, [&target](const T& value) { target = value; }, help);
}

// Only declares the options; o is filled later, when main parses the command line, so it must stay
// where it is until then.
void add_publish(CLI::App& app, quenlith::publish_options& o) {
  auto* cmd = app.add_subcommand("publish", "Publish a host and its DNS-SD services until stopped");
  add_optional(cmd, "--hostname", o.hostname, "Host label, published as LABEL.local (default: quenlith)")
      ->type_name("LABEL");
  cmd->add_option("--addr", o.addr, "IPv4 address of the A record, or auto to take the first adapter's")
      ->type_name("IPv4|auto")
      ->capture_default_str();
  add_optional(cmd, "--addr6", o.addr6, "IPv6 address of the AAAA record, or auto (default: none)")
      ->type_name("IPv6|auto");
  add_optional(cmd, "--interface", o.interface, "Send and receive multicast on the adapter with this IPv4 address")
      ->type_name("IPv4");
  cmd->add_option("--port", o.port, "UDP port of the responder, 0 to 65535 (0 means 5353)")
      ->check(CLI::Range(0, 65535).description(""))
      ->type_name("N")
      ->capture_default_str();
  // Each --service takes three or four values and becomes one inner vector: --service _http._tcp
  // Web 80 gives {"_http._tcp", "Web", "80"}. allow_extra_args(false) ends the option after one
  // such group, so another service needs its own --service. The port is still text here;
  // service_from_args checks it.
  cmd->add_option("--service", o.services,
                  "A service to publish (repeatable); TXT-JSON is a flat JSON object such as "
                  "'{\"path\":\"/\"}'")
      ->type_size(3, 4)
      ->allow_extra_args(false)
      ->type_name("TYPE NAME PORT [TXT-JSON]");
  add_optional(cmd, "--file", o.file,
               "Publish the services listed in a JSON file: "
               "{\"services\": [{\"type\": ..., \"name\": ..., \"port\": ..., \"txt\": {...}}]}")
      ->type_name("FILE");
  add_optional(cmd, "--duration", o.duration, "Stop after this many seconds (default: run until Ctrl-C)")
      ->check(kSeconds)
      ->type_name("SECONDS");
  auto* domain = add_optional(cmd, "--domain", o.domain,
                              "Also publish in this DNS zone by signed updates (needs --server)")
                     ->type_name("DOMAIN");
  auto* server = add_optional(cmd, "--server", o.server, "The zone's DNS server, port 53 by default")
                     ->type_name("ADDR[:PORT]");
  auto* key = add_optional(cmd, "--key-file", o.key_file,
                           "TSIG key for the updates: a name:algorithm:secret line, or the output of "
                           "tsig-keygen or keymgr -t")
                  ->type_name("FILE");
  auto* browse_domain = cmd->add_flag("--browse-domain", o.browse_domain,
                                      "Also register b._dns-sd._udp.DOMAIN, so clients find the domain");
  // needs() works in one direction, so the pair takes both calls: --domain without --server fails,
  // and so does the reverse. configure relies on this when it dereferences the server without a
  // test. The key file and the browse domain need only name the domain, which brings the server
  // with it.
  domain->needs(server);
  server->needs(domain);
  key->needs(domain);
  browse_domain->needs(domain);
  cmd->add_flag("--stats", o.stats, "Print the status report periodically");
  // The interval has a default and takes effect only together with --stats.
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

void add_browse(CLI::App& app, quenlith::browse_options& o) {
  auto* cmd = app.add_subcommand("browse", "Show the services that other hosts publish");
  cmd->add_option("TYPE", o.types, "Show only these service types, e.g. _http._tcp (default: every type)")
      ->type_name("TYPE");
  add_optional(cmd, "--duration", o.duration, "Stop after this many seconds (default: run until Ctrl-C)")
      ->check(kSeconds)
      ->type_name("SECONDS");
  auto* json = cmd->add_flag("--json", o.json, "Print the browse results document at the end");
  // excludes() acts both ways, so each pair is named once: here --json with --text, below
  // --parsable with both. At most one of the three can be given.
  auto* text = cmd->add_flag("--text", o.text,
                             "Print the services view at the end even when the output is not a terminal")
                   ->excludes(json);
  cmd->add_flag("-p,--parsable", o.parsable,
                "Print one line per change as it happens, fields separated by ';': "
                "+;INSTANCE;TYPE;DOMAIN appeared, =;INSTANCE;TYPE;DOMAIN;HOST;ADDRESSES;PORT;TXT "
                "resolved or changed, -;INSTANCE;TYPE;DOMAIN left")
      ->excludes(json)
      ->excludes(text);
  cmd->add_flag("-t,--terminate", o.terminate,
                "Exit once the link has answered: after about 2 seconds without news");
  auto* domain = add_optional(cmd, "--domain", o.domain, "Also browse this DNS zone (needs --server)")
                     ->type_name("DOMAIN");
  auto* server = add_optional(cmd, "--server", o.server, "The zone's DNS server, port 53 by default")
                     ->type_name("ADDR[:PORT]");
  // As in publish, each of the two is refused without the other.
  domain->needs(server);
  server->needs(domain);
  cmd->footer(
      "On a terminal the view of the services is redrawn every second; otherwise the browse\n"
      "results document is printed once, at the end. Services published before browsing began\n"
      "are asked for, and show in full within moments. In --parsable lines a \\, ; or , inside a\n"
      "value, and control characters, are written \\DDD (the byte in decimal, \\059 for ;).");
}

void add_resolve(CLI::App& app, quenlith::resolve_options& o) {
  auto* cmd = app.add_subcommand("resolve", "Ask the link for host names and service instances");
  // required() refuses a command line without a name during parsing, so run_resolve has at least
  // one target.
  cmd->add_option("NAME", o.names,
                  "A host name (printer.local) for its addresses, or a service instance "
                  "(\"Office Printer._ipp._tcp\") for its host, port, addresses and TXT")
      ->required()
      ->type_name("NAME");
  // Neither flag and both flags mean the same, both families: the resolver compares the two and
  // filters only when they differ.
  cmd->add_flag("-4", o.ipv4, "Only IPv4 addresses");
  cmd->add_flag("-6", o.ipv6, "Only IPv6 addresses");
  cmd->add_option("--timeout", o.timeout, "Seconds to wait for the answers")
      ->check(kSeconds)
      ->type_name("SECONDS")
      ->capture_default_str();
  cmd->footer("Exit status 0 when every name was resolved, 1 when one was not within the timeout.");
}

void add_interfaces(CLI::App& app, quenlith::interfaces_options& o) {
  auto* cmd = app.add_subcommand("interfaces", "List the network adapters that can carry Multicast DNS");
  cmd->add_flag("--json", o.json, "Print the interfaces report");
}

// CLI11's own failures (unknown options, missing values, ranges) read like
// the tool's: one line, "quenlith: " first, naming the help to look at.
std::string usage_failure(const CLI::App* app, const CLI::Error& error) {
  std::string help = "quenlith";
  // get_subcommands() gives those found on the command line, so a fault after publish points to
  // 'quenlith publish --help', and one before any subcommand to 'quenlith --help'.
  for (const CLI::App* sub : app->get_subcommands()) help += " " + sub->get_name();
  return "quenlith: " + std::string(error.what()) + " (see '" + help + " --help')\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quenlith: publish and browse Multicast DNS (RFC 6762) and DNS-SD (RFC 6763) services"};
  app.set_version_flag("--version", std::string(mdns_version()));
  // Zero subcommands pass the parser, so that the end of main can answer with the tool's own
  // message.
  app.require_subcommand(0, 1);
  app.failure_message(usage_failure);
  app.footer("Library failures print 'quenlith: <message>' and exit 1; bad options exit 2.");

  // All four exist before the parsing because the options registered below write into them by
  // reference.
  quenlith::publish_options publish;
  quenlith::browse_options browse;
  quenlith::resolve_options resolve;
  quenlith::interfaces_options interfaces;
  add_publish(app, publish);
  add_browse(app, browse);
  add_resolve(app, resolve);
  add_interfaces(app, interfaces);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as exceptions too: exit() prints their text and returns 0. For a
    // real fault it prints the text of usage_failure and returns one of CLI11's own codes, which
    // the next line folds into the single usage status.
    int rc = app.exit(e);
    return rc == 0 ? 0 : quenlith::kExitUsage;
  }

  // At most one of these holds, since the parser takes no more than one subcommand.
  if (app.got_subcommand("publish")) return quenlith::run_publish(publish);
  if (app.got_subcommand("browse")) return quenlith::run_browse(browse);
  if (app.got_subcommand("resolve")) return quenlith::run_resolve(resolve);
  if (app.got_subcommand("interfaces")) return quenlith::run_interfaces(interfaces);
  quenlith::complain("a command is required: publish, browse, resolve or interfaces (see 'quenlith --help')");
  return quenlith::kExitUsage;
}
