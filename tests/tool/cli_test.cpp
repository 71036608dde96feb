// SPDX-License-Identifier: MIT
// The command line as the tool reads it: each mistake ends in status 2 with
// one "quenlith: " line, whatever layer of checks finds it, and no value,
// however empty, missing or hostile, makes the parser throw or abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

using quenlith::command_line;
using quenlith::parse_result;
using words = std::vector<std::string>;

// Runs the tool's command-line parser on lists of words and checks the result it returns and the
// settings it fills in. One test walks a table of mistakes with the text each must report, one
// compares the fields parsed from good command lines, and one puts a list of awkward values into a
// list of command templates. The first and the last pass their results through a shared check of
// the result's form. The words are quoted in failure traces so that empty ones and spaces can be
// seen.
std::string joined(const words& args) {
  std::string out;
  for (const auto& a : args) out += "'" + a + "' ";
  return out;
}

// What every parse must give: run, or stop with 0 (help, version) or 2 and
// exactly one message line of the tool's.
void expect_well_formed(const words& args, const parse_result& r) {
  SCOPED_TRACE(joined(args));
  // Checked ahead of the early returns, so it holds for runs and help too. A message with this
  // phrase fails even when its status and its single line are right.
  EXPECT_EQ(r.err.find("cannot read the command line"), std::string::npos) << r.err;
  if (r.run) {
    EXPECT_TRUE(r.err.empty()) << r.err;
    return;
  }
  // ASSERT leaves just this helper; the calling test goes on with its own checks.
  ASSERT_TRUE(r.code == 0 || r.code == 2) << r.code;
  if (r.code == 0) return;
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind("quenlith: ", 0), 0u) << r.err;
  // Must come before the newline check: for an empty string size() - 1 wraps round to npos, which
  // is also what find returns, and the comparison would pass.
  ASSERT_FALSE(r.err.empty());
  // The first newline has to be the last character, which rules out both a second line and a
  // missing line end.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

parse_result parse(const words& args, command_line* line = nullptr) {
  // Takes the settings when the caller wants just the result; it is gone when parse returns.
  command_line own;
  return quenlith::parse_command_line(args, line != nullptr ? line : &own);
}

