#pragma once
// The node list of the operators (live records with their claims, stale ones forgotten first) and the status board
// the chat clients see (nodes up or down within a day and named nodes never seen since the start, by name), over
// the administration's ports.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/fleet/ports.hpp"
#include "domain/fleet/node.hpp"
#include "domain/fleet/select.hpp"

namespace tavrel::app::fleet {

struct ListedNode {
  domain::fleet::LiveNode node;
  std::optional<domain::fleet::Claim> claim;  // a live claim only
};

// The node list as of `at_ms`, by name.
struct NodeList {
  std::int64_t at_ms = 0;
  std::vector<ListedNode> nodes;
};

struct BoardEntry {
  std::string node;
  std::string os;
  bool up = false;
  std::map<std::string, std::string> labels;
};

struct StatusBoard {
  std::vector<BoardEntry> entries;  // by node name
  std::vector<std::string> removed;
};

class BoardService {
 public:
  explicit BoardService(AdminPorts ports) : ports_(std::move(ports)) {}

  NodeList nodes() const;
  StatusBoard status() const;

 private:
  AdminPorts ports_;
};

}  // namespace tavrel::app::fleet
