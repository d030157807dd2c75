// The chat service's surface publications and attachment reads.
#include <gtest/gtest.h>

#include "app/chat/pipeline_fixture.hpp"

namespace tavrel::testing {
namespace {

namespace sc = domain::chat_event;

TEST(ChatSurface, PublishesOnlyForAThreadThatExists) {
  Pipeline p;
  p.db->add_thread("t1");
  domain::Surface back = domain::BrowserCommand{domain::browser_command::Back{}};
  EXPECT_EQ(p.run(p.svc->show_surface("t1", back)).value(), true);
  EXPECT_EQ(p.run(p.svc->show_surface("gone", back)).value(), false);
  domain::SurfaceQuery ask = domain::surface_query::Browser{domain::BrowserAsk::shot};
  EXPECT_EQ(p.run(p.svc->ask_surface("t1", "req-1", ask)).value(), true);
  EXPECT_EQ(p.run(p.svc->ask_surface("gone", "req-2", ask)).value(), false);

  auto shown = p.events_of<sc::Surface>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].thread_id, "t1");
  EXPECT_EQ(shown[0].surface, back);
  auto asked = p.events_of<sc::SurfaceQuery>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request_id, "req-1");
  EXPECT_EQ(asked[0].thread_id, "t1");
  EXPECT_EQ(asked[0].query, ask);
}

TEST(ChatSurface, StoreFailureIsAnErrorAndPublishesNothing) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->fail_next("get");
  auto r = p.run(p.svc->show_surface("t1", domain::BrowserCommand{domain::browser_command::Reload{}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "db down");
  EXPECT_TRUE(p.bus->events().empty());
}

TEST(ChatAttachments, RecordAndBodyReadBackAfterAnUpload) {
  Pipeline p;
  auto saved = p.run(p.svc->save_upload("t1", "a.png", "image/png", std::string("\x89PNG\0", 5)));
  ASSERT_TRUE(saved) << saved.error().text;
  auto record = p.run(p.svc->attachment(saved->id));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, *saved);
  auto body = p.run(p.svc->read_blob(saved->stored_name));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, std::string("\x89PNG\0", 5));
  EXPECT_EQ(p.run(p.svc->attachment("nope")).value(), std::nullopt);
  EXPECT_EQ(p.run(p.svc->read_blob("nope")).value(), std::nullopt);
}

}  // namespace
}  // namespace tavrel::testing
