#include "common/log.hpp"

#include <cstdio>
#include <string>

#include "common/error.hpp"

namespace common {

void log_exception(std::string_view where, const std::exception_ptr& e) {
  std::string line(where);
  line += " error: ";
  line += exception_text(e);
  line += '\n';
  // One write, so that lines of several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace common
