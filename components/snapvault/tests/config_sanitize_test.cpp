#include <gtest/gtest.h>

#include "snapvault/git_dir/config_sanitize.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using git_dir::config_sanitize::redact_url_userinfo;
using git_dir::config_sanitize::sanitize_config;
using git_dir::config_sanitize::SANITIZED_CONFIG_HEADER;
using test::quote;
using test::ScratchDir;
using test::sh;

const std::string kHeader(SANITIZED_CONFIG_HEADER);

TEST(ConfigSanitizer, HeaderIsFixed) {
  EXPECT_EQ(SANITIZED_CONFIG_HEADER.size(), 217u);
  EXPECT_EQ(sanitize_config(""), kHeader);
  EXPECT_EQ(sanitize_config("[user]\n\tname = x\n[credential]\n\thelper = store\n"), kHeader);
  EXPECT_EQ(sanitize_config("[core\n"), kHeader);  // does not parse
}

TEST(ConfigSanitizer, TableOfCases) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;  // after the header
  };
  const Case cases[] = {
      {"allowlisted keys only", "[core]\n\tbare = false\n\tignorecase = true\n\teditor = vi\n",
       "[core]\n\tbare = false\n\tignorecase = true\n"},
      {"source spelling kept", "[Core]\n\tIgnoreCase = true\n", "[Core]\n\tIgnoreCase = true\n"},
      {"key without value", "[core]\n\tbare\n", "[core]\n\tbare = \n"},
      {"branch needs a subsection", "[branch]\n\tremote = origin\n[core \"x\"]\n\tbare = true\n", ""},
      {"old subsection form", "[branch.main]\n\tremote = origin\n", "[branch \"main\"]\n\tremote = origin\n"},
      {"extensions keep every key", "[extensions]\n\tobjectFormat = sha1\n\tanything = 1\n",
       "[extensions]\n\tobjectFormat = sha1\n\tanything = 1\n"},
      {"sections not merged", "[core]\n\tbare = true\n[user]\n\tname = n\n[core]\n\tfilemode = false\n",
       "[core]\n\tbare = true\n[core]\n\tfilemode = false\n"},
      {"url redacted",
       "[remote \"origin\"]\n\turl = https://user:pa55@example.com:8443/r.git?token=1#frag\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       "[remote \"origin\"]\n\turl = https://example.com:8443/r.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"},
      {"at sign only in path", "[remote \"o\"]\n\turl = https://h/a@b?x\n", "[remote \"o\"]\n\turl = https://h/a@b\n"},
      {"scp form unchanged", "[remote \"o\"]\n\tpushurl = git@host:r.git\n", "[remote \"o\"]\n\tpushurl = git@host:r.git\n"},
      {"quoted when needed", "[merge]\n\tconflictstyle = \" a#b\"\n\tff = \"x;y\"\n",
       "[merge]\n\tconflictstyle = \" a#b\"\n\tff = \"x;y\"\n"},
      {"escapes", "[core]\n\teol = \"a\\tb\\\\c\\\"d\"\n", "[core]\n\teol = a\\tb\\\\c\\\"d\n"},
      {"continued value", "[core]\n\teol = one\\\ntwo\n", "[core]\n\teol = onetwo\n"},
      {"comments dropped", "# top\n; more\n[core] # c\n\tbare = true ; c\n", "[core]\n\tbare = true\n"},
      {"subsection escaped", "[remote \"a\\\"b\"]\n\tprune = true\n", "[remote \"a\\\"b\"]\n\tprune = true\n"},
      {"include not followed", "[include]\n\tpath = /etc/passwd\n[includeIf \"gitdir:/\"]\n\tpath = x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_config(c.input), kHeader + c.body) << c.name;
}

TEST(ConfigSanitizer, UrlRedaction) {
  EXPECT_EQ(redact_url_userinfo("https://"), "https://");
  EXPECT_EQ(redact_url_userinfo("ssh://git@host/r"), "ssh://host/r");
  EXPECT_EQ(redact_url_userinfo("https://a@b@host"), "https://host");
  EXPECT_EQ(redact_url_userinfo("/local/path"), "/local/path");
  EXPECT_EQ(redact_url_userinfo("https://u\xff@h/p"), "https://h/p");
  EXPECT_EQ(redact_url_userinfo("https://h/\xff"), "https://h/\xEF\xBF\xBD");
}

// Every output parses with git, and what it keeps git reads the same as in
// the input.
TEST(ConfigSanitizer, GitReadsKeptValuesAlike) {
  ScratchDir scratch;
  const std::string input =
      "; local settings\n[core]\n\trepositoryformatversion = 0\n\tbare\n\teditor = vim\n\tautocrlf = \"  input \"\n"
      "[remote \"origin\"]\n\turl = https://tok3n@example.com/x.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "\tfetch = +refs/tags/*:refs/tags/*\n[branch \"we\\\\ird\"]\n\tmerge = refs/heads/m\n"
      "[pull]\n\trebase = a\\tb\\n; x\n[gc]\n\tauto = \"#1;2\"\n[http]\n\textraHeader = secret\n";
  const auto in = scratch.path() / "in";
  const auto out = scratch.path() / "out";
  test::write_file(in, input);
  const std::string sanitized = sanitize_config(input);
  test::write_file(out, sanitized);
  const auto list = sh("git config -f " + quote(out.string()) + " --list", true);
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out.find("secret"), std::string::npos);
  EXPECT_EQ(list.out.find("tok3n"), std::string::npos);
  const char* keys[] = {"core.repositoryformatversion", "core.bare", "core.autocrlf", "remote.origin.fetch",
                        "branch.we\\ird.merge", "pull.rebase", "gc.auto"};
  for (const char* key : keys) {
    const auto want = sh("git config -f " + quote(in.string()) + " --get-all " + quote(key));
    const auto got = sh("git config -f " + quote(out.string()) + " --get-all " + quote(key));
    EXPECT_EQ(want.status, 0) << key;
    EXPECT_EQ(got.out, want.out) << key;
  }
  EXPECT_EQ(test::trim(sh("git config -f " + quote(out.string()) + " remote.origin.url").out),
            "https://example.com/x.git");
}

}  // namespace
}  // namespace snapvault
