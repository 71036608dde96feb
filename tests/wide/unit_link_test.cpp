// SPDX-License-Identifier: MIT
// Which cached names the link's querier leaves alone: those a DNS server gave.
#include <gtest/gtest.h>

#include "wire/names.h"
#include "wide/wide_link.h"

TEST(WideLinkNames, OnlyNamesUnderLocalAreAskedOnTheLink) {
  struct name_case {
    const char* name;
    bool off_link;
  } cases[] = {
      {"printer.local", false},  {"Web Page._http._tcp.local", false}, {"printer.LOCAL.", false},
      {"local", false},          {"printer.example.test", true},      {"_http._tcp.example.com", true},
      {"notlocal", true},        {"x.nolocal", true},                 {"loc", true},
      {"", true},
  };
  for (const name_case& c : cases) EXPECT_EQ(qmdns::outside_local(c.name), c.off_link) << c.name;
}