TEST(ToolCommandLine, EachMistakeExitsTwoWithItsReason) {
  // said is a part of the message, not all of it, so wording around it can change without breaking
  // the case.
  struct mistake {
    words args;
    const char* said;
  };
  // Many cases sit just past a limit: 64 letters where a label holds 63, or a 16-letter interface
  // name where Linux allows 15. Others differ only in case: services "W" of _a._tcp and "w" of
  // _A._tcp count as the same one, as do the TXT keys a and A. A new case needs just its words and
  // a telling piece of the message.
  const mistake cases[] = {
      {{}, "a command is required"},
      {{"frobnicate"}, "The following argument was not expected: frobnicate"},
      {{"publish", "--service", "_http._tcp", "", "80"}, "--service _http._tcp \"\": the instance name is empty"},
      {{"publish", "--service", "", "Web", "80"}, "\"\" is not a service type"},
      {{"publish", "--service", "_http._tcp", "Web", ""}, "port must be a number from 1 to 65535, got ''"},
      {{"publish", "--service", "_http._tcp", "Web"}, "--service"},
      {{"publish", "--service", "_http._tcp", std::string(64, 'w'), "80"}, "at most 63"},
      {{"publish", "--service", "_http._tcp", "Bell\a", "80"}, "holds a control character"},
      {{"publish", "--service", "_http._tcp", "\xc3\x28", "80"}, "is not valid UTF-8"},
      {{"publish", "--service", "_averyverylongname._tcp", "Web", "80"}, "1 to 15 letters, digits or hyphens"},
      {{"publish", "--service", "_http._tcp.local", "Web", "80"}, "is not a service type"},
      {{"publish", "--service", "_http._tcp,a,b,c,d,e", "Web", "80"}, "5 subtypes; at most 4"},
      {{"publish", "--service", "_http._tcp,a.b", "Web", "80"}, "subtype \"a.b\" of _http._tcp must be one DNS label"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":"1","a":"2"})"}, "\"a\" is given twice"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":"1","A":"2"})"}, "TXT key \"A\" is given twice"},
      {{"publish", "--service", "_http._tcp", "Web", "80", "{\"a\":\"\xff\"}"}, "not valid UTF-8"},
      {{"publish", "--service", "_http._tcp", "Web", "80", R"({"a":"\u0000"})"}, "NUL"},
      {{"publish", "--service", "_http._tcp", "Web", "80", "[1]"}, "TXT data must be a JSON object"},
      {{"publish", "--service", "_a._tcp", "W", "80", "--service", "_A._tcp", "w", "81"}, "is given twice"},
      {{"publish", "--hostname", ""}, "--hostname: the host label is empty"},
      {{"publish", "--hostname", "printer.local"}, "--hostname: the host label \"printer.local\" holds a dot"},
      {{"publish", "--hostname", std::string(64, 'h')}, "a DNS label holds at most 63"},
      {{"publish", "--addr", "300.1.2.3"}, "--addr: '300.1.2.3' is not an IPv4 address"},
      {{"publish", "--addr", ""}, "--addr: '' is not an IPv4 address"},
      {{"publish", "--addr6", "10.0.0.1"}, "--addr6: '10.0.0.1' is not an IPv6 address"},
      {{"publish", "--interface", "eth0,,wlan0"}, "--interface: 'eth0,,wlan0' is neither an IPv4 address nor interface names"},
      {{"browse", "--interface", "a b"}, "--interface: 'a b' is neither an IPv4 address nor interface names"},
      {{"publish", "--interface", std::string(16, 'i')}, "is neither an IPv4 address nor interface names"},
      {{"publish", "--port", "70000"}, "--port: Value 70000 not in range"},
      {{"publish", "--file", ""}, "--file: needs a value"},
      {{"publish", "--domain", "", "--server", "10.0.0.1"}, "--domain: needs a value"},
      {{"publish", "--domain", "example.com"}, "--domain requires --server"},
      {{"publish", "--duration", "-1"}, "positive number of seconds"},
      {{"publish", "--duration"}, "--duration: 1 required SECONDS missing"},
      {{"browse", "http"}, "browse: 'http' is not a service type"},
      {{"browse", "--json", "--services"}, "excludes"},
      {{"browse", "--services", "-p"}, "excludes"},
      {{"browse", "--server", ""}, "--server: needs a value"},
      {{"resolve"}, "NAME is required"},
      {{"resolve", ""}, "resolve: '' is not a host name or a service instance"},
      {{"resolve", "a..b"}, "resolve: 'a..b' is not a host name"},
      {{"resolve", std::string(300, 'r')}, "is not a host name"},
      {{"resolve", "-a", "printer.local"}, "resolve: 'printer.local' is not an IPv4 or IPv6 address"},
      {{"resolve", "--timeout", "0", "x.local"}, "positive number of seconds"},
  };
  for (const auto& c : cases) {
    // Names the command line for the checks made here; the trace inside the helper ends when the
    // helper returns.
    SCOPED_TRACE(joined(c.args));
    const parse_result r = parse(c.args);
    expect_well_formed(c.args, r);
    // The helper also accepts a run and status 0, so the stricter outcome of a mistake is checked
    // here.
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

TEST(ToolCommandLine, WhatItTakesComesOutChecked) {
  command_line line;
  // ASSERT, because the fields read below mean something only after a successful parse.
  ASSERT_TRUE(parse({"publish", "--hostname", "office", "--service", "_http._tcp,_printer", "Web Page", "8080",
                     R"({"path":"/","v":2})", "--service", "_ssh._tcp", "Shell", "22", "--service", "_ipp._tcp", "P",
                     "631", ""},
                    &line)
                  .run);
  ASSERT_EQ(line.which, command_line::command::publish);
  // Stops the test before the indexing below could reach past the end of the list.
  ASSERT_EQ(line.publish.services.size(), 3u);
  EXPECT_EQ(line.publish.services[0].type, "_http._tcp,_printer");
  EXPECT_EQ(line.publish.services[0].name, "Web Page");
  EXPECT_EQ(line.publish.services[0].port, 8080);
  // The JSON comes out as the text that was given, with its spacing and key order, not as a
  // re-encoded object.
  EXPECT_EQ(line.publish.services[0].txt, R"({"path":"/","v":2})");
  // The second service leaves the TXT word out and the third passes an empty one; both must end
  // with no value, which is not the same as an empty string.
  EXPECT_FALSE(line.publish.services[1].txt);
  EXPECT_FALSE(line.publish.services[2].txt) << "an empty TXT-JSON is none";

  command_line browse;
  ASSERT_TRUE(parse({"browse", "_HTTP._tcp.local.", "_printer._sub._ipp._tcp", "--services"}, &browse).run);
  // Types to browse come out in lower case and without the ".local." ending, while publish refuses
  // "_http._tcp.local" in the table above. The parentheses round the braces keep the macro from
  // splitting its arguments at the comma.
  EXPECT_EQ(browse.browse.type_keys, (words{"_http._tcp", "_printer._sub._ipp._tcp"}));
  EXPECT_TRUE(browse.browse.services);

  // --interface takes interfaces by name, or one adapter by its IPv4 address.
  for (const std::string given : {"eth0", "eth0,wlan0", "10.0.0.1", "br-lan.7"}) {
    // A new command_line for each parse, so a value left from the round before cannot satisfy the
    // check.
    command_line named;
    ASSERT_TRUE(parse({"publish", "--interface", given}, &named).run) << given;
    EXPECT_EQ(named.publish.interface, given);
    command_line browsing;
    ASSERT_TRUE(parse({"browse", "--interface", given}, &browsing).run) << given;
    EXPECT_EQ(browsing.browse.interface, given);
  }

  command_line resolve;
  // With -a the words must be addresses, and an IPv6 address may carry its interface after a
  // percent sign.
  ASSERT_TRUE(parse({"resolve", "-a", "10.0.0.1", "fe80::1%eth0"}, &resolve).run);
  EXPECT_TRUE(resolve.resolve.addresses);

  // Help and version also leave run false, so the caller has to look at code to tell them from a
  // mistake; their text comes in out, not err. Each list is spelled words{...} so that the loop's
  // braces have one element type to deduce.
  for (const words& stop : {words{"--version"}, words{"publish", "--help"}, words{"resolve", "--help"}}) {
    const parse_result r = parse(stop);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.out.empty());
  }
}

