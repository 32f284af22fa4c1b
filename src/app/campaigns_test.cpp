#include <gtest/gtest.h>

#include "app/test_support.h"

namespace orbalt::app {
namespace {

// The manager is built at start over the data folder's "campaigns", and Close saves what the
// saver has not written yet.
TEST_F(AppTest, CampaignsAreKeptInTheDataFolderAndSavedByClose) {
  Prepare();
  Start();
  campaign::SMSCampaign c;
  c.Name = "Акция";
  c.Template = "Текст";
  c.Items = {campaign::SMSItem{.Number = "+37491000001"}};
  auto made = app->camp().CreateSMS(c);
  ASSERT_TRUE(made) << made.error().Message();
  const auto file = dir / "campaigns" / ("sms_" + made->ID + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(app->camp().SMSControl(made->ID, "pause"));
  app->Close();
  campaign::SMSCampaign stored;
  ASSERT_TRUE(base::json::Decode(vault::ReadFile(file).value(), stored));
  EXPECT_EQ(stored.State, "paused");
}

}  // namespace
}  // namespace orbalt::app
