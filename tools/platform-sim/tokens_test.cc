/*
 * Checks which key pairs obtain a token and how long a token stays valid. The fixture's clock
 * reads now_ on each call, so a test moves time by changing that member instead of sleeping.
 */
#include "platform-sim/tokens.h"

#include <gtest/gtest.h>

namespace computed::platform_sim {
namespace {

class TokenIssuerTest : public ::testing::Test {
 protected:
  int64_t now_ = 1'000'000;
  TokenIssuer issuer_{KeyPair{"ak", "sk"}, 60, [this] { return now_; }};
};

TEST_F(TokenIssuerTest, IssuesForThePairOnly) {
  struct Case {
    const char* ak;
    const char* sk;
    bool issued;
  };
  // "s" and "sk2" differ from the secret in length, and "AK" shows that the access key is
  // case-sensitive.
  for (const Case& c : {Case{"ak", "sk", true}, Case{"ak", "sk2", false}, Case{"ak", "s", false},
                        Case{"AK", "sk", false}, Case{"", "", false}}) {
    SCOPED_TRACE(std::string(c.ak) + "/" + c.sk);
    EXPECT_EQ(issuer_.Issue(c.ak, c.sk).ok(), c.issued);
  }
}

TEST_F(TokenIssuerTest, TokensLiveUntilJustBeforeExpiresAt) {
  auto token = issuer_.Issue("ak", "sk");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->expiresAt, now_ + 60);
  // 16 random bytes, written as two hex digits each.
  EXPECT_EQ(token->accessToken.size(), 32u);
  EXPECT_TRUE(issuer_.Valid(token->accessToken));
  EXPECT_TRUE(issuer_.Valid("Bearer " + token->accessToken));
  EXPECT_FALSE(issuer_.Valid("Basic " + token->accessToken));
  EXPECT_FALSE(issuer_.Valid(""));
  // The clock reaches 1000059, one second before expiresAt at 1000060; the next step lands exactly
  // on it.
  now_ += 59;
  EXPECT_TRUE(issuer_.Valid(token->accessToken));
  now_ += 1;
  EXPECT_FALSE(issuer_.Valid(token->accessToken)) << "expired at expiresAt";
}

TEST_F(TokenIssuerTest, TtlChangesOnlyLaterTokens) {
  auto early = issuer_.Issue("ak", "sk");
  issuer_.SetTtl(5);
  auto late = issuer_.Issue("ak", "sk");
  ASSERT_TRUE(early.ok() && late.ok());
  EXPECT_NE(early->accessToken, late->accessToken);
  // At 1000010 the early token still has its expiry of 1000060, while the late one ended at
  // 1000005.
  now_ += 10;
  EXPECT_TRUE(issuer_.Valid(early->accessToken));
  EXPECT_FALSE(issuer_.Valid(late->accessToken));
}

TEST(TokenIssuerWithoutKeysTest, IssuesNothing) {
  TokenIssuer issuer(std::nullopt, 60);
  // Empty strings must not pass as a match for the absent pair.
  EXPECT_FALSE(issuer.Issue("", "").ok());
  EXPECT_FALSE(issuer.Issue("sim-ak", "sim-sk").ok());
}

}  // namespace
}  // namespace computed::platform_sim
