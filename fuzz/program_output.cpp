// What the hub reads of the programs it runs and of the files beside them: curl's output, an S3 credentials file,
// the card model's reply, the suggestion and title replies, a line of the claude program's stream, the saved
// accounts file, and the HTML entities of a fetched page's title. The first byte picks the reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/cards_collect/card.hpp"
#include "adapters/cards_collect/probe.hpp"
#include "adapters/claude/accounts.hpp"
#include "adapters/claude/engine/reader.hpp"
#include "adapters/claude/suggester.hpp"
#include "adapters/claude/titler.hpp"
#include "adapters/programs/curl_json.hpp"
#include "adapters/programs/s3_relay.hpp"
#include "domain/links/link.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::adapters;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      // The same bytes as standard output and as standard error.
      (void)curl_json::parse_output(text, text);
      break;
    }
    case 1:
      (void)s3_relay::parse_credentials(text, "personal");
      break;
    case 2:
      (void)cards_collect::read_reply(text);
      break;
    case 3:
      (void)claude_cli_suggester::parse_suggestions(text);
      break;
    case 4:
      (void)claude_cli_titler::parse_new_title(text);
      (void)claude_cli_titler::parse_retitle(text, "지금 제목");
      break;
    case 5:
      (void)claude_cli_engine::reader::read_line(text);
      break;
    case 6: {
      auto saved = json::from_json_text<SavedAccounts>(text);
      if (saved && !json::from_json_text<SavedAccounts>(json::to_json_text(*saved))) __builtin_trap();
      (void)claude_accounts::parse_names(text);
      break;
    }
    case 7:
      (void)domain::link::decode_entities(text);
      (void)cards_collect::decode_entities(text);
      break;
    default:
      (void)cards_collect::percent_decode(text);
      break;
  }
  return 0;
}
