// Base URLs against node's own URL parser, and codebase ids in their text forms.
#include <gtest/gtest.h>

#include "history_session/codebase_id.hpp"
#include "history_session/service_url.hpp"
#include "test_support/scratch.hpp"

namespace history_session {
namespace {

using test_support::sh;
using test_support::shell_quote;

// node's serialisation of `text`, or "!" when node refuses it.
std::string node_href(const std::string& text) {
  return sh("node -e " + shell_quote("try { process.stdout.write(new URL(process.argv[1]).href) } catch { "
                                     "process.stdout.write('!') }") +
            " -- " + shell_quote(text));
}

TEST(ServiceUrl, SerialisesSpecialSchemesAsNodeDoes) {
  for (const std::string text :
       {"http://127.0.0.1:8080", "HTTPS://Example.COM/", "https://example.com:443/api", "http://h:80", "http://h:/x",
        "  http://host/a/./b/../c  ", "http://host\\path\\x", "https://user:pw@Host:8443/p?q=1 2#frag",
        "http:host/rel", "https://[::1]:9000/", "http://a b/", "http://h:99999/", "http://", "wss://h:443/",
        "ftp://Files.Example:21"}) {
    const std::string expected = node_href(text);
    auto parsed = parse_service_url(text);
    if (expected == "!") {
      EXPECT_FALSE(parsed) << text << " -> " << (parsed ? parsed->serialization : "");
    } else {
      ASSERT_TRUE(parsed) << text << ": " << parsed.error();
      EXPECT_EQ(parsed->serialization, expected) << text;
    }
  }
}

TEST(ServiceUrl, SchemesAndErrors) {
  EXPECT_EQ(parse_service_url("FTP://host/").value().scheme, "ftp");
  EXPECT_EQ(parse_service_url("mailto:someone").value().scheme, "mailto");
  EXPECT_EQ(parse_service_url("example.com").error(), "relative URL without a base");
  EXPECT_EQ(parse_service_url("/path").error(), "relative URL without a base");
  EXPECT_EQ(parse_service_url("http://").error(), "empty host");
  EXPECT_EQ(parse_service_url("http://h:x/").error(), "invalid port number");
  EXPECT_EQ(parse_service_url("http://a b/").error(), "invalid domain character");
}

TEST(CodebaseId, FourTextFormsGiveOneId) {
  const CodebaseId expected{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  for (const char* text : {"0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef",
                           "{01234567-89AB-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    auto id = parse_codebase_id(text);
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(*id, expected) << text;
  }
}

TEST(CodebaseId, FaultsAreDescribed) {
  EXPECT_EQ(parse_codebase_id("not-a-uuid").error(), "invalid length: expected 32 or 36 characters, found 10");
  EXPECT_EQ(parse_codebase_id("0123456789abcdef0123456789abcdeg").error(),
            "invalid character: expected [0-9a-fA-F-], found `g` at 32");
  EXPECT_EQ(parse_codebase_id("01234567-89ab-cdef-0123-456789abcdeZ").error(),
            "invalid character: expected [0-9a-fA-F-], found `Z` at 36");
  EXPECT_EQ(parse_codebase_id("0123456789-ab-cdef-0123-456789abcdef").error(),
            "invalid group length in group 0: expected 8, found 10");
  EXPECT_EQ(parse_codebase_id("01234567-89ab-cdef-0123456789abcdef0").error(), "invalid group count: expected 5, found 4");
  EXPECT_FALSE(parse_codebase_id("{0123456789abcdef0123456789abcdef}"));
}

}  // namespace
}  // namespace history_session
