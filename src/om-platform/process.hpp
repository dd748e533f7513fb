#pragma once
// Starting helper programs (the desktop's opener) without a shell.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace om_platform::process {

// Starts argv[0], found through PATH, with exactly these arguments: no shell ever sees them.
// The child gets the server's standard streams and environment, no other descriptor of ours,
// default signal dispositions and a process group of its own, so it outlives the server
// quietly. A detached thread reaps it, so it never lingers as a zombie. Returns the child's
// id, or none when it could not be started (the program is missing, for one).
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv);

}  // namespace om_platform::process
