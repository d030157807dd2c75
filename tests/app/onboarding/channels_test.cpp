#include "app/onboarding/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "domain/marks/display.hpp"

namespace tavrel::app::onboarding {
namespace {

TEST(ChannelList, BuiltInNamesCountUntilAListIsSet) {
  ChannelList list;
  EXPECT_EQ(list.names(), domain::display::built_in_channels());
  list.set({});
  EXPECT_TRUE(list.names().empty());
  list.set({"리서치", "리서치"});
  EXPECT_EQ(list.names(), (std::vector<std::string>{"리서치", "리서치"}));
}

TEST(ChannelList, ReadersAndAWriterRunTogether) {
  ChannelList list;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w, &list] {
      for (int i = 0; i < 2000; ++i) {
        if (w == 0 && i % 10 == 0)
          list.set({"개발", "x" + std::to_string(i)});
        else
          EXPECT_TRUE(domain::display::is_known_channel("개발", list.names()));
      }
    });
  }
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace tavrel::app::onboarding
