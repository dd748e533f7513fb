#pragma once
// Interactive programs in a fresh pseudo-terminal: bash for a local panel, ssh for an SFTP one.
//
// Each started terminal has one thread of its own that reads the terminal, and one supervising
// task on the caller's executor that writes keystrokes, applies size changes, notices the end of
// the child and cleans up. The caller holds only the three channel ends it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"

namespace om_platform::terminal {

// Raw bytes, not necessarily UTF-8.
using Bytes = std::string;

struct TermSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

inline constexpr std::size_t kInputCapacity = 32;
inline constexpr std::size_t kOutputCapacity = 100;
inline constexpr std::size_t kResizeCapacity = 8;
inline constexpr std::size_t kReadChunk = 2048;

struct PtyChannels {
  // Each message is written whole to the terminal, in order. Dropping every copy of this
  // sender ends the terminal: its child gets a newline and end-of-file, then SIGHUP, and
  // SIGKILL if it is still alive 200 ms later; it is always reaped.
  common::Sender<Bytes> input;
  // What each read of the terminal gave (1 to 2,048 bytes). Ends once no process holds the
  // terminal's other end any more (normally shortly after the child has exited). Dropping it
  // does not end the child.
  common::Receiver<Bytes> output;
  // New sizes; the most recent one wins.
  common::Sender<TermSize> resize;
};

// Starts args[0] (a plain name looked up in PATH, or a path) with the rest as its arguments in
// a new 24x80 terminal. The child starts in `cwd` when that names an existing folder, otherwise
// in the home folder; it gets the server's environment with TERM=xterm-256color and
// COLORTERM=truecolor (and SHELL when the server has none), a session of its own with the
// terminal as its controlling terminal and standard streams, default signal handling, and no
// other descriptor of the server.
//
// Failure is a message: "Command args cannot be empty", the lookup's "Unable to spawn {name}
// because:\n...", "failed to resolve home dir", or a system error. A child whose start failed
// after it was forked is killed and reaped; nothing else is left behind.
// REQUIRES: `executor` runs its handlers one at a time (the supervising task runs there).
[[nodiscard]] common::Result<PtyChannels> spawn_pty_command(boost::asio::any_io_executor executor,
                                                            std::vector<std::string> args,
                                                            std::optional<std::string> cwd);

// spawn_pty_command with ["bash"].
[[nodiscard]] common::Result<PtyChannels> spawn_pty_session(boost::asio::any_io_executor executor,
                                                            std::optional<std::string> cwd);

// The program lookup of spawn_pty_command, exposed for tests: the path to run, or the failure
// text. `path_var` is PATH (none when unset), `working_folder` the folder relative entries
// count from.
[[nodiscard]] common::Result<std::string> resolve_program(
    const std::string& name, const std::optional<std::string>& path_var,
    const std::string& working_folder);

}  // namespace om_platform::terminal
