// SPDX-License-Identifier: MIT
// The names a user gives the tool to publish, checked as the library and its
// peers will take them, so that a mistake is refused with its reason before
// anything goes on the link.
#pragma once

#include <string>

namespace quenlith {

// The service type without the subtypes that may follow it after commas.
std::string base_type(const std::string& type);

// What is wrong with a service type to publish, "_http._tcp" or with
// subtypes "_http._tcp,_printer"; "" when nothing is.
std::string service_type_problem(const std::string& type);
// What is wrong with an instance name ("Office Printer"); "" when nothing is.
std::string instance_name_problem(const std::string& name);
// What is wrong with a host label ("office", published as office.local).
std::string host_label_problem(const std::string& label);

}  // namespace quenlith
