// Writes the page that "/" serves, filled with the embedded client, to standard output, so the
// browser tests can load the real page before a server is involved.
#include <cstdio>

#include "webui/embedded.hpp"
#include "webui/page.hpp"

int main() {
  const std::string page = webui::index_page(webui::style_css(), webui::bundle_js());
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
