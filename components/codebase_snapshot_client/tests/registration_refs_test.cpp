#include "codebase_snapshot_client/registration_refs.hpp"

#include <gtest/gtest.h>

#include "shadow_fixture.hpp"

namespace codebase_snapshot_client {
namespace {

using testing::ShadowFixture;

std::string outcome_of(ShadowFixture& f, const std::string& commit_id) {
  auto result = mark_registered(f.repo(), commit_id);
  if (!result) return "error: " + result.error().message();
  switch (*result) {
    case AdvanceResult::Advanced: return "Advanced";
    case AdvanceResult::AlreadyAtOrPast: return "AlreadyAtOrPast";
    case AdvanceResult::NotOnChain: return "NotOnChain";
  }
  return "?";
}

std::string last_registered(ShadowFixture& f) {
  return test_support::trimmed(test_support::sh("git -C " + test_support::shell_quote(f.codebase_dir().string()) +
                                                " rev-parse -q --verify " + kLastRegisteredRef + " || true"));
}

TEST(MarkRegistered, MovesOnlyForwardAlongTheHeadChain) {
  ShadowFixture f;
  f.git("config core.logAllRefUpdates always");
  const std::string some_id(40, 'a');
  EXPECT_EQ(outcome_of(f, some_id), "NotOnChain") << "no head yet";

  f.commit_chain(4);
  f.commit_chain(1, "refs/heads/side", kHeadRef + "~2");
  const std::string head = f.rev(kHeadRef).hex(), older = f.rev(kHeadRef + "~2").hex();
  const std::string side = f.rev("refs/heads/side").hex();

  struct Step {
    std::string commit;
    std::string expected;
    std::string registered_after;
  };
  const Step steps[] = {
      {side, "NotOnChain", ""},                  // not on the head's chain
      {older, "Advanced", older},                // from absent
      {older, "AlreadyAtOrPast", older},         // equal
      {f.rev(kHeadRef + "~3").hex(), "AlreadyAtOrPast", older},  // older
      {head, "Advanced", head},                  // forward
      {older, "AlreadyAtOrPast", head},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(outcome_of(f, step.commit), step.expected) << step.commit;
    EXPECT_EQ(last_registered(f), step.registered_after) << step.commit;
  }
  // Upper-case digits name the same commit.
  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome_of(f, upper), "AlreadyAtOrPast");
  EXPECT_NE(f.git("reflog show " + kLastRegisteredRef).find("snapvault: update ref"), std::string::npos);
}

TEST(MarkRegistered, DivergedRegistrationIsNotOnChain) {
  ShadowFixture f;
  f.commit_chain(3);
  f.commit_chain(2, "refs/heads/side", kHeadRef + "~2");
  f.git("update-ref " + kLastRegisteredRef + " refs/heads/side");
  const std::string before = last_registered(f);
  EXPECT_EQ(outcome_of(f, f.rev(kHeadRef).hex()), "NotOnChain");
  EXPECT_EQ(last_registered(f), before);
}

TEST(MarkRegistered, MalformedIdsAreRefused) {
  ShadowFixture f;
  f.commit_chain(1);
  EXPECT_EQ(outcome_of(f, std::string(39, 'a')),
            "error: Invalid object id: A hash sized 39 hexadecimal characters is invalid");
  EXPECT_EQ(outcome_of(f, std::string(39, 'a') + "g"), "error: Invalid object id: Invalid character encountered");
  EXPECT_EQ(outcome_of(f, ""), "error: Invalid object id: A hash sized 0 hexadecimal characters is invalid");
}

TEST(MarkRegistered, FindsTheTenThousandthAncestorButNotTheNext) {
  ShadowFixture f;
  f.empty_commit_chain(10002);
  EXPECT_EQ(outcome_of(f, f.rev(kHeadRef + "~10001").hex()), "NotOnChain");
  EXPECT_EQ(last_registered(f), "");
  EXPECT_EQ(outcome_of(f, f.rev(kHeadRef + "~10000").hex()), "Advanced");
  // Last-registered 10000 steps below the target is still found.
  EXPECT_EQ(outcome_of(f, f.rev(kHeadRef).hex()), "Advanced");
}

}  // namespace
}  // namespace codebase_snapshot_client