// Every place that takes a value, given each hostile value, and every
// option left without its value: the parse ends well-formed each time.
TEST(ToolCommandLine, HostileAndMissingValuesNeverThrow) {
  const words hostile = {"",
                         " ",
                         "-",
                         "--",
                         "-x",
                         "--help=x",
                         "\t",
                         "\x1b[2J",
                         "\xff\xfe",
                         "\xc0\xaf",
                         "\xed\xa0\x80",
                         std::string(5000, 'a'),
                         std::string(64, 'a') + "." + std::string(64, 'b'),
                         "%s%n%x",
                         "0",
                         "-1",
                         "65536",
                         "4294967376",
                         "1e999",
                         "-1e-999",
                         "nan",
                         "inf",
                         "0x10",
                         "{}",
                         "[]",
                         "{\"a\":",
                         R"({"a":{"b":1}})",
                         R"({"":1})",
                         "auto",
                         "a.b",
                         ".",
                         "..",
                         "_http._tcp",
                         "_http._tcp,",
                         ",,,",
                         "_x._sub._http._tcp",
                         "::",
                         "1.2.3.4",
                         "fe80::1%q0",
                         "[::1]:53",
                         "\\",
                         "\"",
                         "'",
                         "\xe2\x80\xae"};
  // Each template has one "@" that the value replaces.
  const std::vector<words> templates = {
      {"publish", "--hostname", "@"},
      {"publish", "--addr", "@"},
      {"publish", "--addr6", "@"},
      {"publish", "--interface", "@"},
      {"publish", "--port", "@"},
      {"publish", "--file", "@"},
      {"publish", "--duration", "@"},
      {"publish", "--stats-interval", "@"},
      {"publish", "--domain", "@", "--server", "10.0.0.1"},
      {"publish", "--domain", "example.com", "--server", "@"},
      {"publish", "--domain", "example.com", "--server", "10.0.0.1", "--key-file", "@"},
      {"publish", "--service", "@", "Web", "80"},
      {"publish", "--service", "_http._tcp", "@", "80"},
      {"publish", "--service", "_http._tcp", "Web", "@"},
      {"publish", "--service", "_http._tcp", "Web", "80", "@"},
      {"publish", "--service", "@", "@", "@", "@"},
      {"browse", "@"},
      {"browse", "--duration", "@"},
      {"browse", "--domain", "@", "--server", "10.0.0.1"},
      {"browse", "--domain", "example.com", "--server", "@"},
      {"browse", "--json", "@"},
      {"resolve", "@"},
      {"resolve", "-a", "@"},
      {"resolve", "--timeout", "@", "x.local"},
      {"interfaces", "@"},
      {"@"},
  };
  // Counts the parses that were let through, for the check at the end.
  int runs = 0;
  for (const auto& t : templates) {
    for (const auto& value : hostile) {
      // Works on a copy, as the template is used again for the next value. Each "@" in it is
      // replaced, so the --service template with four of them gets the same value as type, name,
      // port and TXT at once.
      words args = t;
      for (auto& a : args)
        if (a == "@") a = value;
      command_line line;
      const parse_result r = parse(args, &line);
      // Comes before the skip below, so refused command lines are checked as well.
      expect_well_formed(args, r);
      if (!r.run) continue;
      ++runs;
      // Whatever is let through is what the commands can use.
      for (const auto& s : line.publish.services) {
        // An empty string from service_problem means that nothing is wrong. A command line that
        // fills in no services gives this loop no rounds.
        EXPECT_TRUE(quenlith::service_problem(s.type, s.name).empty()) << joined(args);
        EXPECT_TRUE(s.port >= 1 && s.port <= 65535) << joined(args);
      }
      // Words given after -a pass through here too, and are held to the same check with false as
      // ordinary names.
      for (const auto& n : line.resolve.names) EXPECT_TRUE(quenlith::resolve_name_problem(n, false).empty());
    }
    // The option without its value at the end of the line.
    words cut(t.begin(), std::find(t.begin(), t.end(), "@"));
    // Done once for each template, since the value plays no part. Cutting at the first "@" turns
    // "publish --addr @" into "publish --addr". Lines that then end in something other than a long
    // option are left out, such as "publish --service _http._tcp", "resolve -a" or a lone
    // "browse". "browse --json" stays in although --json needs no value; the helper accepts a run
    // as well as an error.
    if (cut.size() > 1 && cut.back().rfind("--", 0) == 0) expect_well_formed(cut, parse(cut));
  }
  // Without this, a parser that refused every line would pass, and the checks on accepted values
  // would never have run.
  EXPECT_GT(runs, 0) << "some values are good ones";
}

}  // namespace
