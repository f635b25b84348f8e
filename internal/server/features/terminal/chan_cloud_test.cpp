// The footer line against the fake cloud: the path, the login it carries,
// the conversion of the reply, and the footer leaving on a 404.
#include <gtest/gtest.h>

#include "internal/auth/cloudcore.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/server/features/terminal/chan_man_hinh.h"

namespace juv::server {
namespace {

using auth::fakecloud::control;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

TEST(FooterCloud, FetchedThroughTheCloudClient) {
  control("POST", "reset");
  ASSERT_TRUE(auth::SaveToken(auth::Token{"tok-chan", "", auth::User{"u", "n", "", {}, ""}}).ok());
  script({{"method", "GET"},
          {"path", "/api/app/ui/chan-man-hinh"},
          {"json", {{"text", "<b>Chào</b> bạn"}, {"ttl", 60}, {"format", "html"}}},
          {"times", 1}});
  auth::CloudCore cloud;
  auto chan = chanMHCloud(cloud);
  chan->KichLay("5 6");
  chan->choXong();
  auto e = chan->xem("5 6");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "\x1b[0;1mChào\x1b[0m bạn");
  json calls = log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["query"], "conv=5+6");
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer tok-chan");

  // The fake's own answer without a script is 204: no footer.
  chan->KichLay("8");
  chan->choXong();
  EXPECT_EQ(chan->xem("8")->text, "");
}

}  // namespace
}  // namespace juv::server
