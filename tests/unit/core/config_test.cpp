#include "core/config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace hushlet::config {
namespace {

// directive -> its sources, in order
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream directives(policy);
  for (std::string directive; std::getline(directives, directive, ';');) {
    std::stringstream words(directive);
    std::string name;
    words >> name;
    if (name.empty()) continue;
    EXPECT_FALSE(out.contains(name)) << "repeated directive " << name;
    auto& sources = out[name];
    for (std::string s; words >> s;) sources.push_back(s);
  }
  return out;
}

TEST(ContentSecurityPolicy, AdmitsOnlyThePageAndTheBridge) {
  auto policy = parse_policy(content_security_policy());
  using V = std::vector<std::string>;
  // Scripts fall back to default-src: only the page's own files, no inline code, no eval.
  EXPECT_FALSE(policy.contains("script-src"));
  EXPECT_EQ(policy["default-src"], V{"'self'"});
  EXPECT_EQ(policy["img-src"], (V{"'self'", "data:"}));
  // A nonce or hash next to 'unsafe-inline' would make browsers ignore it and block inline styles.
  EXPECT_EQ(policy["style-src"], (V{"'self'", "'unsafe-inline'"}));
  // No http pseudo-host: WebKit resolves *.localhost to loopback.
  EXPECT_EQ(policy["connect-src"], (V{"'self'", "ipc:"}));
  EXPECT_EQ(policy.size(), 4u);
}

TEST(WindowConfig, LoadsThePageFromItsOwnOrigin) {
  EXPECT_EQ(page_url(main_window()), "hushlet://localhost/index.html");
  EXPECT_EQ(permissions().window, main_window().label);
  EXPECT_EQ(permissions().origin, kPageOrigin);
}

}  // namespace
}  // namespace hushlet::config
