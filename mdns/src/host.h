// Host identity settings, the service registry and the status report.
// Everything here is reached through the exported functions.
#pragma once
