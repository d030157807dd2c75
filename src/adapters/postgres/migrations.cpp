#include "adapters/postgres/migrations.hpp"

namespace tavrel::adapters::pg_migrations {
namespace {

constexpr std::string_view v1 = R"sql(
CREATE TABLE threads (
  id text COLLATE "C" PRIMARY KEY,
  title text NOT NULL,
  state text NOT NULL,
  preview text NOT NULL,
  updated_at_ms bigint NOT NULL,
  message_count bigint NOT NULL DEFAULT 0,
  session_key text,
  digest text,
  archived boolean NOT NULL DEFAULT false,
  pinned boolean NOT NULL DEFAULT false,
  channel text,
  alias text,
  read_at_ms bigint,
  unread boolean NOT NULL DEFAULT false,
  title_pinned boolean NOT NULL DEFAULT false
);
CREATE INDEX threads_by_time ON threads (updated_at_ms DESC);
CREATE TABLE messages (
  id text COLLATE "C" PRIMARY KEY,
  thread_id text COLLATE "C" NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  author text NOT NULL,
  text text COLLATE "C" NOT NULL,
  delivery text NOT NULL,
  created_at_ms bigint NOT NULL,
  attachments jsonb NOT NULL DEFAULT '[]',
  elapsed_ms bigint,
  context_tokens bigint,
  context_pct bigint,
  tokens_in bigint,
  tokens_cached bigint,
  tokens_out bigint,
  cost_micros bigint,
  tool_turns bigint
) WITH (fillfactor = 80);
CREATE INDEX messages_by_thread ON messages (thread_id, id);
CREATE INDEX messages_turns ON messages (created_at_ms DESC, elapsed_ms)
  WHERE author = 'agent' AND elapsed_ms IS NOT NULL;
CREATE INDEX messages_text_trgm ON messages USING gin (text gin_trgm_ops)
  WHERE delivery <> 'streaming';
CREATE TABLE prefs (
  key text PRIMARY KEY,
  value text NOT NULL,
  rev bigint NOT NULL DEFAULT 0
);
CREATE TABLE attachments (
  id text COLLATE "C" PRIMARY KEY,
  thread_id text COLLATE "C" NOT NULL,
  file_name text NOT NULL,
  stored_name text NOT NULL,
  content_type text NOT NULL,
  size_bytes bigint NOT NULL
);
)sql";

constexpr std::string_view v2 = R"sql(
CREATE TABLE queued (
  id text COLLATE "C" PRIMARY KEY,
  thread_id text COLLATE "C" NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  text text NOT NULL,
  attachments jsonb NOT NULL DEFAULT '[]',
  client_id text,
  created_at_ms bigint NOT NULL
);
CREATE INDEX queued_by_thread ON queued (thread_id, id);
CREATE TABLE client_sends (
  client_id text PRIMARY KEY,
  thread_id text,
  user_message_id text,
  agent_message_id text,
  at_ms bigint NOT NULL
);
)sql";

constexpr std::string_view v3 = R"sql(
CREATE TABLE prefs_history (
  id bigserial PRIMARY KEY,
  key text NOT NULL,
  value text NOT NULL,
  rev bigint NOT NULL,
  at_ms bigint NOT NULL
);
CREATE INDEX prefs_history_by_key ON prefs_history (key, rev DESC);
)sql";

// SET COMPRESSION is a syntax error before PostgreSQL 14, which no handler in the block can catch, so
// the statement is only compiled (EXECUTE) on a server that knows it.
constexpr std::string_view v4 = R"sql(
CREATE TABLE message_chunks (
  message_id text COLLATE "C" NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  seq bigint GENERATED ALWAYS AS IDENTITY,
  text text COLLATE "C" NOT NULL,
  PRIMARY KEY (message_id, seq)
);
CREATE INDEX client_sends_by_time ON client_sends (at_ms);
DO $$ BEGIN
  IF current_setting('server_version_num')::int >= 140000 THEN
    EXECUTE 'ALTER TABLE messages ALTER COLUMN text SET COMPRESSION lz4';
  END IF;
EXCEPTION WHEN feature_not_supported THEN NULL;
END $$;
)sql";

// How each closed answer ended (app::StreamEnd's words; NULL for answers closed before it was kept). The next
// start resumes the threads whose newest answer was cut by the hub's stop or crash, found through the index.
// Answers closed before: the newest answer of a failed thread whose preview is one of the notices the hub's
// stop left counts as cut, as the previews said until then.
constexpr std::string_view v5 = R"sql(
ALTER TABLE messages ADD COLUMN ending text;
UPDATE messages m SET ending = 'cut' FROM threads t
WHERE t.id = m.thread_id AND m.author = 'agent' AND m.delivery = 'failed' AND t.state = 'failed'
  AND t.preview IN (
    '⚠️ 서버가 새 판으로 바뀌느라 답이 끊겼어요. 다시 뜨면 이어서 할게요.',
    '⚠️ 서버가 내려가 답이 끊겼습니다. 같은 말을 다시 보내 주세요.',
    '⚠️ 서버가 새 판으로 바뀌느라 내려가 답이 끊겼습니다. 다시 뜨면 이어서 합니다.')
  AND NOT EXISTS (SELECT 1 FROM messages n WHERE n.thread_id = m.thread_id AND n.author = 'agent' AND n.id > m.id);
CREATE INDEX messages_cut ON messages (thread_id) WHERE ending = 'cut';
)sql";

// One upload key makes at most one attachment, whatever became of the hub between two claims of it.
constexpr std::string_view v6 = R"sql(
ALTER TABLE attachments ADD COLUMN upload_key text COLLATE "C";
CREATE UNIQUE INDEX attachments_by_upload_key ON attachments (upload_key) WHERE upload_key IS NOT NULL;
)sql";

constexpr Migration migrations[] = {{1, v1}, {2, v2}, {3, v3}, {4, v4}, {5, v5}, {6, v6}};

}  // namespace

std::span<const Migration> all() { return migrations; }

}  // namespace tavrel::adapters::pg_migrations
